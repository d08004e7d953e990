#include "upgrade/agent_upgrades.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "diagnostics/monitor.hpp"
#include "platform/tool_paths.hpp"
#include "process/command.hpp"
#include "supervisor/supervisor.hpp"

namespace upgrade {
namespace {

using namespace std::chrono_literals;
using kestrune::SteadyTime;
using layout::Slot;
using upgrade_status::AgentUpgradeSnapshot;
using upgrade_status::BlockingReason;
using upgrade_status::Phase;

// One table, read in two halves: the release wait's six steps, then the
// detach hand-off's.
constexpr std::array<std::chrono::seconds, 12> backoff_table{1s, 2s, 4s, 8s, 15s, 30s, 2s, 4s, 8s, 15s, 30s, 60s};
constexpr std::size_t backoff_half = 6;

std::size_t backoff_index(std::uint64_t n) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, backoff_half) - 1);
}

template <class T>
T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

// Whole seconds from `now` to `until`, rounded up.
std::uint64_t seconds_until(SteadyTime now, SteadyTime until) {
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  if (remaining <= 0ns) return 0;
  return static_cast<std::uint64_t>((remaining + 1s - 1ns) / 1s);
}

constexpr std::string_view utc_format = "+%Y-%m-%dT%H:%M:%SZ";

}  // namespace

std::chrono::seconds release_wait_backoff(std::uint64_t n) { return backoff_table[backoff_index(n)]; }

std::chrono::seconds handoff_backoff(std::uint64_t n) { return backoff_table[backoff_half + backoff_index(n)]; }

void ReleaseWait::reset() {
  busy_polls = 0;
  next_poll_at.reset();
  changed = false;
  last_busy.reset();
}

bool ReleaseWait::record_busy(SteadyTime now, const std::vector<std::string>& busy) {
  changed = false;
  busy_polls = saturating_increment(busy_polls);
  next_poll_at = now + release_wait_backoff(busy_polls);
  if (last_busy && *last_busy == busy) return false;
  last_busy = busy;
  return true;
}

void Handoff::failed(SteadyTime now, std::string text) {
  active = false;
  retries = saturating_increment(retries);
  retry_at = now + handoff_backoff(retries);
  last_error = std::move(text);
}

void Coexistence::finish_detach(SteadyTime now) {
  finishing = true;
  detach_finished_at = now;
  handoff.last_error.reset();
  handoff.started_at.reset();
  handoff.retry_at.reset();
  handoff.retries = 0;
  handoff.active = false;
  handoff.finish_step = FinishStep::none;
}

AgentUpgrades::AgentUpgrades(const kestrune::TimeSource& time, std::chrono::nanoseconds first_check_delay)
    : check_schedule(update_schedule::UpdateSchedule::starting_at(time.steady(), time.wall(), first_check_delay)),
      time_(&time) {}

void AgentUpgrades::refresh_target(const agent_update::Release& release, const SlotCommit& slot_commit,
                                   Slot current_slot, const std::vector<Slot>& live_slots) {
  if (!coexistence && prepared_agent && prepared_agent->release.commit != release.commit) {
    prepared_agent.reset();
    promotion_retry_at.reset();
    new_generation_checked = false;
  }
  const bool live_runs_it = std::ranges::any_of(live_slots, [&](Slot slot) {
    const auto commit = slot_commit(slot);
    return commit && *commit == release.commit;
  });
  if (live_runs_it) {
    target.reset();
    recheck_armed = !(live_slots.size() == 1 && !coexistence);
    recheck_at.reset();
    return;
  }
  const auto current_commit = slot_commit(current_slot);
  const bool already_there = (current_commit && *current_commit == release.commit) ||
                             (prepared_agent && prepared_agent->release.commit == release.commit);
  if (already_there)
    target.reset();
  else
    target = release;
  recheck_armed = coexistence.has_value() || live_slots.size() > 1;
  recheck_at.reset();
}

void AgentUpgrades::refresh_target(const agent_update::Release& release, const supervisor::Supervisor& supervisor,
                                   const std::vector<Slot>& live_slots) {
  refresh_target(
      release, [&](Slot slot) { return supervisor.slot_commit(slot); }, supervisor.current_slot(), live_slots);
}

bool AgentUpgrades::needs_recheck(std::size_t live_count) const {
  return recheck_armed && target && live_count <= 1 && !coexistence && (!recheck_at || now() >= *recheck_at);
}

void AgentUpgrades::defer_target_recheck() { recheck_at = now() + target_recheck_delay; }

void AgentUpgrades::prepared(agent_update::PreparedAgent staged) {
  last_prepared_commit = staged.release.commit;
  prepared_agent = std::move(staged);
  promotion_retry_at.reset();
  new_generation_checked = false;
}

Slot AgentUpgrades::failure_owner(Slot current) const { return coexistence ? coexistence->old_slot : current; }

AgentUpgradeSnapshot AgentUpgrades::status() const {
  AgentUpgradeSnapshot snapshot;
  snapshot.phase = prepared_agent ? Phase::preparing : Phase::idle;
  if (!authorization_revoked) {
    if (target)
      snapshot.pending_target = agent_update::pending_release(*target);
    else if (prepared_agent)
      snapshot.pending_target = agent_update::pending_release(prepared_agent->release);
  }
  if (coexistence) {
    const Coexistence& c = *coexistence;
    snapshot.phase = c.finishing ? Phase::finishing : c.handoff.active ? Phase::detaching : Phase::coexisting;
    snapshot.coexisting_since = c.coexisting_since;
    snapshot.detach_retry_count = c.handoff.retries;
    snapshot.last_detach_error = c.handoff.last_error;
    const SteadyTime at = now();
    if (c.handoff.retry_at && *c.handoff.retry_at >= at) {
      snapshot.blocking_reason = BlockingReason::detach_retry_backoff;
      snapshot.next_retry_seconds = seconds_until(at, *c.handoff.retry_at);
    } else if (c.old_sessions_active) {
      snapshot.blocking_reason = BlockingReason::old_sessions_active;
    }
  }
  return snapshot;
}

void AgentUpgrades::reset() {
  last_prepared_commit.reset();
  coexistence.reset();
  stable_single_agent.reset();
  prepared_agent.reset();
  promotion_retry_at.reset();
  new_generation_checked = false;
  target.reset();
  recheck_armed = false;
}

void AgentUpgrades::resume_authorization(const std::vector<Slot>& live_slots) {
  pending_refreshes.insert(live_slots.begin(), live_slots.end());
  if (!coexistence || coexistence->finishing || coexistence->handoff.finish_step != FinishStep::none) return;
  Coexistence& c = *coexistence;
  c.bridge.reset();
  c.handoff.last_error.reset();
  c.handoff.started_at.reset();
  c.handoff.retry_at.reset();
  c.handoff.retries = 0;
  c.handoff.active = false;
  c.committed = false;
}

std::optional<agent_update::PreparedAgent> AgentUpgrades::retry_promotion(agent_update::PreparedAgent staged,
                                                                          SteadyTime at) {
  const std::uint64_t attempts = promotion_retry_at ? promotion_attempts : 0;
  if (attempts >= promotion_backoff.size()) {
    promotion_retry_at.reset();
    check_schedule.mark_started(at);
    return staged;
  }
  prepared_agent = std::move(staged);
  promotion_retry_at = at + promotion_backoff[static_cast<std::size_t>(attempts)];
  promotion_attempts = attempts + 1;
  return std::nullopt;
}

std::optional<std::string> utc_timestamp() {
  auto ran = owned_command::Command(std::string(platform::tools::date))
                 .arg("-u")
                 .arg(std::string(utc_format))
                 .set_stdout(owned_command::Stdio::piped)
                 .set_stderr(owned_command::Stdio::null)
                 .output();
  if (!ran || !ran->status.success()) return std::nullopt;
  return std::string(kestrune::text::trim(kestrune::text::utf8_lossy(ran->out)));
}

std::string promotion_fault(std::string_view error) {
  if (diagnostics::Fault::upgrade(error)) return std::string(error);
  const bool timed_out = error.find("timed out") != std::string_view::npos ||
                         error.find("timeout") != std::string_view::npos;
  return kestrune::failure(timed_out ? "promote_timeout" : "promote_failed", error);
}

kestrune::Status force_stop_slot_allow_exited(supervisor::Supervisor& supervisor, Slot slot,
                                              const std::optional<process_identity::ProcessIdentity>& identity) {
  auto stopped = supervisor.stop_slot(slot);
  if (stopped || !identity) return stopped;
  auto live = identity->live_elapsed();
  if (!live) return kestrune::fail(live.error());
  if (!live->has_value()) return {};
  return stopped;
}

}  // namespace upgrade
