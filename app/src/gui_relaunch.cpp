/*
 * Works out, from the running program's path, what a relaunch has to start; a path that cannot be
 * read comes back as the error.
 */
#include "gui_relaunch.hpp"

#include "platform/platform.hpp"
#include "update/manifest.hpp"

namespace gui_relaunch {

kestrune::Result<RelaunchTarget> RelaunchTarget::current() { return of(platform::self_executable()); }

kestrune::Result<RelaunchTarget> RelaunchTarget::of(kestrune::Result<std::filesystem::path> executable) {
  if (!executable) return kestrune::fail(std::move(executable.error()));
  return for_executable(std::move(*executable));
}

RelaunchTarget RelaunchTarget::for_executable(std::filesystem::path executable) {
  // Found first, because the next line moves the path away.
  auto bundle = update::app_bundle_for(executable);
  return {.executable = std::move(executable), .bundle = std::move(bundle)};
}

}  // namespace gui_relaunch
