// The state the daemon's main thread, connection threads and background
// threads share, and the configuration `main` hands to `serve`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "channel/remote.hpp"
#include "control/exit_state.hpp"
#include "control/status_cache.hpp"
#include "diagnostics/monitor.hpp"
#include "process/process_identity.hpp"
#include "supervisor/host.hpp"
#include "supervisor/traffic_rate.hpp"
#include "update/service_update.hpp"
#include "upgrade/coordinator.hpp"
#include "upgrade/shared_upgrades.hpp"

namespace control {

// What `main` resolves and hands to `serve`.
struct DaemonConfig {
  std::filesystem::path data_root;
  std::filesystem::path agent_executable;
  std::string cloud_base_url;
  std::optional<std::filesystem::path> app_bundle;
  std::string host_version;
  std::string update_base;
};

// The state shared by the main thread, the connection threads and the
// daemon's background threads: the daemon's own intent and exit locks and
// flags, composed with the parts other layers own (the Agents, the Agent
// upgrades, the Service update).
//
// Lock order, for a thread that holds several: exit lock, intent lock, then
// the Agents' installation lock and host lock (`supervisor::Host`). The
// startup error lock and the upgrade owner lock are taken with no other lock
// of this state held after them; the upgrade status lock and the Service
// update lock are leaf locks.
struct HostdState {
  // `clock` measures the status caches' windows and the traffic rates.
  explicit HostdState(const DaemonConfig& config, std::optional<std::string> settings_error,
                      kestrune::SteadyClock clock = kestrune::steady_now);

  const std::filesystem::path data_root;
  const std::string cloud_base_url;
  const std::string host_version;
  const std::string update_base;
  const std::optional<std::filesystem::path> app_bundle;
  const std::filesystem::path agent_executable;
  // Why service.toml did not load at start, if it did not.
  const std::optional<std::string> settings_error;
  // Where the status caches and the traffic rates read the time.
  const kestrune::SteadyClock clock;

  // Serializes "service.detach", "service.resume" and "quit"; held until the
  // request's reply is written.
  kestrune::Guarded<> exit_lock;
  // Changes the stopping flag, the exit state, the Agents' cancel flag and
  // the detach hand-off flag together.
  kestrune::Guarded<> intent_lock;
  // The last failure to start the Agent.
  kestrune::Guarded<std::optional<std::string>> startup_error;
  // The shell update helper that started this daemon, while it is around.
  kestrune::Guarded<std::optional<process_identity::ProcessIdentity>> upgrade_owner;
  // The Agent generations with the host lock, the installation lock, the
  // cancel flag and the status revision.
  ::supervisor::Host host;

  // Full documents ("status", "diagnostics.preview") and light ones
  // ("status" without activity, "status.tray").
  status_cache::StatusCache status_cache;
  status_cache::StatusCache tray_cache;
  // Traffic figures between status documents.
  kestrune::Guarded<traffic_rate::TrafficRateTracker> traffic;
  // The Agent upgrade status and the coordinator's inbox.
  upgrade::SharedUpgrades upgrades;
  // The Service update state.
  service_update::SharedSnapshot service_update;
  // The remote Service update waiting for an Agent upgrade transition to
  // end; taken after the Service update lock when both are held.
  upgrade::QueuedServiceUpdateSlot queued_service_update;
  // Faults recorded for diagnostic reports and beacons; in memory only.
  diagnostics::Monitor monitor;
  std::atomic<bool> stopping{false};
  std::atomic<ExitState> exit_state{ExitState::serving};
  std::atomic<bool> detach_handoff{false};
  // The relays of "gui.launch" that start a new desktop application once the
  // old one has gone; each ends by itself within its waits, and shutdown
  // joins whatever still runs.
  kestrune::ThreadGroup gui_relays;

  // The update base in force: `update_base` of service.toml, read afresh so
  // that a change takes effect without a restart, else the one resolved at
  // start; or the settings' load failure.
  [[nodiscard]] kestrune::Result<std::string> current_update_base() const;

  // What the status caches read of this state.
  status_cache::Inputs status_inputs() { return {host.supervisor, *host.status_revision, exit_state}; }
};

// The outcome of one request: a result, a failure text or a relayed Agent
// error.
using Outcome = remote::ControlResult;

}  // namespace control
