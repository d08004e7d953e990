// The forced Agent upgrade the user confirms when both Agent slots hold
// older generations with active sessions: both are stopped, the pending
// release is put into slot "a" and started there alone.
#pragma once

#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"
#include "control/state.hpp"
#include "foundation/agent_upgrade_record.hpp"

namespace control::upgrade_worker {

// "agent.update.force_apply" {confirmed, target_commit?}: answers
// {"applied": true, "commit", "slot": "a"}, or the failure text, which the
// stored Agent upgrade status then shows as failed.
kestrune::Result<kestrune::json::Value> force_apply(HostdState& state, const kestrune::json::Value& params);

// The forced upgrade itself towards `target`, under the installation lock.
kestrune::Status apply_confirmed(HostdState& state, const upgrade_status::PendingAgentRelease& target);

// Removes the run records and sockets of both slots' stopped Agents.
kestrune::Status clear_stopped_slots(const std::filesystem::path& data_root);

}  // namespace control::upgrade_worker
