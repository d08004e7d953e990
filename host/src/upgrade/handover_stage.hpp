// Where the hand-over from one Agent generation to the next stands: one
// stage, the data each stage holds, and the named transitions between them.
// Every change of stage goes through a transition of `Handover`; the steps
// that reach the Agents (upgrade/handover*.cpp) only ask for them.
//
// The stages (the phases the Agent upgrade status shows) and what leaves
// each:
//
//   idle        prepare            -> preparing   a release was staged
//               start_coexisting   -> coexisting  rebuilt from an old generation's frozen routing
//   preparing   prepare            -> preparing   another release was staged
//               take_prepared      -> idle        a start attempt holds the staged release
//               drop_prepared      -> idle        a different release became the target
//               start_coexisting   -> coexisting  rebuilt from frozen routing; the staged release waits
//   idle (a start attempt holding the staged release, upgrade/handover_start.cpp):
//               retry_promotion    -> preparing   the start failed; retried after the back-off
//                                  -> idle        the retries are used up; the release is given back
//               prepare            -> preparing   nothing could start yet
//               settle_start       -> idle        the staged commit already runs, or the old one was replaced by force
//               start_coexisting   -> coexisting  beside the old generation, or the old one detaches alone
//               start_finishing    -> finishing   an unbound old generation was stopped
//               begin_starting     -> starting    the new generation runs beside the old one; the
//                                                 relay bridge between them is still connecting, or
//                                                 up but not yet for `bridge_stay_up`
//   starting    take_start         -> idle        the bridge came up, failed or has stayed up: the
//                                                 start attempt holds the staged release and the
//                                                 coexistence again
//   coexisting  detach_begun       -> detaching   "detach.begin" succeeded
//               restart_handoff    -> coexisting  the device was bound again
//               finished           -> idle        the old generation has gone; the new one serves alone
//   detaching   detach_failed      -> coexisting  the hand-off failed; retried after the back-off
//               detach_cancelled   -> coexisting  the old generation turned out busy
//               finish_sent        -> detaching   "detach.finish" sent, its outcome uncertain until confirmed
//               detach_finished    -> finishing   the old generation confirmed it is closing
//               restart_handoff    -> coexisting  the device was bound again, before any "detach.finish"
//               finished           -> idle        the old generation has gone, or was stopped by force
//   finishing   finished           -> idle        the old generation has gone, or was stopped after the exit wait
//   any         reset              -> idle        the upgrade is forgotten (a pause, a forced upgrade)
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "channel/relay.hpp"
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"
#include "supervisor/status_revision.hpp"
#include "upgrade/staging.hpp"

namespace upgrade {

// Where a hand-over stands.
enum class Stage : std::uint8_t {
  // Nothing staged, no second generation.
  idle,
  // A staged release waits for a hand-over to start.
  preparing,
  // A seamless start waits for the relay bridge to the new generation: while
  // it connects nothing of the old generation's routing changes; once it is
  // up the routing is frozen towards the new generation and the roles set,
  // and the routing is applied and the coexistence committed only once the
  // bridge has stayed up for `bridge_stay_up`. Shown as preparing; no
  // coexistence is under way yet.
  starting,
  // Two generations (or one old generation about to detach alone); the old
  // one's sessions move over.
  coexisting,
  // The old generation's detach hand-off is under way.
  detaching,
  // The old generation confirmed it is closing; waiting for it to exit.
  finishing,
};

// The Agent upgrade phase the status shows for `stage`.
upgrade_status::Phase phase_of(Stage stage);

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

// The release wait after the n-th consecutive busy poll (1, 2, 4, 8, 15,
// 30 s; 30 s from the sixth on) and the detach hand-off retry after the n-th
// failure (2, 4, 8, 15, 30, 60 s; 60 s from the sixth on). n starts at 1.
std::chrono::seconds release_wait_backoff(std::uint64_t n);
std::chrono::seconds handoff_backoff(std::uint64_t n);
// The wait before the bridge of a coexistence is connected again after its
// n-th consecutive failed connect: 2, 4, 8, 15, 30, 60 s (60 s from the
// sixth on), on the record's clock. n starts at 1.
std::chrono::seconds bridge_backoff(std::uint64_t n);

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

// Where the "detach.finish" of a detaching hand-off stands.
enum class FinishStep : std::uint8_t { none, without_cloud_handoff, after_cloud_handoff };

// The detach hand-off's counters; whether a detach is under way is the stage.
struct Handoff {
  std::optional<std::string> last_error;
  // Set when "detach.begin" first succeeds.
  std::optional<kestrune::SteadyTime> started_at;
  std::optional<kestrune::SteadyTime> retry_at;
  std::uint32_t retries = 0;
  FinishStep finish_step = FinishStep::none;

  // One more failed attempt (saturating), the next one after the hand-off
  // back-off, `text` as the last error.
  void failed(kestrune::SteadyTime now, std::string text);
  // Starts over clean: no error, no retries, no finish sent.
  void clear();
};

// How long a bridge must have stayed up, from the tick that set the routing
// roles for it, before the hand-over moves anything over it (a start applies
// the routing and commits; a coexistence commits, polls and releases the old
// generation's sessions and begins the detach), and before its failure
// counts as the end of a working bridge (connected again at once) rather
// than as a failed connect. A relay that takes each connection and drops it
// soon after would otherwise be connected again on every tick, with the old
// generation's sessions released over a bridge that carries nothing. One
// that keeps a connection longer than this and then drops it unread cannot
// be told from a working one.
inline constexpr std::chrono::seconds bridge_stay_up{1};

// The error of a bridge that failed right after it came up, `failure` being
// the bridge's own.
std::string short_lived_bridge_error(std::string_view failure);

// Where the relay bridge of a seamless coexistence stands, and the back-off
// of its connects. A connect that fails or times out, a role set-up that
// fails, or a bridge that fails before a tick has found it still running
// `bridge_stay_up` after its roles were set, is waited out before the next
// connect; until a tick has found it so, no session is polled or released,
// no "coexist.commit" is sent and no detach begins. Only what a tick saw
// counts: a tick that runs late and finds the bridge failed cannot tell
// when it failed, so a failure it sees first counts as a failed connect.
struct RelayLink {
  enum class State : std::uint8_t {
    // No bridge: none was made yet, or the last one was dropped.
    none,
    // Connecting to both relay sockets.
    connecting,
    // Connected, with the routing roles set for it.
    up,
    // The last connect failed; the next waits until `retry_at`.
    failed,
  };
  State state = State::none;
  // Consecutive failed connects (saturating); none once a bridge has stayed
  // up.
  std::uint32_t failures = 0;
  std::optional<kestrune::SteadyTime> retry_at;
  // The last connect's failure text, until a bridge has stayed up.
  std::optional<std::string> last_error;
  // When the routing roles were set for the bridge that is up.
  std::optional<kestrune::SteadyTime> up_since;
  // A tick found the bridge that is up still running `bridge_stay_up` after
  // `up_since`.
  bool stayed = false;

  // A connect failed with `text`: the next waits for the bridge back-off.
  void failed(kestrune::SteadyTime now, std::string text);
  // A bridge came up and the routing roles were set for it at `now`. The
  // back-off and the last error stay until it has stayed up.
  void came_up(kestrune::SteadyTime now);
  // The bridge that is up has been up for `bridge_stay_up` at `now`.
  [[nodiscard]] bool stayed_up(kestrune::SteadyTime now) const;
  // The bridge is still running at `now`: once it has stayed up for
  // `bridge_stay_up`, it counts as having stayed, the back-off starts over
  // and the last error goes (true); sooner, nothing may move over it yet
  // (false).
  bool running(kestrune::SteadyTime now);
  // The bridge that was up failed with `failure`, seen at `now`. One that a
  // tick found to have stayed up leaves the back-off started over and the
  // next connect due at once (true); any other counts as a failed connect
  // (false).
  bool dropped(kestrune::SteadyTime now, std::string_view failure);
  // Forgets the bridge and its back-off: the next tick connects at once.
  void clear();
};

// What the new generation was last told by "provider.upgrades.pause".
struct ProviderPause {
  enum class Kind : std::uint8_t { never_sent, global, scoped };
  Kind kind = Kind::never_sent;
  // The capability names of a scoped pause, sorted.
  std::vector<std::string> capabilities;

  bool operator==(const ProviderPause&) const = default;
};

// The data of a hand-over from the old slot's generation to the new slot's,
// held while the stage is coexisting, detaching or finishing.
struct Coexistence {
  layout::Slot old_slot = layout::Slot::a;
  layout::Slot new_slot = layout::Slot::b;
  // The old generation's process, recorded at the start.
  process_identity::ProcessIdentity old_identity;
  // Relay between the two slots; absent in an exclusive or unbound
  // hand-over, and between a failed connect and the next.
  std::unique_ptr<relay::Bridge> bridge;
  // Where the bridge stands and the back-off of its connects.
  RelayLink relay;
  // Keeps the old generation's status shown while the two coexist.
  std::unique_ptr<supervisor::CoexistStatus> serving_visible;
  Handoff handoff;
  ReleaseWait release_wait;
  // `utc_timestamp` at the start.
  std::optional<std::string> coexisting_since;
  ProviderPause provider_pause;
  // When the old generation confirmed it is closing.
  std::optional<kestrune::SteadyTime> detach_finished_at;
  // "coexist.commit" has been accepted by the new generation.
  bool committed = false;
  // The old generation last reported at least one session.
  bool old_sessions_active = false;
  // The sessions the old generation held as a start froze its routing, kept
  // for the scoped provider pause until that start commits.
  std::vector<std::string> frozen_sessions;
};

// What a hand-over step needs besides the record and the Supervisor: the
// daemon's version and cloud base URL, passed on to Agent starts.
struct StartArguments {
  std::string_view host_version;
  std::string_view cloud;
};

// The only live Agent as last probed, so that a tick can skip probing it
// again while nothing changed.
struct StableSingleAgent {
  process_identity::ProcessIdentity identity;
  std::uint64_t status_revision = 0;
};

// The stage with its data. A staged release is held while preparing and
// starting and, in an exclusive or unbound hand-over, through the
// coexistence (it starts once the old generation has gone); a coexistence
// while starting (the one the start will record once its bridge is up),
// coexisting, detaching or finishing. Reading the data of a stage that does
// not hold it is a programming error.
class Handover {
 public:
  [[nodiscard]] Stage stage() const { return stage_; }
  // A coexistence is recorded: coexisting, detaching or finishing.
  [[nodiscard]] bool coexisting() const { return stage_ >= Stage::coexisting; }

  [[nodiscard]] const agent_update::PreparedAgent* prepared() const { return prepared_ ? &*prepared_ : nullptr; }
  [[nodiscard]] Coexistence& coexistence();
  [[nodiscard]] const Coexistence& coexistence() const;
  [[nodiscard]] const std::optional<kestrune::SteadyTime>& promotion_retry_at() const { return promotion_retry_at_; }
  [[nodiscard]] std::uint64_t promotion_attempts() const { return promotion_attempts_; }
  // In the current start attempt the new generation passed its self-check.
  [[nodiscard]] bool new_generation_checked() const { return new_generation_checked_; }
  void mark_new_generation_checked() { new_generation_checked_ = true; }
  // The only live Agent as last probed, while nothing changed since.
  [[nodiscard]] const std::optional<StableSingleAgent>& stable_single_agent() const { return stable_single_agent_; }
  void remember_single_agent(StableSingleAgent agent) { stable_single_agent_ = std::move(agent); }
  void forget_single_agent() { stable_single_agent_.reset(); }

  // ---- transitions; see the table at the top of this file ----
  void prepare(agent_update::PreparedAgent staged);
  [[nodiscard]] agent_update::PreparedAgent take_prepared();
  void drop_prepared();
  // A start attempt ended without a retry to wait for: the promotion
  // back-off and the self-check of the attempt are forgotten.
  void settle_start();
  // A failed start: schedules a retry at `at` + the back-off and holds the
  // release again, or, with the attempts used up, gives it back.
  std::optional<agent_update::PreparedAgent> retry_promotion(agent_update::PreparedAgent staged,
                                                             kestrune::SteadyTime at);
  // `successor` is the staged release that starts once the old generation
  // has gone (an exclusive or unbound hand-over, or one rebuilt while a
  // release was staged).
  void start_coexisting(Coexistence coexistence, std::optional<agent_update::PreparedAgent> successor);
  void start_finishing(Coexistence coexistence, agent_update::PreparedAgent successor, kestrune::SteadyTime now);
  // A seamless start waits for its bridge: `coexistence` (with the bridge
  // connecting, or up with the routing roles set) and the staged release
  // are held meanwhile; the promotion back-off of the attempt stays.
  void begin_starting(Coexistence coexistence, agent_update::PreparedAgent staged);
  // The waiting start goes on: its staged release and coexistence handed
  // back to the start attempt.
  [[nodiscard]] std::pair<agent_update::PreparedAgent, Coexistence> take_start();
  void detach_begun(kestrune::SteadyTime now);
  void detach_failed(kestrune::SteadyTime now, std::string text);
  void detach_cancelled();
  void finish_sent(FinishStep step);
  void detach_finished(kestrune::SteadyTime now);
  void restart_handoff();
  void finished();
  void reset();

 private:
  void require(std::initializer_list<Stage> from, std::string_view transition) const;
  void clear_promotion();

  Stage stage_ = Stage::idle;
  std::optional<agent_update::PreparedAgent> prepared_;
  std::optional<Coexistence> coexistence_;
  // Failed starts counted while a promotion retry is scheduled.
  std::uint64_t promotion_attempts_ = 0;
  // No new start of a hand-over before this time.
  std::optional<kestrune::SteadyTime> promotion_retry_at_;
  bool new_generation_checked_ = false;
  std::optional<StableSingleAgent> stable_single_agent_;
};

}  // namespace upgrade
