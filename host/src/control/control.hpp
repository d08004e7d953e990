// The host daemon's life: start-up, serving until a "quit" or
// "service.detach" reply has gone out, and shutdown as an ordered list of
// stages.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "control/state.hpp"
#include "diagnostics/monitor.hpp"

namespace control {

// Logs a warning and records a diagnostic fault when the daemon runs in a
// security session it should not run in (not the graphical session, or with
// remote-login markers).
void audit_host_security_session(diagnostics::Monitor& monitor);

// Serves control connections until a "quit" or "service.detach" reply has
// been delivered, then shuts down. Returns only when the daemon stops.
kestrune::Status serve(DaemonConfig config);

// One step of shutdown. The stages run in order; a stage's failure becomes
// the daemon's outcome.
struct ShutdownStage {
  std::string_view name;
  // Left out once the daemon or an earlier stage failed, which leaves the
  // Agents and hostd.sock as they are.
  bool needs_success = false;
  // Waits however long its work takes (and is given no deadline); the
  // stages after it share one deadline that starts once it has ended.
  bool waits_to_end = false;
  std::function<kestrune::Status(std::chrono::steady_clock::time_point deadline)> run;
};

// Runs `stages` in order after serving ended with `served`; the first
// failure, of serving or of a stage. The stages that do not wait to the end
// share one deadline `join_budget` after the first of them starts.
kestrune::Status shut_down(kestrune::Status served, std::span<const ShutdownStage> stages,
                           std::chrono::milliseconds join_budget);

}  // namespace control
