/*
 * Parks a request to apply a Service update behind a running Agent transition and later decides
 * its fate. A request either fills the one queue slot or begins at once. Coordinator ticks then
 * turn a filled slot into a start, a time-out or nothing. Both paths change the snapshot the
 * caller already holds locked, and take the queue's lock second.
 */
#include "update/service_update_queue.hpp"

#include "foundation/service_log.hpp"
#include "update/service_update.hpp"

namespace service_update {
namespace {

constexpr std::string_view text_queue_timeout =
    "timed out waiting for Agent upgrade transition to finish before upgrading Service";

}  // namespace

bool waits_for_agent(upgrade_status::Phase phase) {
  using upgrade_status::Phase;
  return phase == Phase::preparing || phase == Phase::detaching || phase == Phase::finishing ||
         phase == Phase::force_applying;
}

kestrune::Result<ApplyRequest> request_apply(ServiceUpdateSnapshot& snapshot, QueuedRequestSlot& queue,
                                             upgrade_status::Phase agent_phase, kestrune::SteadyTime now) {
  auto queued = queue.lock();
  if (waits_for_agent(agent_phase)) {
    // A repeated request overwrites the slot, so the latest commit counts and its time-out starts
    // afresh.
    if (!queued.poisoned()) *queued = QueuedRequest{snapshot.commit, now};
    snapshot.phase = UpdatePhase::applying;
    snapshot.error.reset();
    return ApplyRequest::queued;
  }
  if (!queued.poisoned()) queued->reset();
  if (auto begun = snapshot.begin_apply(); !begun) return kestrune::fail(begun.error());
  return ApplyRequest::started;
}

std::optional<std::string> settle_queued(ServiceUpdateSnapshot& snapshot, QueuedRequestSlot& queue,
                                         upgrade_status::Phase agent_phase, bool can_apply, kestrune::SteadyTime now) {
  auto queued = queue.lock();
  if (queued.poisoned() || !queued->has_value()) return std::nullopt;
  if (waits_for_agent(agent_phase)) {
    // Queued at 100 s, a request still shows applying at 279 s and fails at 280 s, as 180 >= 180.
    if (now - (*queued)->queued_at >= queued_request_timeout) {
      queued->reset();
      service_log::emit(service_log::Level::warn, update_log_category, text_queue_timeout);
      snapshot.phase = UpdatePhase::failed;
      snapshot.error = std::string(text_queue_timeout);
    } else {
      snapshot.phase = UpdatePhase::applying;
    }
    return std::nullopt;
  }
  // Moved out before the reset destroys it, and ahead of the tests below, so one request is acted
  // on at most once.
  const QueuedRequest request = std::move(**queued);
  queued->reset();
  if (!snapshot.available) {
    snapshot.phase = UpdatePhase::current;
    snapshot.error.reset();
    return std::nullopt;
  }
  if (!can_apply) return std::nullopt;
  snapshot.phase = UpdatePhase::applying;
  snapshot.error.reset();
  service_log::emit(service_log::Level::info, update_log_category,
                    "starting queued remote Service shell update (requested commit " + request.commit +
                        ") now that transient Agent transition finished");
  return request.commit;
}

}  // namespace service_update
