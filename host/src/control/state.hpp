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
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/service_update_record.hpp"
#include "process/process_identity.hpp"
#include "supervisor/supervisor.hpp"
#include "supervisor/traffic_rate.hpp"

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
// daemon's background threads. Lock order, for a thread that holds several:
// exit lock, intent lock, installation lock, host lock. The startup error
// lock and the upgrade owner lock are taken with no other lock of this state
// held after them.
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
  // The default Agent executable and the data root's Agent files; a spare
  // copy for the substitute Supervisor of "quit".
  const ::supervisor::Paths paths;
  // Where the status caches and the traffic rates read the time.
  const kestrune::SteadyClock clock;

  // Serializes "service.detach", "service.resume" and "quit"; held until the
  // request's reply is written.
  kestrune::Guarded<> exit_lock;
  // Changes the stopping flag, the exit state, the cancel flag and the detach
  // hand-off flag together.
  kestrune::Guarded<> intent_lock;
  // Serializes capability installs, binding, Agent starts, the detach for a
  // Service update and the forced Agent upgrade.
  kestrune::Guarded<> installation_lock;
  // The last failure to start the Agent.
  kestrune::Guarded<std::optional<std::string>> startup_error;
  // The shell update helper that started this daemon, while it is around.
  kestrune::Guarded<std::optional<process_identity::ProcessIdentity>> upgrade_owner;
  // The host lock: the Agent generations. Held for whole Agent operations,
  // handshakes and Agent waits included; other threads cut those short only
  // through `cancel`.
  kestrune::Guarded<::supervisor::Supervisor> supervisor;
  // The Supervisor's status counters and sources, readable without the host
  // lock.
  const std::shared_ptr<::supervisor::StatusRevision> status_revision;

  // Full documents ("status", "diagnostics.preview") and light ones
  // ("status" without activity, "status.tray").
  status_cache::StatusCache status_cache;
  status_cache::StatusCache tray_cache;
  // Traffic figures between status documents.
  kestrune::Guarded<traffic_rate::TrafficRateTracker> traffic;
  // The "upgrade status lock": the Agent upgrade state.
  kestrune::Guarded<upgrade_status::AgentUpgradeSnapshot> upgrade_status;
  // The Service update state.
  kestrune::Guarded<service_update::ServiceUpdateSnapshot> service_update;
  // Faults recorded for diagnostic reports and beacons; in memory only.
  diagnostics::Monitor monitor;
  // The Supervisor's cancel flag: interrupts Agent starts and waits.
  const std::shared_ptr<kestrune::RenewableStop> cancel;
  std::atomic<bool> stopping{false};
  // The flags below hand events to the Agent upgrade coordinator (not built
  // in yet), which takes each (exchange with false) on its next tick.
  // "agent.update" asks for a release check now.
  std::atomic<bool> agent_update_requested{false};
  // An Agent start succeeded: the coordinator may restart it should it die.
  std::atomic<bool> agent_started{false};
  // A "bind" succeeded: the coordinator resumes upgrades that waited for
  // the device's authorization.
  std::atomic<bool> device_bound{false};
  std::atomic<ExitState> exit_state{ExitState::serving};
  std::atomic<bool> detach_handoff{false};
  // A forced Agent upgrade stopped the Agents: the coordinator starts its
  // upgrade record afresh.
  std::atomic<bool> upgrade_reset{false};
  // The relays of "gui.launch" that start a new desktop application once the
  // old one has gone; each ends by itself within its waits, and shutdown
  // joins whatever still runs.
  kestrune::ThreadGroup gui_relays;

  // The update base in force: `update_base` of service.toml, read afresh so
  // that a change takes effect without a restart, else the one resolved at
  // start; or the settings' load failure.
  [[nodiscard]] kestrune::Result<std::string> current_update_base() const;

  // What the status caches read of this state.
  status_cache::Inputs status_inputs() { return {supervisor, *status_revision, exit_state}; }
};

// The outcome of one request: a result, a failure text or a relayed Agent
// error.
using Outcome = remote::ControlResult;

}  // namespace control
