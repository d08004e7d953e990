/*
 * Holds the state of a hand-over and permits only certain moves between its stages; it makes no
 * calls to Agents itself. The usual path runs from idle through preparing or starting to
 * coexisting, detaching and finishing, then back to idle. Each move checks the stage it may start
 * from and panics otherwise, which is what lets the moves use the prepared release and the
 * coexistence without testing them. Relay, release wait and detach hand-off each keep their own
 * failure count and next time, fed from one back-off table, and the caller passes in the current
 * time.
 */
#include "upgrade/handover_stage.hpp"

#include <algorithm>
#include <limits>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace upgrade {
namespace {

using namespace std::chrono_literals;
using kestrune::SteadyTime;
using upgrade_status::Phase;

// One table, read in two halves: the release wait's six steps, then the
// detach hand-off's.
constexpr std::array<std::chrono::seconds, 12> backoff_table{1s, 2s, 4s, 8s, 15s, 30s, 2s, 4s, 8s, 15s, 30s, 60s};
constexpr std::size_t backoff_half = 6;

constexpr std::string_view text_short_lived_bridge = "relay bridge failed right after it came up";

// Maps a count starting at 1 to a place within one half of the table. 0 is treated as 1, and
// counts above 6 stay on the last entry: 3 gives 2, and 9 gives 5.
std::size_t backoff_index(std::uint64_t n) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, backoff_half) - 1);
}

// Stops at the maximum, because wrapping to 0 would throw the back-off to its shortest wait and
// restart the retry count.
template <class T>
T saturating_increment(T value) {
  return value == std::numeric_limits<T>::max() ? value : static_cast<T>(value + 1);
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::idle: return "idle";
    case Stage::preparing: return "preparing";
    case Stage::starting: return "starting";
    case Stage::coexisting: return "coexisting";
    case Stage::detaching: return "detaching";
    case Stage::finishing: return "finishing";
  }
  return "unknown";
}

}  // namespace

// Preparing and starting are reported as one phase, so the status does not show when a start is
// under way.
Phase phase_of(Stage stage) {
  switch (stage) {
    case Stage::idle: return Phase::idle;
    case Stage::preparing:
    case Stage::starting: return Phase::preparing;
    case Stage::coexisting: return Phase::coexisting;
    case Stage::detaching: return Phase::detaching;
    case Stage::finishing: return Phase::finishing;
  }
  return Phase::idle;
}

std::chrono::seconds release_wait_backoff(std::uint64_t n) { return backoff_table[backoff_index(n)]; }

// Reads the second half: the first failure waits 2 s (entry 6), the third 8 s (entry 8), the sixth
// and later 60 s.
std::chrono::seconds handoff_backoff(std::uint64_t n) { return backoff_table[backoff_half + backoff_index(n)]; }

std::chrono::seconds bridge_backoff(std::uint64_t n) { return backoff_table[backoff_half + backoff_index(n)]; }

std::string short_lived_bridge_error(std::string_view failure) {
  return kestrune::failure(text_short_lived_bridge, failure);
}

void RelayLink::failed(SteadyTime now, std::string text) {
  state = State::failed;
  failures = saturating_increment(failures);
  retry_at = now + bridge_backoff(failures);
  last_error = std::move(text);
  up_since.reset();
  stayed = false;
}

// The failure count is kept on purpose. Coming up proves little, and only running() clears it once
// the bridge has stayed up long enough.
void RelayLink::came_up(SteadyTime now) {
  state = State::up;
  up_since = now;
  stayed = false;
}

bool RelayLink::stayed_up(SteadyTime now) const {
  return state == State::up && up_since && now - *up_since >= bridge_stay_up;
}

// Sets `stayed`, which dropped() relies on. It has to be called while the bridge is up, since
// dropped() does not measure the time itself.
bool RelayLink::running(SteadyTime now) {
  if (!stayed_up(now)) return false;
  stayed = true;
  failures = 0;
  retry_at.reset();
  last_error.reset();
  return true;
}

// Returns true when the bridge had proved itself: the state is cleared and no back-off applies.
// Otherwise the drop counts as a failure: with 2 failures before, it becomes the third and the
// next try waits 8 s.
bool RelayLink::dropped(SteadyTime now, std::string_view failure) {
  if (!stayed) {
    failed(now, short_lived_bridge_error(failure));
    return false;
  }
  clear();
  return true;
}

void RelayLink::clear() {
  state = State::none;
  failures = 0;
  retry_at.reset();
  last_error.reset();
  up_since.reset();
  stayed = false;
}

void ReleaseWait::reset() {
  busy_polls = 0;
  next_poll_at.reset();
  changed = false;
  last_busy.reset();
}

// Returns true when the busy list differs from the last one, so the first call does too. The
// comparison is sensitive to order. The wait grows with each busy poll, whether or not the list
// changed: 1 s, 2 s, 4 s, up to 30 s.
bool ReleaseWait::record_busy(SteadyTime now, const std::vector<std::string>& busy) {
  changed = false;
  busy_polls = saturating_increment(busy_polls);
  next_poll_at = now + release_wait_backoff(busy_polls);
  if (last_busy && *last_busy == busy) return false;
  last_busy = busy;
  return true;
}

// Leaves started_at alone, so the overall time limit keeps running across retries.
void Handoff::failed(SteadyTime now, std::string text) {
  retries = saturating_increment(retries);
  retry_at = now + handoff_backoff(retries);
  last_error = std::move(text);
}

void Handoff::clear() {
  last_error.reset();
  started_at.reset();
  retry_at.reset();
  retries = 0;
  finish_step = FinishStep::none;
}

Coexistence& Handover::coexistence() {
  if (!coexistence_) kestrune::panic("hand-over: no coexistence in stage " + std::string(stage_name(stage_)));
  return *coexistence_;
}

const Coexistence& Handover::coexistence() const {
  if (!coexistence_) kestrune::panic("hand-over: no coexistence in stage " + std::string(stage_name(stage_)));
  return *coexistence_;
}

void Handover::require(std::initializer_list<Stage> from, std::string_view transition) const {
  if (std::ranges::find(from, stage_) == from.end())
    kestrune::panic("hand-over: " + std::string(transition) + " from stage " + std::string(stage_name(stage_)));
}

// promotion_attempts_ needs no reset, because retry_promotion() ignores it while no retry time is
// set.
void Handover::clear_promotion() {
  promotion_retry_at_.reset();
  new_generation_checked_ = false;
}

void Handover::prepare(agent_update::PreparedAgent staged) {
  require({Stage::idle, Stage::preparing}, "prepare");
  prepared_ = std::move(staged);
  clear_promotion();
  stage_ = Stage::preparing;
}

// Unlike drop_prepared(), this keeps the promotion retry time, so a failed promotion handed to
// retry_promotion() continues its count.
agent_update::PreparedAgent Handover::take_prepared() {
  require({Stage::preparing}, "take_prepared");
  agent_update::PreparedAgent staged = std::move(*prepared_);
  prepared_.reset();
  stage_ = Stage::idle;
  return staged;
}

void Handover::drop_prepared() {
  require({Stage::preparing}, "drop_prepared");
  prepared_.reset();
  clear_promotion();
  stage_ = Stage::idle;
}

void Handover::settle_start() {
  require({Stage::idle}, "settle_start");
  clear_promotion();
}

// Returns nullopt when the release was kept for another try, or gives it back once the waits are
// used up. The first failure waits promotion_backoff[0] and stores 1, the second waits
// promotion_backoff[1], and so on.
std::optional<agent_update::PreparedAgent> Handover::retry_promotion(agent_update::PreparedAgent staged,
                                                                     SteadyTime at) {
  require({Stage::idle}, "retry_promotion");
  const std::uint64_t attempts = promotion_retry_at_ ? promotion_attempts_ : 0;
  if (attempts >= promotion_backoff.size()) {
    promotion_retry_at_.reset();
    return staged;
  }
  prepared_ = std::move(staged);
  promotion_retry_at_ = at + promotion_backoff[static_cast<std::size_t>(attempts)];
  promotion_attempts_ = attempts + 1;
  stage_ = Stage::preparing;
  return std::nullopt;
}

void Handover::start_coexisting(Coexistence coexistence, std::optional<agent_update::PreparedAgent> successor) {
  require({Stage::idle, Stage::preparing}, "start_coexisting");
  prepared_ = std::move(successor);
  coexistence_ = std::move(coexistence);
  clear_promotion();
  stable_single_agent_.reset();
  stage_ = Stage::coexisting;
}

void Handover::start_finishing(Coexistence coexistence, agent_update::PreparedAgent successor, SteadyTime now) {
  require({Stage::idle}, "start_finishing");
  // Starts the exit wait at once; without this time exit_wait_step would never act.
  coexistence.detach_finished_at = now;
  prepared_ = std::move(successor);
  coexistence_ = std::move(coexistence);
  clear_promotion();
  stable_single_agent_.reset();
  stage_ = Stage::finishing;
}

// The promotion state is left in place, so the retry count survives a start that fails and is
// taken back by take_start().
void Handover::begin_starting(Coexistence coexistence, agent_update::PreparedAgent staged) {
  require({Stage::idle}, "begin_starting");
  prepared_ = std::move(staged);
  coexistence_ = std::move(coexistence);
  stable_single_agent_.reset();
  stage_ = Stage::starting;
}

std::pair<agent_update::PreparedAgent, Coexistence> Handover::take_start() {
  require({Stage::starting}, "take_start");
  // Both values are present because begin_starting() is the only way into this stage. Moving out
  // does not empty an optional, hence the resets below.
  std::pair<agent_update::PreparedAgent, Coexistence> held{std::move(*prepared_), std::move(*coexistence_)};
  prepared_.reset();
  coexistence_.reset();
  stage_ = Stage::idle;
  return held;
}

void Handover::detach_begun(SteadyTime now) {
  require({Stage::coexisting}, "detach_begun");
  if (!coexistence_->handoff.started_at) coexistence_->handoff.started_at = now;
  stage_ = Stage::detaching;
}

void Handover::detach_failed(SteadyTime now, std::string text) {
  // Coexisting is allowed because "detach.begin" itself can fail, before detach_begun() has
  // changed the stage.
  require({Stage::coexisting, Stage::detaching}, "detach_failed");
  coexistence_->handoff.finish_step = FinishStep::none;
  coexistence_->handoff.failed(now, std::move(text));
  stage_ = Stage::coexisting;
}

void Handover::detach_cancelled() {
  require({Stage::detaching}, "detach_cancelled");
  stage_ = Stage::coexisting;
}

void Handover::finish_sent(FinishStep step) {
  require({Stage::detaching}, "finish_sent");
  coexistence_->handoff.finish_step = step;
}

void Handover::detach_finished(SteadyTime now) {
  require({Stage::detaching}, "detach_finished");
  // Clears the finish step, retries and start time together, so none of the hand-off's limits
  // carry over into the exit wait.
  coexistence_->handoff.clear();
  coexistence_->detach_finished_at = now;
  stage_ = Stage::finishing;
}

// Starts the hand-off afresh with full retries and time, while the two generations and any staged
// successor stay recorded.
void Handover::restart_handoff() {
  require({Stage::coexisting, Stage::detaching}, "restart_handoff");
  Coexistence& c = *coexistence_;
  c.bridge.reset();
  c.relay.clear();
  c.handoff.clear();
  c.committed = false;
  stage_ = Stage::coexisting;
}

void Handover::finished() {
  // Coexisting and detaching are allowed because a forced stop at the limits can end the hand-over
  // without passing through finishing.
  require({Stage::coexisting, Stage::detaching, Stage::finishing}, "finished");
  prepared_.reset();
  coexistence_.reset();
  stage_ = Stage::idle;
}

// Has no stage check, so it can be used from any stage.
void Handover::reset() {
  prepared_.reset();
  coexistence_.reset();
  stable_single_agent_.reset();
  clear_promotion();
  stage_ = Stage::idle;
}

}  // namespace upgrade
