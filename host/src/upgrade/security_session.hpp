// Moving a lone Agent that runs in a stale macOS security session (started
// before the user logged in again) into the daemon's own, once it is idle.
// The upgrade coordinator asks on every idle tick with a single live Agent.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "diagnostics/monitor.hpp"
#include "foundation/layout.hpp"
#include "supervisor/host.hpp"

namespace upgrade {

// A move that failed, or found the Agent busy, is tried again no sooner
// than this.
inline constexpr std::chrono::seconds migration_retry{5};

// What the coordinator remembers between migration attempts of an Agent in
// a stale security session.
struct MigrationMemory {
  // The Agent instance whose drift fault was recorded last.
  std::optional<std::string> recorded_instance;
  // No migration is tried before this.
  std::optional<kestrune::SteadyTime> next_attempt;
};

// Checks the Agent in `slot` against the daemon's session. A drift is logged
// and recorded in `monitor` once per Agent instance; once `memory` allows an
// attempt at `now`, the Agent is stopped and started again in the daemon's
// session if it is idle, else the attempt waits `migration_retry`. No drift
// forgets `memory`. Fails when the host is unavailable or the move failed;
// takes the host lock.
kestrune::Status migrate_drifted_security_session(supervisor::Host& host, diagnostics::Monitor& monitor,
                                                  layout::Slot slot, std::string_view host_version,
                                                  std::string_view cloud_base_url, MigrationMemory& memory,
                                                  kestrune::SteadyTime now);

}  // namespace upgrade
