// Stand-in for /usr/libexec/PlistBuddy on Linux.
//
// Command line it implements (the only one the product runs):
//   PlistBuddy -c "Print :<Key>" <file>
// It prints the value of <Key> in the XML or binary property list <file>
// and a line feed, exit 0. A key path with further ":" parts descends into
// dictionaries, as the real tool does. Values print as the real tool prints
// them: strings and data as they are, booleans as "true"/"false", numbers
// in decimal, dictionaries and arrays as "Dict {"/"Array {" blocks.
// Failures, exit 1:
//   missing file:        "File Doesn't Exist, Will Create: <file>" and then
//                        "Print: Entry, \":<Key>\", Does Not Exist"
//   unreadable file:     "Error Reading File: <file>"
//   missing key:         "Print: Entry, \":<Key>\", Does Not Exist"
//   anything else:       a usage line.
#include <plist/plist.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view print_prefix = "Print :";

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

int usage() {
  std::cerr << "Usage: PlistBuddy -c \"Print :<Key>\" <file>\n";
  return 1;
}

std::string take_string(plist_t node, void (*getter)(plist_t, char**)) {
  char* raw = nullptr;
  getter(node, &raw);
  std::string value = raw != nullptr ? raw : "";
  std::free(raw);
  return value;
}

void print_node(plist_t node, int depth, std::string& out);

void print_children(plist_t node, int depth, std::string& out) {
  const std::string pad(static_cast<std::size_t>(depth + 1) * 4, ' ');
  if (plist_get_node_type(node) == PLIST_ARRAY) {
    for (uint32_t i = 0; i < plist_array_get_size(node); ++i) {
      out += pad;
      print_node(plist_array_get_item(node, i), depth + 1, out);
    }
    return;
  }
  plist_dict_iter iter = nullptr;
  plist_dict_new_iter(node, &iter);
  for (;;) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(node, iter, &key, &value);
    if (value == nullptr) break;
    out += pad + (key != nullptr ? key : "") + " = ";
    std::free(key);
    print_node(value, depth + 1, out);
  }
  std::free(iter);
}

void print_node(plist_t node, int depth, std::string& out) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: out += take_string(node, plist_get_string_val); break;
    case PLIST_KEY: out += take_string(node, plist_get_key_val); break;
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      out += value != 0 ? "true" : "false";
      break;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // Negative integers are kept in two's complement.
      out += value > static_cast<uint64_t>(INT64_MAX) ? std::to_string(static_cast<int64_t>(value))
                                                       : std::to_string(value);
      break;
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      char buf[64];
      std::snprintf(buf, sizeof buf, "%f", value);
      out += buf;
      break;
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      out.append(raw != nullptr ? raw : "", static_cast<std::size_t>(length));
      std::free(raw);
      break;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Property-list dates count from 2001-01-01 00:00:00 UTC.
      constexpr long long apple_epoch_offset = 978'307'200;
      out += std::to_string(static_cast<long long>(sec) + apple_epoch_offset);
      break;
    }
    case PLIST_ARRAY:
    case PLIST_DICT: {
      out += plist_get_node_type(node) == PLIST_ARRAY ? "Array {\n" : "Dict {\n";
      print_children(node, depth, out);
      out += std::string(static_cast<std::size_t>(depth) * 4, ' ') + "}";
      break;
    }
    default: break;
  }
  out += "\n";
}

std::vector<std::string> key_path(std::string_view entry) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = entry.find(':', from);
    parts.emplace_back(entry.substr(from, colon - from));
    if (colon == std::string_view::npos) return parts;
    from = colon + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string_view(argv[1]) != "-c") return usage();
  const std::string_view command = argv[2];
  if (!command.starts_with(print_prefix)) return usage();
  const std::string entry(command.substr(print_prefix.size()));
  const std::string file = argv[3];
  const std::string missing = "Print: Entry, \":" + entry + "\", Does Not Exist\n";

  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    std::cout << "File Doesn't Exist, Will Create: " << file << "\n";
    std::cerr << missing;
    return 1;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "Error Reading File: " << file << "\n";
    return 1;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  plist_t raw_root = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw_root);
  const PlistPtr root(raw_root);
  if (root == nullptr || plist_get_node_type(raw_root) != PLIST_DICT) {
    std::cerr << "Error Reading File: " << file << "\n";
    return 1;
  }
  plist_t node = raw_root;
  for (const std::string& part : key_path(entry)) {
    node = plist_get_node_type(node) == PLIST_DICT ? plist_dict_get_item(node, part.c_str()) : nullptr;
    if (node == nullptr) {
      std::cerr << missing;
      return 1;
    }
  }
  std::string out;
  print_node(node, 0, out);
  std::cout << out;
  return std::cout.flush() ? 0 : 1;
}
