/*
 * Creates the Supervisor first, then takes its status counters and cancel flag under the host
 * lock.
 */
#include "supervisor/host.hpp"

namespace supervisor {

Host::Host(Paths agent_paths)
    : paths(std::move(agent_paths)),
      supervisor(std::in_place, Supervisor::without_connections(paths)),
      status_revision(supervisor.lock()->status_revision()),
      cancel(supervisor.lock()->cancel_flag()) {}

}  // namespace supervisor
