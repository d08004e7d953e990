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
#include "upgrade/release.hpp"
#include "upgrade/staging.hpp"

namespace supervisor {
class Supervisor;
}

namespace upgrade {

// Wait before the 1st to 5th retry of a failed start of a hand-over.
inline constexpr std::array<std::chrono::seconds, 5> promotion_backoff{
    std::chrono::seconds{2}, std::chrono::seconds{4}, std::chrono::seconds{8}, std::chrono::seconds{15},
    std::chrono::seconds{30}};
// Age of a detach hand-off after which the old generation is stopped by force.
inline constexpr std::chrono::seconds detach_time_limit{90};
// Time after a finished detach that the old generation may take to exit.
inline constexpr std::chrono::seconds exit_wait{30};
// Failed detach hand-offs after which the old generation is stopped by force.
inline constexpr std::uint32_t detach_retry_limit = 6;
// A failed target recheck waits this long.
inline constexpr std::chrono::seconds target_recheck_delay{60};

// The release wait after the n-th consecutive busy poll (1, 2, 4, 8, 15,
// 30 s; 30 s from the sixth on) and the detach hand-off retry after the n-th
// failure (2, 4, 8, 15, 30, 60 s; 60 s from the sixth on). n starts at 1.
std::chrono::seconds release_wait_backoff(std::uint64_t n);
std::chrono::seconds handoff_backoff(std::uint64_t n);

// Back-off of the polls for sessions the old generation still holds.
struct ReleaseWait {
  std::optional<std::vector<std::string>> last_busy;
  std::optional<kestrune::SteadyTime> next_poll_at;
  std::uint64_t busy_polls = 0;
  // A "session.occupancy.changed" notification arrived.
  bool changed = false;

  void reset();
  // Counts a poll that released nothing; true when `busy` differs from the
  // list of the previous busy poll (or there was none).
  bool record_busy(kestrune::SteadyTime now, const std::vector<std::string>& busy);
};

// Where the "detach.finish" of a hand-off stands.
enum class FinishStep : std::uint8_t { none, without_cloud_handoff, after_cloud_handoff };

// The detach hand-off of the old generation.
struct Handoff {
  std::optional<std::string> last_error;
  // Set when "detach.begin" first succeeds.
  std::optional<kestrune::SteadyTime> started_at;
  std::optional<kestrune::SteadyTime> retry_at;
  std::uint32_t retries = 0;
  // A detach is under way.
  bool active = false;
  FinishStep finish_step = FinishStep::none;

  // A failed attempt: inactive, one more retry (saturating), the next one
  // after the hand-off back-off, `text` as the last error.
  void failed(kestrune::SteadyTime now, std::string text);
};

// What the new generation was last told by "provider.upgrades.pause".
struct ProviderPause {
  enum class Kind : std::uint8_t { never_sent, global, scoped };
  Kind kind = Kind::never_sent;
  // The capability names of a scoped pause, sorted.
  std::vector<std::string> capabilities;

  bool operator==(const ProviderPause&) const = default;
};

// A hand-over under way from the old slot's generation to the new slot's.
struct Coexistence {
  layout::Slot old_slot = layout::Slot::a;
  layout::Slot new_slot = layout::Slot::b;
  // The old generation's process, recorded at the start.
  process_identity::ProcessIdentity old_identity;
  // Relay between the two slots; absent in an exclusive or unbound
  // hand-over.
  std::unique_ptr<relay::Bridge> bridge;
  // Keeps the old generation's status shown while the two coexist.
  std::unique_ptr<supervisor::CoexistStatus> serving_visible;
  Handoff handoff;
  ReleaseWait release_wait;
  // `utc_timestamp` at the start.
  std::optional<std::string> coexisting_since;
  ProviderPause provider_pause;
  // When the old generation confirmed it is closing.
  std::optional<kestrune::SteadyTime> detach_finished_at;
  // The detach is finished; waiting for the old generation to exit.
  bool finishing = false;
  // "coexist.commit" has been accepted by the new generation.
  bool committed = false;
  // The old generation last reported at least one session.
  bool old_sessions_active = false;

  // The old generation confirmed it is closing at `now`: the hand-off
  // starts over clean and the exit wait begins.
  void finish_detach(kestrune::SteadyTime now);
};

// The only live Agent as last probed, so that a tick can skip probing it
// again while nothing changed.
struct StableSingleAgent {
  process_identity::ProcessIdentity identity;
  std::uint64_t status_revision = 0;
};

// The commit an Agent slot runs, as its "initialize" reported it.
using SlotCommit = std::function<std::optional<std::string>(layout::Slot)>;

// The record. Fields are public: the coordinator and the hand-over steps
// read and set them directly, all on the coordinator's thread.
class AgentUpgrades {
 public:
  // A fresh record whose check schedule first falls due `first_check_delay`
  // after now on `time`, which stays the record's clock for its life.
  explicit AgentUpgrades(const kestrune::TimeSource& time,
                         std::chrono::nanoseconds first_check_delay = update_schedule::first_check_delay);

  // ---- fields ----
  // Commit of the last release handed to `prepared`.
  std::optional<std::string> last_prepared_commit;
  // Release found by the last Agent check that no live slot runs yet.
  std::optional<agent_update::Release> target;
  // Release staged into a slot and approved for start.
  std::optional<agent_update::PreparedAgent> prepared_agent;
  std::optional<Coexistence> coexistence;
  std::optional<StableSingleAgent> stable_single_agent;
  update_schedule::UpdateSchedule check_schedule;
  // Earliest time of the next target recheck.
  std::optional<kestrune::SteadyTime> recheck_at;
  // Failed starts of a hand-over counted while a promotion retry is
  // scheduled.
  std::uint64_t promotion_attempts = 0;
  // No new start of a hand-over before this time.
  std::optional<kestrune::SteadyTime> promotion_retry_at;
  // Credential ids named by "authorization.revoked", kept for the daemon's
  // life.
  std::set<std::string> revoked_credentials;
  // "authorization.revoke" calls still to be made.
  std::set<std::pair<layout::Slot, std::string>> pending_revocations;
  // "authorization.refresh" calls still to be made.
  std::set<layout::Slot> pending_refreshes;
  // The target was set while two Agents lived or a coexistence ran; check it
  // again once that is over.
  bool recheck_armed = false;
  // In the current start attempt the new generation passed its self-check.
  bool new_generation_checked = false;
  // An Agent confirmed a revocation: upgrades pause, no target is reported.
  bool authorization_revoked = false;
  // An Agent asked for the Service update to be applied.
  bool service_update_requested = false;

  // ---- operations ----
  [[nodiscard]] kestrune::SteadyTime now() const { return time_->steady(); }
  [[nodiscard]] const kestrune::TimeSource& time() const { return *time_; }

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
