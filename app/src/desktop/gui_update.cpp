/*
 * Runs a service update from the application and then hands over to a new copy. The worker takes
 * the mutex around gui.lock without waiting, checks that the lock and a relaunch target are there,
 * applies the update and only then starts the relaunch. It holds the mutex throughout, so a second
 * update or a relaunch cannot run in between. Failures come back as text for the caller.
 */
#include "desktop/gui_update.hpp"

#include "base/text.hpp"
#include "channel/remote.hpp"
#include "commands/window_commands.hpp"
#include "desktop/relaunch.hpp"
#include "update/helper_launch.hpp"

namespace desktop {
namespace {

using kestrune::fail;
using kestrune::json::Value;

constexpr std::string_view update_running_text = "正在更新 Kestrune Service";
constexpr std::string_view lock_poisoned_prefix = "无法交接管理窗口实例锁：";
constexpr std::string_view lock_not_held_text = "管理窗口不再持有实例锁，无法应用更新";
constexpr std::string_view no_target_prefix = "无法确定管理窗口启动路径：";
constexpr std::string_view report_failed_text = "failed to report shell update status";

// The worker's part: everything up to the hand-over, under gui.lock's mutex.
kestrune::Status update_worker(Application& app, std::optional<bool> window_visible) {
  auto holder = app.state().gui_lock.try_lock();
  if (!holder) return fail(std::string(update_running_text));
  if (holder->poisoned()) return fail(std::string(lock_poisoned_prefix) + std::string(kestrune::text_poisoned));
  // Three layers: `holder` says whether the mutex was obtained, `*holder` is its guard, and
  // `**holder` is the optional gui.lock itself.
  if (!**holder) return fail(std::string(lock_not_held_text));
  const auto& target = app.state().relaunch_target;
  if (!target) return fail(std::string(no_target_prefix) + target.error());
  // Nothing has been released yet, so a failed update leaves this copy running with gui.lock still
  // held.
  if (auto applied = apply_service_update_from_gui(app.state().data_root, target->bundle); !applied)
    return fail(applied.error());
  auto relaunched = launch_and_exit_with_prepare(app, *target, window_visible, **holder, takeover_timeout);
  if (!relaunched) return fail(relaunched.error().text());
  return {};
}

}  // namespace

kestrune::Result<Value> apply_service_update_from_gui(const std::filesystem::path& data_root,
                                                      const std::optional<std::filesystem::path>& bundle) {
  // Declared outside the block because it outlives the first connection, which is closed before
  // the helper runs; a failed update sends it back to the daemon.
  Value previous;
  {
    auto client = remote::HostClient::connect(data_root);
    if (!client) return fail(client.error());
    auto begun = client->call("update.begin", Value::object());
    if (!begun) return fail(begun.error());
    previous = std::move(*begun);
  }
  auto outcome = service_update::invoke_for_bundle(data_root, bundle, true);
  if (outcome) return outcome;
  const kestrune::Status reported = [&]() -> kestrune::Status {
    auto client = remote::HostClient::connect(data_root);
    if (!client) return fail(client.error());
    // "error" before "previous": the object's own (sorted) key order.
    const Value params{{"error", outcome.error()}, {"previous", previous}};
    if (auto sent = client->call("update.failed", params); !sent) return fail(sent.error());
    return {};
  }();
  // Both texts are kept, the helper's first, so a failed report does not hide why the update
  // failed.
  if (!reported) return fail(outcome.error() + "; " + kestrune::failure(report_failed_text, reported.error()));
  return outcome;
}

kestrune::Status update_and_relaunch(Application& app, std::optional<bool> window_visible) {
  return window_commands::run_blocking([&app, window_visible] { return update_worker(app, window_visible); });
}

}  // namespace desktop
