// The live Agent generations of a data root, read from their records while
// no daemon serves it: what a Service update carries across the bundle swap.
#pragma once

#include <filesystem>
#include <vector>

#include "base/result.hpp"
#include "process/process_identity.hpp"

namespace supervisor {

// Re-adopts the running Agents of the data root with a Supervisor of its
// own (the caller holds service.lock) and returns each live slot's verified
// identity, in slot order; the first failure otherwise. Stops nothing.
kestrune::Result<std::vector<process_identity::ProcessIdentity>> live_agent_identities(
    const std::filesystem::path& data_root);

}  // namespace supervisor
