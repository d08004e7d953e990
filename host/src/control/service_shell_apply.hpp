// Applying an application update on the daemon's own initiative: a remote
// request ("update.apply_remote"), queued while an Agent upgrade transition
// runs, and the thread that runs the shell update helper, which then
// replaces this daemon.
#pragma once

#include <filesystem>

#include "base/json.hpp"
#include "base/result.hpp"
#include "control/state.hpp"
#include "foundation/service_update_record.hpp"

namespace control::upgrade_worker {

// "update.apply_remote": moves an installable update to applying and starts
// the shell update helper, or, while an Agent upgrade transition runs,
// queues the request for the coordinator. Answers {"commit", "status"}
// ("applying" or "queued"; "applying" at once when an update is already
// under way), or "service_update_package_manager_managed" (no bundle, or
// the bundle cannot update itself), "service_update_not_available", the
// refusal of `begin_apply`, or "Service update state is unavailable".
kestrune::Result<kestrune::json::Value> request_remote_service_update(HostdState& state);

// Runs the shell update helper of `bundle` on a "service-shell-auto-apply"
// thread, for an update the Service update state already shows as applying
// (a remote or automatic update, a queued one once its transition is over).
// When the helper fails while the daemon still serves, the state becomes
// failed with its text and the Agent is told; a thread that cannot start
// fails the update the same way.
void spawn_service_shell_apply(HostdState& state, const std::filesystem::path& bundle);

// Sends the Service update state to the serving Agent
// ("service.update.status"). True when it arrived, or when the Agent does
// not know the method; false otherwise, so that the caller may send it again.
bool push_service_update_to_agent(HostdState& state, const service_update::ServiceUpdateSnapshot& snapshot);

}  // namespace control::upgrade_worker
