// How to start a replacement of the running desktop application: its own
// executable and the application bundle around it.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace gui_relaunch {

struct RelaunchTarget {
  std::filesystem::path executable;
  // The enclosing application bundle; none when the program runs outside one.
  std::optional<std::filesystem::path> bundle;

  // The target of the running program, or why its path cannot be read.
  static kestrune::Result<RelaunchTarget> current();
  // The target of the program at a path as it was read; a path that could
  // not be read keeps the system's text.
  static kestrune::Result<RelaunchTarget> of(kestrune::Result<std::filesystem::path> executable);
  // The target of the program at `executable`.
  static RelaunchTarget for_executable(std::filesystem::path executable);
};

}  // namespace gui_relaunch
