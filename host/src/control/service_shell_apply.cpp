#include "control/service_shell_apply.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/thread.hpp"
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/service_log.hpp"
#include "update/helper_launch.hpp"
#include "update/service_update_queue.hpp"
#include "upgrade/coordinator.hpp"

namespace control::upgrade_worker {
namespace {

using kestrune::fail;
using kestrune::json::Value;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;

constexpr std::string_view log_category = "service_update";
constexpr std::string_view thread_name = "service-shell-auto-apply";

constexpr std::string_view text_update_state_unavailable = "Service update state is unavailable";
constexpr std::string_view text_managed = "service_update_package_manager_managed";
constexpr std::string_view text_not_available = "service_update_not_available";
constexpr std::string_view text_rejected_managed =
    "remote Service shell update rejected: managed by package manager or not running from app bundle";
constexpr std::string_view text_rejected_unavailable =
    "remote Service shell update rejected: no installable update available";
constexpr std::string_view text_shell_update_failed = "Service shell update failed";

constexpr std::string_view status_applying = "applying";
constexpr std::string_view status_queued = "queued";

// The Agent upgrade phase; a lock whose holder failed counts as idle.
upgrade_status::Phase agent_upgrade_phase(HostdState& state) {
  auto status = state.upgrades.status.lock();
  if (status.poisoned()) return upgrade_status::Phase::idle;
  return status->phase;
}

bool serving(const HostdState& state) { return state.exit_state.load() == ExitState::serving; }

// Marks the update failed with `text` and tells the Agent; a lock whose
// holder failed skips both.
void mark_failed(HostdState& state, const std::string& text) {
  ServiceUpdateSnapshot copy;
  {
    auto stored = state.service_update.lock();
    if (stored.poisoned()) return;
    stored->phase = UpdatePhase::failed;
    stored->error = text;
    copy = *stored;
  }
  (void)push_service_update_to_agent(state, copy);
}

// The thread's body: the helper replaces this daemon, or its failure is
// recorded while the daemon still serves.
void run_shell_apply(HostdState& state, const std::filesystem::path& bundle) {
  auto outcome = service_update::invoke_from_hostd(state.data_root, bundle, [&state] { return !serving(state); });
  if (outcome) return;
  // A daemon that is detaching or quitting is going away: the failure is
  // no longer this daemon's to show.
  if (!serving(state)) return;
  service_log::emit(service_log::Level::warn, log_category, kestrune::failure(text_shell_update_failed, outcome.error()));
  mark_failed(state, outcome.error());
}

}  // namespace

kestrune::Result<Value> request_remote_service_update(HostdState& state) {
  const upgrade_status::Phase agent_phase = agent_upgrade_phase(state);
  std::string_view status;
  bool start = false;
  ServiceUpdateSnapshot copy;
  {
    auto stored = state.service_update.lock();
    if (stored.poisoned()) return fail(std::string(text_update_state_unavailable));
    if (!state.app_bundle || !stored->can_self_update) {
      service_log::emit(service_log::Level::warn, log_category, text_rejected_managed);
      return fail(std::string(text_managed));
    }
    if (stored->phase == UpdatePhase::applying) return Value{{"commit", stored->commit}, {"status", status_applying}};
    if (!stored->available) {
      service_log::emit(service_log::Level::warn, log_category, text_rejected_unavailable);
      return fail(std::string(text_not_available));
    }
    auto requested =
        service_update::request_apply(*stored, state.queued_service_update, agent_phase, state.clock());
    if (!requested) return fail(requested.error());
    if (*requested == service_update::ApplyRequest::queued) {
      service_log::emit(service_log::Level::info, log_category,
                        "remote Service shell update queued for commit " + stored->commit +
                            " while Agent upgrade transition is active");
      status = status_queued;
    } else {
      service_log::emit(service_log::Level::info, log_category,
                        "remote Service shell update accepted and starting for commit " + stored->commit);
      status = status_applying;
      start = true;
    }
    copy = *stored;
  }
  // The Agent call takes the host lock, never under the Service update lock.
  (void)push_service_update_to_agent(state, copy);
  if (start) spawn_service_shell_apply(state, *state.app_bundle);
  return Value{{"commit", copy.commit}, {"status", status}};
}

void spawn_service_shell_apply(HostdState& state, const std::filesystem::path& bundle) {
  // The thread holds a share of the state: it may still be running when the
  // request that started it has long been answered.
  std::shared_ptr<HostdState> shared = state.weak_from_this().lock();
  kestrune::Status started = fail(std::string(kestrune::text_spawn_failed));
  if (shared)
    started = state.service_shell_apply.start(std::string(thread_name),
                                              [shared, bundle] { run_shell_apply(*shared, bundle); });
  // An update that never starts must not stay "applying" for good.
  if (!started) mark_failed(state, started.error());
}

bool push_service_update_to_agent(HostdState& state, const ServiceUpdateSnapshot& snapshot) {
  return upgrade::push_service_update(state.host, snapshot);
}

}  // namespace control::upgrade_worker
