// Replacing the running desktop application with a fresh copy of its
// bundle: through the daemon once this process has exited, or by starting
// the copy here and waiting for it to take over gui.sock. The old copy
// gives up gui.lock for the new one and takes it back when the new one
// fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "desktop/application.hpp"
#include "foundation/instance.hpp"
#include "gui_relaunch.hpp"
#include "process/command.hpp"
#include "process/process_identity.hpp"

namespace desktop {

// How long a replacement started here has to answer "ping" on gui.sock.
inline constexpr std::chrono::milliseconds takeover_timeout{10'000};

// The held gui.lock, none once released.
using GuiLockHolder = std::optional<instance::InstanceLock>;

// Why a replacement did not take over, and why gui.lock could not be taken
// back when that also failed.
struct RelaunchError {
  std::string error;
  std::optional<std::string> recovery;

  // "启动新版管理窗口失败：{error}", then "；恢复管理窗口实例锁失败：{recovery}".
  [[nodiscard]] std::string text() const;
  bool operator==(const RelaunchError&) const = default;
};

// Starts the replacement and ends this process once it has taken over (or,
// through the daemon, once this process has gone). The replacement starts
// hidden when `window_visible` is false. On failure gui.lock is held again
// unless the error says why not.
std::expected<void, RelaunchError> launch_and_exit_with_prepare(Application& app,
                                                                const gui_relaunch::RelaunchTarget& target,
                                                                std::optional<bool> window_visible,
                                                                GuiLockHolder& holder,
                                                                std::chrono::milliseconds takeover);

// Releases gui.lock and starts the replacement: the child when started
// here, none when LaunchServices or the daemon started it.
std::expected<std::optional<owned_command::Child>, RelaunchError> launch_replacement(
    const gui_relaunch::RelaunchTarget& target, std::optional<bool> window_visible, GuiLockHolder& holder,
    const std::filesystem::path& data_root);

// Asks the daemon to start the application once `own` has exited.
kestrune::Status launch_via_hostd_after_exit(const std::filesystem::path& data_root, bool background,
                                             const process_identity::ProcessIdentity& own);

// Takes gui.lock back after a failed replacement; the error says what
// failed and, when the lock could not be taken, why.
RelaunchError recover_lock_on_error(std::string error, GuiLockHolder& holder, const std::filesystem::path& lock_path);

// Notes whether the window is visible and starts the relaunch thread, which
// does nothing while another relaunch or update holds gui.lock's mutex.
void relaunch_for_external_upgrade(Application& app);

}  // namespace desktop
