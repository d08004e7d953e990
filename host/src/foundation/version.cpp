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

std::string text() {
  std::string out;
  out.append("tag: ").append(build_settings::tag).append("\n");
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
