/*
 * Replaces this process with a new copy of the application by one of two routes. Where
 * LaunchServices applies, the daemon is asked to start the copy after this process has exited, and
 * gui.lock is kept until it agrees. Otherwise the lock is released first, the copy is started, and
 * this process waits for the takeover before it leaves. A failure on the second route tries to
 * take the lock back, since this process then carries on. Callers hold the mutex around the lock
 * holder for the whole run.
 */
#include "desktop/relaunch.hpp"

#include <unistd.h>

#include <cstdio>
#include <utility>

#include "channel/remote.hpp"
#include "foundation/layout.hpp"
#include "process/child_reaper.hpp"
#include "process/gui_launch.hpp"

namespace desktop {
namespace {

constexpr std::string_view launch_failed_prefix = "启动新版管理窗口失败：";
constexpr std::string_view recovery_failed_prefix = "；恢复管理窗口实例锁失败：";
constexpr std::string_view lock_taken_by_other = "实例锁已被另一管理窗口取得";
constexpr std::string_view external_relaunch_failed_prefix = "Kestrune Service 外部升级协同重启失败：";

// The copy to start: the bundle's own executable when the bundle names one.
std::filesystem::path executable_to_start(const gui_relaunch::RelaunchTarget& target) {
  if (target.bundle)
    if (auto named = gui_launch::bundle_executable(*target.bundle)) return *named;
  return target.executable;
}

// The replacement starts hidden exactly when this copy's window was hidden.
bool starts_in_background(std::optional<bool> window_visible) { return window_visible.has_value() && !*window_visible; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Hands the window and the Dock icon over, lets go of gui.lock and ends.
void give_way(Application& app, GuiLockHolder& holder) {
  // Hiding comes first, so the old window and Dock icon are normally gone before a waiting copy
  // can get the lock. The lock is dropped explicitly because exit() only ends the event loop, and
  // teardown may take longer. After a takeover the holder is already empty and the reset does
  // nothing.
  app.release_dock_slot_before_relaunch_exit();
  holder.reset();
  app.exit(0);
}

}  // namespace

std::string RelaunchError::text() const {
  std::string out(launch_failed_prefix);
  out += error;
  if (recovery) out.append(recovery_failed_prefix).append(*recovery);
  return out;
}

RelaunchError recover_lock_on_error(std::string error, GuiLockHolder& holder, const std::filesystem::path& lock_path) {
  RelaunchError failed{.error = std::move(error), .recovery = std::nullopt};
  // Three outcomes: an error, no lock because another process holds it, or the lock, which goes
  // back into the holder. Only the last leaves `recovery` empty.
  auto lock = instance::InstanceLock::acquire(lock_path);
  if (!lock) failed.recovery = lock.error();
  else if (!*lock) failed.recovery = std::string(lock_taken_by_other);
  else holder = std::move(*lock);
  return failed;
}

kestrune::Status launch_via_hostd_after_exit(const std::filesystem::path& data_root, bool background,
                                             const process_identity::ProcessIdentity& own) {
  auto client = remote::HostClient::connect(data_root);
  if (!client) return kestrune::fail(client.error());
  if (auto launched = client->gui_launch_after_exit(background, own); !launched) return kestrune::fail(launched.error());
  return {};
}

std::expected<std::optional<owned_command::Child>, RelaunchError> launch_replacement(
    const gui_relaunch::RelaunchTarget& target, std::optional<bool> window_visible, GuiLockHolder& holder,
    const std::filesystem::path& data_root) {
  const bool background = starts_in_background(window_visible);
  const std::filesystem::path lock_path = layout::gui_lock(data_root);
  // Used only after the holder has been reset, so each failure returned through it first tries to
  // regain the lock.
  const auto failed = [&](std::string error) {
    return std::unexpected(recover_lock_on_error(std::move(error), holder, lock_path));
  };
  if (!target.bundle) {
    holder.reset();
    auto child = gui_launch::spawn_direct(target.executable, background);
    if (!child) return failed(child.error());
    return std::optional<owned_command::Child>(std::move(*child));
  }
  const std::filesystem::path executable = executable_to_start(target);
  const bool launch_services = gui_launch::should_use_launch_services(*target.bundle, executable);
  // Released before any start, because the new copy needs the lock; the choice of executable and
  // route is already made.
  holder.reset();
  if (!launch_services) {
    auto child = gui_launch::spawn_direct(executable, background);
    if (!child) return failed(child.error());
    return std::optional<owned_command::Child>(std::move(*child));
  }
  // The daemon's launch is preferred; without a daemon the bundle is
  // started from here.
  if (auto client = remote::HostClient::connect(data_root))
    if (client->gui_launch(background)) return std::optional<owned_command::Child>();
  // Reached when the daemon cannot be connected to or its launch fails.
  auto launched = gui_launch::launch_bundle_gui(*target.bundle, background, data_root);
  if (!launched) return failed(launched.error());
  return std::move(launched->child);
}

std::expected<void, RelaunchError> launch_and_exit_with_prepare(Application& app,
                                                                const gui_relaunch::RelaunchTarget& target,
                                                                std::optional<bool> window_visible,
                                                                GuiLockHolder& holder,
                                                                std::chrono::milliseconds takeover) {
  const std::filesystem::path& data_root = app.state().data_root;
  const std::filesystem::path executable = executable_to_start(target);
  if (target.bundle && gui_launch::should_use_launch_services(*target.bundle, executable)) {
    auto own = process_identity::ProcessIdentity::observe(own_pid());
    // The lock has not been released on this route, so there is nothing to recover and `recovery`
    // stays empty.
    if (!own) return std::unexpected(RelaunchError{.error = own.error(), .recovery = std::nullopt});
    if (auto asked = launch_via_hostd_after_exit(data_root, starts_in_background(window_visible), *own); !asked)
      return std::unexpected(RelaunchError{.error = asked.error(), .recovery = std::nullopt});
    // Only after the daemon has accepted: it waits for this process to exit, so leaving earlier
    // could end with no copy running.
    give_way(app, holder);
    return {};
  }

  auto child = launch_replacement(target, window_visible, holder, data_root);
  if (!child) return std::unexpected(std::move(child.error()));
  // `child` is an expected holding an optional: `*child` is empty when the copy was not started as
  // a child of this process, and the wait then gets a null pointer.
  auto took_over =
      gui_launch::wait_for_gui_takeover(data_root, own_pid(), *child ? &**child : nullptr, takeover);
  // Reaped whatever happened: a copy that failed to take over must not stay
  // a zombie of this one, which keeps running.
  if (*child)
    if (auto adopted = child_reaper::adopt(std::move(**child)); !adopted) kestrune::panic(kestrune::text_spawn_failed);
  // If the new copy took the lock but never answered in time, taking it back fails and the error
  // carries both reasons.
  if (!took_over)
    return std::unexpected(recover_lock_on_error(took_over.error(), holder, layout::gui_lock(data_root)));
  give_way(app, holder);
  return {};
}

void relaunch_for_external_upgrade(Application& app) {
  // Read before the thread starts and passed on as a value that is present, so a hidden window
  // (false) yields a copy started in the background.
  const bool visible = app.window_visible();
  app.spawn("gui-relaunch", [&app, visible] {
    auto holder = app.state().gui_lock.try_lock();
    // Ends silently when the mutex is busy or poisoned, the lock is not held or no target is
    // known; the client already has its acknowledgement.
    if (!holder || holder->poisoned() || !**holder || !app.state().relaunch_target) return;
    auto relaunched =
        launch_and_exit_with_prepare(app, *app.state().relaunch_target, visible, **holder, takeover_timeout);
    // Success means the exit has been requested, so only failures are reported, on standard error
    // and in the application state.
    if (relaunched) return;
    const std::string text = std::string(external_relaunch_failed_prefix) + relaunched.error().text();
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    app.state().set_error(text);
  });
}

}  // namespace desktop
