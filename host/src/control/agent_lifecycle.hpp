// The requests that start, quit and hand over the Agent generations, and
// the Agent start of the daemon's start-up thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "control/state.hpp"

namespace control {

// Brings the serving slot's Agent up (`upgrade::start_serving_agent`), under
// the installation lock.
kestrune::Status ensure_agent_started(HostdState& state);
// The same, for a caller that already holds the installation lock.
kestrune::Status ensure_agent_started_locked(HostdState& state);
// "start": clears a stop and starts the Agent again.
Outcome start_command(HostdState& state, const std::atomic<bool>& reloading);
// "quit": stops both Agent generations (from their records at once when the
// host lock is busy) so that the daemon can exit.
Outcome quit_command(HostdState& state);
// Tries `lock` every 25 ms until the deadline.
std::expected<kestrune::Guarded<>::Guard, std::string> lock_for_detach(kestrune::Guarded<>& lock,
                                                                       std::chrono::steady_clock::time_point deadline);
// "service.detach": the identities of the live Agents, which keep running
// for the daemon a Service update starts next.
Outcome detach_command(HostdState& state, std::chrono::steady_clock::time_point deadline);
// Undoes a detach whose reply could not be delivered.
void rollback_detach(HostdState& state);
// "service.resume": ends the hold of the shell update helper that started
// this daemon.
Outcome resume_command(HostdState& state);

}  // namespace control
