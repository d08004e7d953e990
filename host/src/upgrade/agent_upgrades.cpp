/*
 * Keeps the upgrade record's decisions that need no call to an Agent: which release is the target,
 * when it must be checked again, what status is shown and whether a failure is waiting for a
 * retry. Most of these combine the hand-over's stage with the target and the recheck flag, so a
 * change to one of them has to keep the others in step. The free functions at the end give the
 * time as text, put fault codes on start errors and stop a slot.
 */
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

// Whole seconds from `now` to `until`, rounded up.
std::uint64_t seconds_until(SteadyTime now, SteadyTime until) {
  // Adding one second less a nanosecond before the division rounds up: 1.2 s gives 2, and exactly
  // 2 s stays 2. Times already past give 0, so no negative value reaches the unsigned cast.
  const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now);
  if (remaining <= 0ns) return 0;
  return static_cast<std::uint64_t>((remaining + 1s - 1ns) / 1s);
}

// The "Z" is plain text to `date`; it is true only because the command is run with "-u".
constexpr std::string_view utc_format = "+%Y-%m-%dT%H:%M:%SZ";

}  // namespace

// Only the address of `time` is kept, so the time source must outlive the record.
AgentUpgrades::AgentUpgrades(const kestrune::TimeSource& time, std::chrono::nanoseconds first_check_delay)
    : time_(&time),
      check_schedule_(update_schedule::UpdateSchedule::starting_at(time.steady(), time.wall(), first_check_delay)) {}

void AgentUpgrades::refresh_target(const agent_update::Release& release, const SlotCommit& slot_commit,
                                   Slot current_slot, const std::vector<Slot>& live_slots) {
  const agent_update::PreparedAgent* staged = handover_.prepared();
  // A staged release is replaced only while still in `preparing`; in later stages it stays, even
  // with another commit. The stage is relied on to mean that `staged` is not null.
  if (handover_.stage() == Stage::preparing && staged->release.commit != release.commit) {
    handover_.drop_prepared();
    // The pointer led into the release just dropped and is read again below.
    staged = nullptr;
  }
  const bool coexisting = handover_.coexisting();
  // A slot whose commit is unknown never matches, so it cannot clear the target.
  const bool live_runs_it = std::ranges::any_of(live_slots, [&](Slot slot) {
    const auto commit = slot_commit(slot);
    return commit && *commit == release.commit;
  });
  if (live_runs_it) {
    target_.reset();
    // Disarmed only with a single live slot and no coexistence. With two live slots it stays
    // armed, though needs_recheck still answers no until there is a target.
    recheck_armed_ = !(live_slots.size() == 1 && !coexisting);
    recheck_at_.reset();
    return;
  }
  // The current slot need not be among the live ones, so its commit is asked for separately.
  const auto current_commit = slot_commit(current_slot);
  const bool already_there = (current_commit && *current_commit == release.commit) ||
                             (staged != nullptr && staged->release.commit == release.commit);
  if (already_there)
    target_.reset();
  else
    target_ = release;
  recheck_armed_ = coexisting || live_slots.size() > 1;
  // A check that got this far ends any wait set by defer_target_recheck.
  recheck_at_.reset();
}

void AgentUpgrades::refresh_target(const agent_update::Release& release, const supervisor::Supervisor& supervisor,
                                   const std::vector<Slot>& live_slots) {
  refresh_target(
      release, [&](Slot slot) { return supervisor.slot_commit(slot); }, supervisor.current_slot(), live_slots);
}

// An empty `recheck_at_` means at once. An armed target waits while two slots live or a
// coexistence runs, since the answer could still change.
bool AgentUpgrades::needs_recheck(std::size_t live_count) const {
  return recheck_armed_ && target_ && live_count <= 1 && !handover_.coexisting() &&
         (!recheck_at_ || now() >= *recheck_at_);
}

void AgentUpgrades::defer_target_recheck() { recheck_at_ = now() + target_recheck_delay; }

void AgentUpgrades::prepared(agent_update::PreparedAgent staged) {
  // The commit is copied before the move on the next line empties `staged`.
  last_prepared_commit_ = staged.release.commit;
  handover_.prepare(std::move(staged));
}

Slot AgentUpgrades::failure_owner(Slot current) const {
  return handover_.coexisting() ? handover_.coexistence().old_slot : current;
}

AgentUpgradeSnapshot AgentUpgrades::status() const {
  AgentUpgradeSnapshot snapshot;
  snapshot.phase = phase_of(handover_.stage());
  if (!authorization_.revoked) {
    // The target goes before the staged release; under a revocation neither is shown.
    if (target_)
      snapshot.pending_target = agent_update::pending_release(*target_);
    else if (const auto* staged = handover_.prepared())
      snapshot.pending_target = agent_update::pending_release(staged->release);
  }
  if (handover_.coexisting()) {
    const Coexistence& c = handover_.coexistence();
    snapshot.coexisting_since = c.coexisting_since;
    snapshot.detach_retry_count = c.handoff.retries;
    snapshot.last_detach_error = c.handoff.last_error;
    // The clock is read once, so the comparison and the seconds shown agree.
    const SteadyTime at = now();
    // The back-off takes precedence over active old sessions. A retry due at this very moment
    // still shows as back-off with 0 seconds; once it is past, the sessions become the reason.
    if (c.handoff.retry_at && *c.handoff.retry_at >= at) {
      snapshot.blocking_reason = BlockingReason::detach_retry_backoff;
      snapshot.next_retry_seconds = seconds_until(at, *c.handoff.retry_at);
    } else if (c.old_sessions_active) {
      snapshot.blocking_reason = BlockingReason::old_sessions_active;
    }
  }
  return snapshot;
}

bool AgentUpgrades::awaiting_retry() const {
  // Asked before the early return below, so a waiting promotion counts without a coexistence too.
  if (handover_.promotion_retry_at()) return true;
  if (!handover_.coexisting()) return false;
  const Coexistence& c = handover_.coexistence();
  // A detach hand-off that failed before its finish waits in the coexisting
  // stage, its last error kept, until a "detach.begin" is accepted again.
  if (handover_.stage() == Stage::coexisting && c.handoff.last_error) return true;
  // The relay keeps its last connect's failure until a bridge has stayed up.
  return c.relay.last_error.has_value();
}

// `recheck_at_` may keep an old time, which has no effect: needs_recheck wants a target, and
// refresh_target clears the time whenever it sets one.
void AgentUpgrades::reset() {
  last_prepared_commit_.reset();
  handover_.reset();
  target_.reset();
  recheck_armed_ = false;
}

void AgentUpgrades::resume_authorization(const std::vector<Slot>& live_slots) {
  // The set merges a slot that is already waiting, so it is refreshed once.
  authorization_.pending_refreshes.insert(live_slots.begin(), live_slots.end());
  const Stage stage = handover_.stage();
  if (stage != Stage::coexisting && stage != Stage::detaching) return;
  // A hand-off that has entered its finish goes on from there; restarting would discard steps
  // already taken.
  if (handover_.coexistence().handoff.finish_step != FinishStep::none) return;
  handover_.restart_handoff();
}

std::optional<agent_update::PreparedAgent> AgentUpgrades::retry_promotion(agent_update::PreparedAgent staged,
                                                                          SteadyTime at) {
  auto given_back = handover_.retry_promotion(std::move(staged), at);
  // The check schedule moves only when the release comes back, not while another attempt is still
  // planned.
  if (given_back) check_schedule_.mark_started(at);
  return given_back;
}

std::optional<std::string> utc_timestamp() {
  auto ran = owned_command::Command(std::string(platform::tools::date))
                 .arg("-u")
                 .arg(std::string(utc_format))
                 .set_stdout(owned_command::Stdio::piped)
                 .set_stderr(owned_command::Stdio::null)
                 .output();
  if (!ran || !ran->status.success()) return std::nullopt;
  // The output ends with a line break, which the trim removes.
  return std::string(kestrune::text::trim(kestrune::text::utf8_lossy(ran->out)));
}

std::string promotion_fault(std::string_view error) {
  // An error that already carries a code passes unchanged, so a text going through twice gets no
  // second prefix. "connect timed out" becomes a promote_timeout, "connection refused" a
  // promote_failed.
  if (diagnostics::Fault::upgrade(error)) return std::string(error);
  const bool timed_out = error.find("timed out") != std::string_view::npos ||
                         error.find("timeout") != std::string_view::npos;
  return kestrune::failure(timed_out ? "promote_timeout" : "promote_failed", error);
}

kestrune::Status force_stop_slot_allow_exited(supervisor::Supervisor& supervisor, Slot slot,
                                              const std::optional<process_identity::ProcessIdentity>& identity) {
  auto stopped = supervisor.stop_slot(slot);
  // Without an identity there is no way to tell whether the process has gone, so the stop's own
  // result stands.
  if (stopped || !identity) return stopped;
  auto live = identity->live_elapsed();
  if (!live) return kestrune::fail(live.error());
  // No elapsed time means that the process no longer lives, which turns the failed stop into
  // success. If it does live, the stop's original error is returned below.
  if (!live->has_value()) return {};
  return stopped;
}

}  // namespace upgrade
