/*
 * Replaces two busy old Agent generations with the pending release, which ends up running alone in
 * slot a. force_apply checks the request, probes the slots and keeps the stored upgrade status in
 * step; apply_confirmed stages the release first and only then locks the supervisor to stop, swap,
 * start and promote. The installation lock is held from the first check to the reply, and the
 * supervisor lock is taken inside it. The inbox event upgrade_reset, posted just before the stop,
 * later tells record_failure whether the old generations can still be counted on.
 */
#include "control/force_upgrade.hpp"

#include <cerrno>
#include <unistd.h>

#include "control/failures.hpp"
#include "control/status.hpp"
#include "control/upgrade_worker.hpp"
#include "foundation/layout.hpp"
#include "supervisor/status.hpp"
#include "upgrade/release.hpp"
#include "upgrade/staging.hpp"

namespace control::upgrade_worker {
namespace {

using namespace std::chrono_literals;
using detail::panic;
using kestrune::fail;
using kestrune::Status;
using kestrune::json::Value;
using layout::Slot;
using upgrade_status::AgentUpgradeSnapshot;
using upgrade_status::Phase;

constexpr std::string_view text_unconfirmed = "force upgrade requires explicit confirmation to interrupt sessions";
constexpr std::string_view text_installation_unavailable = "Agent installation lock unavailable";
constexpr std::string_view text_host_unavailable = "Agent management state is unavailable";
constexpr std::string_view text_state_refuses = "Service state does not currently allow forcing an Agent upgrade";
constexpr std::string_view text_not_needed = "both slots are no longer occupied; force upgrade is not needed";
constexpr std::string_view text_changed = "pending upgrade version has changed; please reconfirm";
constexpr std::string_view text_cancelled = "force upgrade cancelled";
constexpr std::string_view text_not_stopped = "A/B slots have not been confirmed stopped";
constexpr std::string_view text_not_alone = "default slot A was not confirmed running alone after force upgrade";
constexpr std::string_view text_cleanup_failed = "failed to clean up runtime records for stopped Agent";
// How long the activity probes of a forced upgrade may take.
constexpr std::chrono::milliseconds probe_timeout = 15s;
// The slot a forced upgrade installs into and ends with.
constexpr Slot forced_slot = Slot::a;

// Asked once before the work begins and again in stop_both, because a quit or detach may arrive
// while the release is being staged.
bool serving_and_not_stopping(const HostdState& state) {
  return state.exit_state.load() == ExitState::serving && !state.stopping.load();
}

// The generations as a probe with activity sees them now.
::supervisor::HostSnapshot probe(HostdState& state, const ::supervisor::status::SnapshotSources& sources) {
  const kestrune::StopToken stop = state.host.cancel->token();
  return ::supervisor::status::probe_with_activity(sources, true, probe_timeout, &stop);
}

// The Agent upgrade status as a probe with activity shows it.
kestrune::Result<AgentUpgradeSnapshot> probed_snapshot(HostdState& state) {
  std::optional<::supervisor::status::SnapshotSources> sources;
  {
    // Only the capture needs the supervisor. The guard ends with this block, so a probe of up to
    // 15 s does not keep other users of the supervisor waiting.
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) return fail(std::string(text_host_unavailable));
    sources = ::supervisor::status::SnapshotSources::capture(*host);
  }
  return upgrade_snapshot(state, probe(state, *sources));
}

// The stop before the release is put in place: both busy old generations
// stopped and their run records removed. Runs under the host lock.
Status stop_both(HostdState& state, ::supervisor::Supervisor& supervisor,
                 const upgrade_status::PendingAgentRelease& target) {
  // Sessions may have ended during staging, so the need for force is worked out anew from the
  // confirmed target and a fresh probe, not taken from the snapshot force_apply made.
  AgentUpgradeSnapshot projected;
  projected.pending_target = target;
  upgrade_status::project_activity(projected,
                                   probe(state, ::supervisor::status::SnapshotSources::capture(supervisor)).generations);
  if (!projected.manual_force_required) return fail(std::string(text_not_needed));
  auto live = supervisor.live_slots();
  if (!live) return fail(live.error());
  if (live->size() != 2) return fail(std::string(text_not_needed));
  // The last point at which the upgrade can be called off with both generations still running; the
  // events and the stop follow.
  if (!serving_and_not_stopping(state)) return fail(std::string(text_cancelled));
  // The coordinator forgets its upgrade, and restarts nothing it did not
  // see started.
  state.upgrades.inbox.post(upgrade::Event::upgrade_reset);
  state.upgrades.inbox.withdraw(upgrade::Event::agent_started);
  if (auto stopped = supervisor.stop(::supervisor::StopMode::cleanup); !stopped) return stopped;
  // A successful stop is not taken as proof. The slots are listed again, and one that is still
  // live ends the upgrade here, before the run records of a running Agent could be removed.
  live = supervisor.live_slots();
  if (!live) return fail(live.error());
  if (!live->empty()) return fail(std::string(text_not_stopped));
  return clear_stopped_slots(state.data_root);
}

// The failure of a forced upgrade, shown in the stored status; when nothing
// was stopped the regular upgrade takes over again.
void record_failure(HostdState& state, const AgentUpgradeSnapshot& before, const std::string& error) {
  // stop_both posts this event after its last refusal and before the stop, so finding it pending
  // is taken to mean that the stop was at least attempted, even if it failed halfway.
  const bool stopped = state.upgrades.inbox.pending(upgrade::Event::upgrade_reset);
  auto status = state.upgrades.status.lock();
  if (status.poisoned()) panic("upgrade status lock");
  if (stopped) {
    *status = {};
    // Taken while the status lock is held, in the same order as at the end of force_apply. Code
    // that nests the two the other way round could deadlock with this.
    auto startup = state.startup_error.lock();
    if (startup.poisoned()) panic("startup error lock");
    *startup = error;
  } else {
    *status = before;
    state.upgrades.inbox.post(upgrade::Event::agent_update_requested);
  }
  // Set after the branches because both overwrite the whole status; set earlier, the phase and the
  // error would be lost.
  status->phase = Phase::failed;
  status->error = error;
}

}  // namespace

// Failures up to the target_commit check leave the stored status untouched; once the phase is
// force_applying, a failure returned by apply_confirmed is also recorded there.
kestrune::Result<Value> force_apply(HostdState& state, const Value& params) {
  const auto confirmed = params.is_object() ? params.find("confirmed") : params.end();
  // Only the boolean true counts: {"confirmed": 1} and {"confirmed": "true"} are refused like a
  // missing field. The object test comes first, so the iterator is read only when it belongs to an
  // object.
  if (!params.is_object() || confirmed == params.end() || !confirmed->is_boolean() || !confirmed->get<bool>())
    return fail(std::string(text_unconfirmed));
  auto installing = state.host.installation_lock.lock();
  if (installing.poisoned()) return fail(std::string(text_installation_unavailable));
  if (!serving_and_not_stopping(state) || upgrade_held(state)) return fail(std::string(text_state_refuses));
  auto before = probed_snapshot(state);
  if (!before) return fail(before.error());
  if (!before->pending_target || !before->manual_force_required) return fail(std::string(text_not_needed));
  const upgrade_status::PendingAgentRelease target = *before->pending_target;
  // Optional, but binding once present: a null or a number is refused as a changed version and not
  // ignored.
  if (const auto wanted = params.find("target_commit"); wanted != params.end()) {
    if (!wanted->is_string() || wanted->get<std::string>() != target.commit) return fail(std::string(text_changed));
  }
  {
    // The block gives the status lock back before the long work. Held any longer, it would block
    // readers of the phase, and record_failure would wait for a lock its own thread holds.
    auto status = state.upgrades.status.lock();
    if (status.poisoned()) panic("upgrade status lock");
    status->phase = Phase::force_applying;
    status->error.reset();
  }
  if (auto applied = apply_confirmed(state, target); !applied) {
    record_failure(state, *before, applied.error());
    return fail(applied.error());
  }
  {
    auto status = state.upgrades.status.lock();
    if (status.poisoned()) panic("upgrade status lock");
    *status = {};
    auto startup = state.startup_error.lock();
    if (startup.poisoned()) panic("startup error lock");
    startup->reset();
  }
  // stop_both withdrew any earlier agent_started, so this one stands for the Agent just promoted.
  // It is posted only after the old status and startup error are cleared.
  state.upgrades.inbox.post(upgrade::Event::agent_started);
  return Value{{"applied", true}, {"commit", target.commit}, {"slot", layout::slot_text(forced_slot)}};
}

// The steps that can fail without harm come first: until the supervisor lock is taken, a failed
// check or staging leaves both old generations running.
Status apply_confirmed(HostdState& state, const upgrade_status::PendingAgentRelease& target) {
  auto base = state.current_update_base();
  if (!base) return fail(base.error());
  auto release = agent_update::check_cancellable(*base, nullptr);
  if (!release) return fail(release.error());
  // The release is looked up again, so a newer one published since the user confirmed shows up as
  // a different commit and is not installed unasked.
  if (release->commit != target.commit) return fail(std::string(text_changed));
  const kestrune::StopToken cancel = state.host.cancel->token();
  auto staged = agent_update::stage_release(state.data_root, std::move(*release), forced_slot, &cancel);
  if (!staged) return fail(staged.error());
  staged->exchange = true;

  auto host = state.host.supervisor.lock();
  if (host.poisoned()) panic("host lock");
  // Named so that it lives until the function returns and spans the stop, the start and the
  // promotion.
  const auto transition = host->begin_transition();
  // The stop is handed over as a callback, so the old generations run on until apply_after calls
  // it. A failure returns before anything is started.
  auto prepared = std::move(*staged).apply_after([&] { return stop_both(state, *host, target); });
  if (!prepared) return fail(prepared.error());
  if (auto started = host->start_default_standby(state.host_version, state.cloud_base_url); !started) return started;
  if (auto promoted = host->promote_standby(forced_slot, std::nullopt); !promoted) return promoted;
  auto live = host->live_slots();
  if (!live) return fail(live.error());
  // Both halves are needed: slots {a, b} live with a current fails the first, and a alone live
  // while b is still current fails the second.
  if (*live != std::vector<Slot>{forced_slot} || host->current_slot() != forced_slot)
    return fail(std::string(text_not_alone));
  return {};
}

Status clear_stopped_slots(const std::filesystem::path& data_root) {
  for (Slot slot : layout::slots) {
    for (const auto& path : {layout::agent_record(data_root, slot), layout::agent_launch_record(data_root, slot),
                             layout::agent_control_socket(data_root, slot), layout::agent_relay_socket(data_root, slot)}) {
      // A path that is already gone counts as removed, so a repeated call succeeds. Any other
      // error ends the loop at once and leaves the remaining paths in place.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return fail(kestrune::sys_failure(text_cleanup_failed, errno));
    }
  }
  return {};
}

}  // namespace control::upgrade_worker
