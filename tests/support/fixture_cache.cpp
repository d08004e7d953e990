#include "support/fixture_cache.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "base/fnv.hpp"
#include "support/test_support.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Changed whenever the layout of an entry changes.
constexpr std::string_view cache_format = "fixture cache 1";
// An entry whose key was made again from other inputs is removed once it
// has been unused this long: no test still running uses it then.
constexpr auto unused_for = std::chrono::hours(1);
constexpr const char* building_prefix = ".building-";
constexpr const char* discarded_prefix = ".discarded-";

// The readable start of an entry's name.
std::string slug(std::string_view what) {
  std::string out;
  for (const char c : what.substr(0, 40))
    out += (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-') ? c : '_';
  return out;
}

// The caller's source file as the compiler named it: absolute, or relative
// to the build tree when the compiler launcher made the paths relative.
fs::path source_file(std::string_view name) {
  const fs::path file(name);
  if (file.is_absolute()) return file;
  for (const fs::path& base : {build_dir(), fs::path(KESTRUNE_SOURCE_DIR)})
    if (fs::exists(base / file)) return base / file;
  throw std::runtime_error("fixture cache: cannot find the source file " + std::string(name));
}

// Moves `path` out of the way under a name no reader looks up, then
// deletes it; what cannot be deleted now goes with a later clean-up.
void discard(const fs::path& path) {
  static std::atomic<unsigned> count{0};
  const fs::path aside = path.parent_path() / (std::string(discarded_prefix) + std::to_string(::getpid()) + "-" +
                                               std::to_string(count.fetch_add(1)));
  std::error_code ec;
  fs::rename(path, aside, ec);
  fs::remove_all(ec ? path : aside, ec);
}

// Removes the entries of `family` other than `keep` that have been unused
// for a while, and what a process that died left half made or half deleted.
void clean_up(const fs::path& root, const std::string& family, const fs::path& keep) {
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  std::vector<fs::path> old;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    const bool replaced = name.starts_with(family) && entry.path() != keep;
    if (!replaced && !name.starts_with(building_prefix) && !name.starts_with(discarded_prefix)) continue;
    std::error_code time_ec;
    const auto used = fs::last_write_time(entry.path(), time_ec);
    if (!time_ec && now - used >= unused_for) old.push_back(entry.path());
  }
  for (const fs::path& path : old) discard(path);
}

// The entry's contents, once its key is known to be this entry's own.
fs::path contents_of(const fs::path& entry, const std::string& key) {
  if (read_file(entry / "key") != key)
    throw std::runtime_error("fixture cache: " + entry.string() + " was made for another key");
  // Marks the entry as used, so that no clean-up removes it while it is.
  std::error_code ec;
  fs::last_write_time(entry, fs::file_time_type::clock::now(), ec);
  return entry / "contents";
}

}  // namespace

fs::path cached(const std::string& what, const std::string& inputs, const std::function<void(const fs::path&)>& make,
                std::source_location caller) {
  return cached_in(build_dir() / "test-cache", what, inputs, make, caller);
}

fs::path cached_in(const fs::path& root, const std::string& what, const std::string& inputs,
                   const std::function<void(const fs::path&)>& make, std::source_location caller) {
  const std::string all_inputs =
      std::string(cache_format) + "\n" + inputs + input_fingerprint({source_file(caller.file_name())});
  const std::string key = what + "\n" + all_inputs;
  const std::string family = slug(what) + "-" + kestrune::hex16(kestrune::fnv1a64(what)) + "-";
  const fs::path entry = root / (family + kestrune::hex16(kestrune::fnv1a64(all_inputs)));
  if (fs::exists(entry)) return contents_of(entry, key);

  fs::create_directories(root);
  std::string name = (root / building_prefix).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("fixture cache: cannot make a directory in " + root.string());
  const fs::path building(name);
  try {
    write_file(building / "key", key);
    fs::create_directory(building / "contents");
    make(building / "contents");
  } catch (...) {
    discard(building);
    throw;
  }
  // Atomic: the entry appears whole. A directory that is not empty is never
  // replaced, so when another process was first, its entry stays.
  std::error_code ec;
  fs::rename(building, entry, ec);
  if (ec) {
    discard(building);
    if (!fs::exists(entry)) throw std::runtime_error("fixture cache: cannot publish " + entry.string() + ": " + ec.message());
  } else {
    clean_up(root, family, entry);
  }
  return contents_of(entry, key);
}

std::string input_fingerprint(const std::vector<fs::path>& files) {
  std::string out;
  for (const fs::path& file : files) {
    std::error_code size_ec, time_ec;
    const auto size = fs::file_size(file, size_ec);
    const auto time = fs::last_write_time(file, time_ec);
    if (size_ec || time_ec) throw std::runtime_error("fixture cache: cannot read the input " + file.string());
    out += file.string() + " " + std::to_string(size) + " " + std::to_string(time.time_since_epoch().count()) + "\n";
  }
  return out;
}

std::string build_libraries_fingerprint() {
  std::vector<fs::path> libraries;
  for (const auto& entry : fs::directory_iterator(build_dir())) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && (name.ends_with(".so") || name.find(".so.") != std::string::npos))
      libraries.push_back(entry.path());
  }
  std::sort(libraries.begin(), libraries.end());
  return input_fingerprint(libraries);
}

}  // namespace testsupport
