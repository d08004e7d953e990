// The Agent upgrade requests of the control server that answer at once,
// beside the coordinator's own work.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"
#include "control/state.hpp"

namespace control::upgrade_worker {

// "agent.update.check": fetches the announced Agent release from the update
// base in force and compares its commit with the one the current slot's
// Agent reported ("" when none did). Changes nothing. Answers
// {"available", "current_version", "version"}, or the failure text.
kestrune::Result<kestrune::json::Value> check(HostdState& state);

}  // namespace control::upgrade_worker
