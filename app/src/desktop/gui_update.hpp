// Applying a Service update from the application: the daemon is told, the
// shell update helper of the installed bundle swaps the bundle, and the
// application hands over to the new copy.
#pragma once

#include <filesystem>
#include <optional>

#include "base/json.hpp"
#include "base/result.hpp"
#include "desktop/application.hpp"

namespace desktop {

// Runs the update on a worker and waits for it. Success means the process
// is exiting in favour of the new copy; the new copy starts hidden when
// `window_visible` is false. Refused while a relaunch or another update
// holds gui.lock's mutex, and when gui.lock is no longer held.
kestrune::Status update_and_relaunch(Application& app, std::optional<bool> window_visible);

// "update.begin", the shell update helper of the bundle (run as a child,
// told that the application called it), and "update.failed" with the
// helper's failure: the helper's result, or why it failed.
kestrune::Result<kestrune::json::Value> apply_service_update_from_gui(const std::filesystem::path& data_root,
                                                                      const std::optional<std::filesystem::path>& bundle);

}  // namespace desktop
