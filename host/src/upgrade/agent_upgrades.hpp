// The in-memory state of the seamless Agent upgrade: the release the daemon
// is heading for, the release staged and approved for start, the hand-over
// under way between an old and a new Agent generation, the back-offs, and
// the pending authorization work. One per daemon; the upgrade coordinator's
// thread creates it, owns it for its whole life and is the only code that
// touches it, so it has no lock of its own. Every step that reaches an Agent
// runs while that thread holds the host lock. Nothing of it is written to
// disk: after a restart the coordinator rebuilds what it can from the
// Agents themselves.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "channel/relay.hpp"
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"
#include "supervisor/status_revision.hpp"
#include "update/update_schedule.hpp"
#include "upgrade/handover_stage.hpp"
#include "upgrade/release.hpp"
#include "upgrade/staging.hpp"

namespace supervisor {
class Supervisor;
}

namespace upgrade {

// A failed target recheck waits this long.
inline constexpr std::chrono::seconds target_recheck_delay{60};

// The commit an Agent slot runs, as its "initialize" reported it.
using SlotCommit = std::function<std::optional<std::string>(layout::Slot)>;

// The record: the hand-over's stage with its data (`handover`), the target
// and its recheck, the check schedule and the authorization work. Used only
// on the coordinator's thread.
class AgentUpgrades {
 public:
  // A fresh record whose check schedule first falls due `first_check_delay`
  // after now on `time`, which stays the record's clock for its life.
  explicit AgentUpgrades(const kestrune::TimeSource& time,
                         std::chrono::nanoseconds first_check_delay = update_schedule::first_check_delay);

  // The authorization work the Agents' notifications and a device binding
  // queue.
  struct Authorization {
    // Credential ids named by "authorization.revoked", kept for the
    // daemon's life.
    std::set<std::string> revoked_credentials;
    // "authorization.revoke" calls still to be made.
    std::set<std::pair<layout::Slot, std::string>> pending_revocations;
    // "authorization.refresh" calls still to be made.
    std::set<layout::Slot> pending_refreshes;
    // An Agent confirmed a revocation: upgrades pause, no target is
    // reported.
    bool revoked = false;
  };

  // ---- what the record holds ----
  [[nodiscard]] Handover& handover() { return handover_; }
  [[nodiscard]] const Handover& handover() const { return handover_; }
  [[nodiscard]] Stage stage() const { return handover_.stage(); }
  // Release found by the last Agent check that no live slot runs yet.
  [[nodiscard]] const std::optional<agent_update::Release>& target() const { return target_; }
  // Takes the target out for staging.
  [[nodiscard]] std::optional<agent_update::Release> take_target() { return std::exchange(target_, std::nullopt); }
  // The target was set while two Agents lived or a coexistence ran; it is
  // checked again once that is over.
  [[nodiscard]] bool recheck_armed() const { return recheck_armed_; }
  // The target is checked again once the hand-over that just started is
  // over.
  void arm_recheck_if_target() {
    if (target_) recheck_armed_ = true;
  }
  // Commit of the last release handed to `prepared`.
  [[nodiscard]] const std::optional<std::string>& last_prepared_commit() const { return last_prepared_commit_; }
  [[nodiscard]] update_schedule::UpdateSchedule& check_schedule() { return check_schedule_; }
  [[nodiscard]] const update_schedule::UpdateSchedule& check_schedule() const { return check_schedule_; }
  [[nodiscard]] Authorization& authorization() { return authorization_; }
  [[nodiscard]] const Authorization& authorization() const { return authorization_; }
  [[nodiscard]] bool authorization_revoked() const { return authorization_.revoked; }
  // Whether an Agent asked for the Service update to be applied since the
  // last call.
  [[nodiscard]] bool take_service_update_request() { return std::exchange(service_update_requested_, false); }

  // ---- operations ----
  [[nodiscard]] kestrune::SteadyTime now() const { return time_->steady(); }
  [[nodiscard]] const kestrune::TimeSource& time() const { return *time_; }
  // How long the relay bridge's connect to a relay socket whose Agent does
  // not take the connection at once may take (real time: the bridge's own
  // threads wait); tests shorten it.
  [[nodiscard]] std::chrono::milliseconds relay_connect_timeout() const { return relay_connect_timeout_; }
  void set_relay_connect_timeout(std::chrono::milliseconds timeout) { relay_connect_timeout_ = timeout; }

  // Takes in the release an Agent check found: it becomes the target unless
  // a live slot, the current slot or the prepared release already has its
  // commit.
  void refresh_target(const agent_update::Release& release, const SlotCommit& slot_commit,
                      layout::Slot current_slot, const std::vector<layout::Slot>& live_slots);
  void refresh_target(const agent_update::Release& release, const supervisor::Supervisor& supervisor,
                      const std::vector<layout::Slot>& live_slots);
  // Whether the armed target must be checked again now.
  [[nodiscard]] bool needs_recheck(std::size_t live_count) const;
  // A failed recheck: the next one waits a minute.
  void defer_target_recheck();
  // Stores a newly staged release.
  void prepared(agent_update::PreparedAgent staged);
  // The slot upgrade failures are reported to: the coexistence's old slot,
  // else `current`.
  [[nodiscard]] layout::Slot failure_owner(layout::Slot current) const;
  // The Agent upgrade status the daemon shows.
  [[nodiscard]] upgrade_status::AgentUpgradeSnapshot status() const;
  // A failed start of a hand-over, a failed connect of the relay bridge, or
  // a detach hand-off that failed before its finish waits for a retry to
  // succeed: the ticks until then end without an error unless another
  // attempt fails, and the last failure stays the one shown.
  [[nodiscard]] bool awaiting_retry() const;
  // Forgets the upgrade; authorization state, back-off constants and the
  // check schedule stay.
  void reset();
  // After a device binding: refresh the authorization of `live_slots` and
  // restart a hand-off that has not reached its finish.
  void resume_authorization(const std::vector<layout::Slot>& live_slots);
  // A failed start of a hand-over: schedules a retry, or, with the attempts
  // used up, gives the staged release back and pushes the next check an
  // hour out.
  std::optional<agent_update::PreparedAgent> retry_promotion(agent_update::PreparedAgent staged,
                                                             kestrune::SteadyTime at);

  // ---- one step of the hand-over machine ----
  // Runs under the installation lock and the host lock, `live` being the
  // live slots in slot order; the host version and cloud base URL are only
  // passed on to Agent starts. An error text for the coordinator to report.
  std::optional<std::string> tick_with_live(supervisor::Supervisor& supervisor, const std::vector<layout::Slot>& live,
                                            std::string_view host_version, std::string_view cloud);
  // Takes every notification the generations queued, slot "a" first,
  // oldest first, and notes what they ask for. Ends with an error at a
  // revocation without a credential id, dropping the rest.
  std::optional<std::string> take_notifications(supervisor::Supervisor& supervisor);
  // Makes the pending "authorization.revoke" and "authorization.refresh"
  // calls; the failures joined, kept to be tried again next tick.
  std::optional<std::string> authorization_work(supervisor::Supervisor& supervisor);
  // Starts a hand-over from the prepared release when its retry time has
  // come (upgrade/handover.hpp).
  std::optional<std::string> start_handover(supervisor::Supervisor& supervisor, std::string_view host_version,
                                            std::string_view cloud);

 private:
  const kestrune::TimeSource* time_;
  std::chrono::milliseconds relay_connect_timeout_ = relay::relay_connect_timeout;
  Handover handover_;
  std::optional<std::string> last_prepared_commit_;
  std::optional<agent_update::Release> target_;
  update_schedule::UpdateSchedule check_schedule_;
  // Earliest time of the next target recheck.
  std::optional<kestrune::SteadyTime> recheck_at_;
  Authorization authorization_;
  bool recheck_armed_ = false;
  bool service_update_requested_ = false;
};

// The UTC time now as "YYYY-MM-DDThh:mm:ssZ" from the `date` tool; nothing
// when it cannot be run or fails.
std::optional<std::string> utc_timestamp();

// A start error with an upgrade fault code: unchanged when it carries one,
// else "promote_timeout: " for a time-out and "promote_failed: " otherwise.
std::string promotion_fault(std::string_view error);

// Stops the slot's generation; with `identity`, a stop that fails while the
// process has gone anyway counts as done.
kestrune::Status force_stop_slot_allow_exited(supervisor::Supervisor& supervisor, layout::Slot slot,
                                              const std::optional<process_identity::ProcessIdentity>& identity);

}  // namespace upgrade
