#include "foundation/version.hpp"

#include <cstdio>

#include "foundation/build_settings.hpp"
#include "platform/platform.hpp"

namespace version {
namespace {

// The marker and the commit as one array the program reads at run time: a
// volatile object is neither folded into the code that uses it nor split
// into immediate stores, so its bytes stay together in one place.
template <std::size_t N>
struct Stamp {
  char bytes[N];
};

constexpr auto stamp_text = [] {
  constexpr std::size_t size = commit_stamp_marker.size() + build_settings::commit.size();
  Stamp<size + 1> out{};
  std::size_t at = 0;
  for (char c : commit_stamp_marker) out.bytes[at++] = c;
  for (char c : build_settings::commit) out.bytes[at++] = c;
  return out;
}();

[[gnu::used]] constinit volatile const Stamp<sizeof(stamp_text.bytes)> commit_stamp = stamp_text;

constexpr auto release_text = [] {
  constexpr auto record = release_record(build_settings::version, build_settings::tag);
  static_assert(record.has_value(), "the version and the tag must fit the release record");
  Stamp<record->size()> out{};
  for (std::size_t i = 0; i < record->size(); ++i) out.bytes[i] = (*record)[i];
  return out;
}();

[[gnu::used]] constinit volatile const Stamp<sizeof(release_text.bytes)> release_stamp = release_text;

// The record's field up to its padding: the version, a blank, the tag.
const std::string& release_field() {
  static const std::string read = [] {
    std::string out;
    for (std::size_t i = release_stamp_marker.size(); i < sizeof(release_text.bytes); ++i) {
      const char c = release_stamp.bytes[i];
      if (c == '\0') break;
      out.push_back(c);
    }
    return out;
  }();
  return read;
}

}  // namespace

std::string_view commit() {
  static const std::string read = [] {
    std::string out;
    constexpr std::size_t count = sizeof(stamp_text.bytes) - 1;
    out.reserve(count - commit_stamp_marker.size());
    for (std::size_t i = commit_stamp_marker.size(); i < count; ++i) out.push_back(commit_stamp.bytes[i]);
    return out;
  }();
  return read;
}

std::string_view number() {
  const std::string_view field = release_field();
  return field.substr(0, field.find(' '));
}

std::string_view tag() {
  const std::string_view field = release_field();
  const auto blank = field.find(' ');
  return blank == std::string_view::npos ? std::string_view() : field.substr(blank + 1);
}

std::string text() {
  std::string out;
  out.append("tag: ").append(tag()).append("\n");
  out.append("commit: ").append(commit()).append("\n");
  out.append("build time: ").append(build_settings::build_time).append("\n");
  return out;
}

bool print_if_requested(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[1] != "--version") return false;
  const std::string out = text();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return true;
}

bool print_if_requested() { return print_if_requested(platform::process_arguments()); }

}  // namespace version
