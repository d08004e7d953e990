// A Service update asked for while an Agent upgrade transition runs: the
// one place that decides whether such a request starts at once or waits,
// and what a waiting request comes to once the transition is over or has
// run too long. Every function runs under the Service update lock, the
// snapshot being that lock's value; the queue's own lock is taken after it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/service_update_record.hpp"

namespace service_update {

// A request queued behind an Agent transition: the commit asked for and
// when, on the daemon's steady clock.
struct QueuedRequest {
  std::string commit;
  kestrune::SteadyTime queued_at;
};

// The queued request under its own lock, a leaf lock taken only under the
// Service update lock.
using QueuedRequestSlot = kestrune::Guarded<std::optional<QueuedRequest>>;

// A queued request this old fails while the transition still runs.
inline constexpr std::chrono::seconds queued_request_timeout{180};

// Whether a Service update waits for the Agent upgrade in `phase`: the
// shell update helper would detach Agents that are being replaced.
bool waits_for_agent(upgrade_status::Phase phase);

// What a request to apply came to.
enum class ApplyRequest : std::uint8_t {
  // Waiting for the Agent transition; shown as applying meanwhile.
  queued,
  // Applying now: the caller starts the shell update helper.
  started,
};

// A request to apply the installable update in `snapshot` while the Agent
// upgrade is in `agent_phase`: during a transition the request is queued
// at `now` (a queue whose lock is poisoned keeps nothing), the phase shows
// applying and the error is cleared; otherwise any queued request is dropped
// and `begin_apply` decides (its refusal is the failure).
kestrune::Result<ApplyRequest> request_apply(ServiceUpdateSnapshot& snapshot, QueuedRequestSlot& queue,
                                             upgrade_status::Phase agent_phase, kestrune::SteadyTime now);

// A queued request on a tick of the coordinator, the Agent upgrade being in
// `agent_phase`. While the transition runs, one queued `queued_request_timeout`
// ago or longer is dropped and the update fails with the time-out text; a
// younger one keeps the phase applying. Once it is over the request is
// taken: with `can_apply` and an update available it starts (the commit
// asked for is returned, the phase shows applying); with an update but no
// way to apply it is dropped; with none the phase becomes current.
std::optional<std::string> settle_queued(ServiceUpdateSnapshot& snapshot, QueuedRequestSlot& queue,
                                         upgrade_status::Phase agent_phase, bool can_apply, kestrune::SteadyTime now);

}  // namespace service_update
