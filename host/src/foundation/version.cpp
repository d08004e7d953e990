#include "foundation/version.hpp"

#include <cstdio>

#include "foundation/build_settings.hpp"
#include "platform/platform.hpp"

namespace version {

std::string text() {
  std::string out;
  out.append("tag: ").append(build_settings::tag).append("\n");
  out.append("commit: ").append(build_settings::commit).append("\n");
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
