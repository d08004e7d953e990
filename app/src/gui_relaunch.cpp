#include "gui_relaunch.hpp"

#include "platform/platform.hpp"
#include "update/manifest.hpp"

namespace gui_relaunch {

kestrune::Result<RelaunchTarget> RelaunchTarget::current() {
  auto self = platform::self_executable();
  if (!self) return kestrune::fail("the path of the running program cannot be read");
  return for_executable(std::move(*self));
}

RelaunchTarget RelaunchTarget::for_executable(std::filesystem::path executable) {
  auto bundle = update::app_bundle_for(executable);
  return {.executable = std::move(executable), .bundle = std::move(bundle)};
}

}  // namespace gui_relaunch
