#include "control/update_requests.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "control/failures.hpp"
#include "foundation/service_log.hpp"
#include "foundation/version.hpp"
#include "process/child_reaper.hpp"
#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"
#include "update/settle.hpp"
#include "update/pending_backups.hpp"
#include "update/relaunch_relay.hpp"
#include "update/service_update.hpp"

namespace control {
namespace {

using detail::failed;
using detail::panic;
using kestrune::failure;
using kestrune::json::Value;

constexpr std::string_view text_no_bundle_update = "not running from an app bundle; self-update is unavailable";
constexpr std::string_view text_helper_only =
    "shell update must be launched by the management window via a standalone helper process";
constexpr std::string_view text_update_state_unavailable = "Service update state is unavailable";
constexpr std::string_view text_missing_failure_reason = "missing Service update failure reason";
// The longest failure reason kept: the state rides in every status document.
constexpr std::size_t max_failure_reason_chars = 4'096;

constexpr std::string_view text_no_bundle_gui = "not running from an app bundle; GUI launch is unavailable";
constexpr std::string_view text_launch_failed = "failed to launch Kestrune Service GUI";
constexpr std::string_view text_bad_exiting_identity = "invalid exiting GUI process identity";
constexpr std::string_view text_no_gui_executable = "cannot resolve management window executable from bundle: ";
constexpr std::string_view text_relay_not_started = "failed to start GUI relaunch relay thread";

constexpr std::string_view mode_launch_services = "launch_services";
constexpr std::string_view mode_direct = "direct";
constexpr std::string_view mode_relay_after_exit = "relay_after_exit";

// The member `key` of an object's params; null when params are no object or
// lack it.
Value param(const Value& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? Value(nullptr) : *it;
}

Value launched(std::string_view mode) { return Value{{"launched", true}, {"mode", mode}}; }

Outcome launch_now(HostdState& state, const std::filesystem::path& bundle, bool background) {
  auto outcome = gui_launch::launch_bundle_gui(bundle, background, state.data_root);
  if (!outcome) return failed(failure(text_launch_failed, outcome.error()));
  if (!outcome->child) return launched(mode_launch_services);
  // The copy started directly is this daemon's child: someone must reap it
  // when it exits, and nothing else here waits for it.
  if (auto adopted = child_reaper::adopt(std::move(*outcome->child)); !adopted) panic(adopted.error());
  return launched(mode_direct);
}

Outcome relay_after_exit(HostdState& state, const std::filesystem::path& bundle, bool background,
                         const Value& after_process) {
  auto previous = process_identity::ProcessIdentity::from_json_value(after_process);
  if (!previous) return failed(failure(text_bad_exiting_identity, previous.error()));
  if (!gui_launch::bundle_executable(bundle)) return failed(std::string(text_no_gui_executable) + bundle.string());
  // The relay waits for the old copy to go, which takes longer than a reply
  // may: it runs on a thread of its own and reports only to the log.
  auto started = state.gui_relays.submit(
      {.bundle = bundle, .background = background, .data_root = state.data_root, .previous = *previous});
  if (!started) return failed(failure(text_relay_not_started, started.error()));
  return launched(mode_relay_after_exit);
}

}  // namespace

Outcome update_apply(HostdState& state, const Value&) {
  if (!state.app_bundle) return failed(std::string(text_no_bundle_update));
  return failed(std::string(text_helper_only));
}

Outcome update_check(HostdState& state, const Value&) {
  if (!state.app_bundle) return failed(std::string(text_no_bundle_update));
  auto base = state.current_update_base();
  if (!base) return failed(base.error());
  auto snapshot = service_update::check_cancellable(state.service_update, *state.app_bundle, *base, nullptr);
  if (!snapshot) return failed(snapshot.error());
  // Written on hostd.sock, where every object has its keys sorted.
  return Value(snapshot->to_json());
}

Outcome update_begin(HostdState& state, const Value&) {
  auto stored = state.service_update.lock();
  if (stored.poisoned()) return failed(std::string(text_update_state_unavailable));
  if (auto begun = stored->begin_apply(); !begun) return failed(begun.error());
  return Value(stored->to_json());
}

Outcome update_failed(HostdState& state, const Value& params) {
  const Value reason = param(params, "error");
  if (!reason.is_string() || reason.get_ref<const std::string&>().empty())
    return failed(std::string(text_missing_failure_reason));
  auto stored = state.service_update.lock();
  if (stored.poisoned()) return failed(std::string(text_update_state_unavailable));
  // A daemon restarted while the desktop application applied the update
  // never saw it begin: the caller's copy of the "update.begin" reply stands
  // in for what it lost.
  // Only a copy of an update under way stands in: any other state would be
  // one no update of this daemon started (a made-up available release, or a
  // phase "checking" that no check would ever end).
  // The copy is read as strictly as the record the daemon keeps, and a
  // failure changes only what a failure changes: the release it describes
  // stays as the caller began it, while what this daemon owns (the Agent
  // upgrade's two flags, the installation's manager) stays its own.
  if (stored->phase == service_update::UpdatePhase::idle) {
    auto previous = service_update::ServiceUpdateSnapshot::from_reported_json(param(params, "previous"));
    if (!previous) return failed(previous.error());
    if (previous->phase != service_update::UpdatePhase::applying) return Value::object();
    previous->install_managed_by = std::move(stored->install_managed_by);
    previous->blocking_agent_upgrade = stored->blocking_agent_upgrade;
    previous->coexisting = stored->coexisting;
    *stored = std::move(*previous);
  }
  if (stored->phase == service_update::UpdatePhase::applying) {
    stored->phase = service_update::UpdatePhase::failed;
    stored->error = std::string(kestrune::text::first_chars(reason.get_ref<const std::string&>(), max_failure_reason_chars));
  }
  return Value::object();
}

Outcome settings_reload(HostdState& state, const Value&) {
  // The daemon reads every setting afresh where it uses it; what is left to
  // do is to prove the file still loads and to let the status documents
  // show the change.
  if (auto base = state.current_update_base(); !base) return failed(base.error());
  state.host.status_revision->advance();
  return Value{{"reloaded", true}};
}

Outcome cleanup_backups_command(HostdState& state, const Value&) {
  const pending_backups::CleanupReport report = pending_backups::cleanup(state.data_root, state.app_bundle);
  return Value{{"removed", report.removed}, {"retained", report.retained}, {"warnings", report.warnings}};
}

void sweep_pending_backups(const HostdState& state) {
  for (const std::string& warning : pending_backups::cleanup(state.data_root, state.app_bundle).warnings)
    service_log::emit(service_log::Level::warn, "backup_cleanup", failure("deferred backup cleanup warning", warning));
}

void settle_update_leftovers(const HostdState& state) {
  if (!state.app_bundle) return;
  const auto report = update::settle_and_remove_leftovers(state.data_root, *state.app_bundle, version::commit());
  for (const std::string& line : report.info) service_log::emit(service_log::Level::info, "service_update", line);
  for (const std::string& line : report.warnings) service_log::emit(service_log::Level::warn, "service_update", line);
}

Outcome gui_launch_command(HostdState& state, const Value& params) {
  if (!state.app_bundle) return failed(std::string(text_no_bundle_gui));
  const Value background = param(params, "background");
  const bool in_background = background.is_boolean() && background.get<bool>();
  const Value after_process = param(params, "after_process");
  if (after_process.is_null()) return launch_now(state, *state.app_bundle, in_background);
  return relay_after_exit(state, *state.app_bundle, in_background, after_process);
}

}  // namespace control
