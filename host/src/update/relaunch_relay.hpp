// The daemon's relaunch of the desktop application after the previous copy
// exits, and the deferred-backup clean-up that follows a takeover.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/result.hpp"
#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"

namespace gui_launch {

// Waits for the previous copy to exit, starts the bundle's application,
// waits for it to take over, then cleans the deferred-backup queue.
kestrune::Result<GuiPing> relay_launch_after_exit(const std::filesystem::path& bundle, bool background,
                                                  const std::filesystem::path& data_root,
                                                  const process_identity::ProcessIdentity& previous,
                                                  std::chrono::milliseconds exit_timeout,
                                                  std::chrono::milliseconds takeover_timeout);

// The body of the "gui-relaunch-relay" thread: the relay with its 5 s exit
// and 10 s takeover limits; a failure is logged, a success is not.
void run_relaunch_relay(const std::filesystem::path& bundle, bool background, const std::filesystem::path& data_root,
                        const process_identity::ProcessIdentity& previous);

}  // namespace gui_launch
