// The host daemon's control server: its shared state, the requests on
// hostd.sock and the daemon's life from start-up to shutdown.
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

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "control_status.hpp"
#include "diagnostics/monitor.hpp"
#include "process_identity.hpp"
#include "remote.hpp"
#include "service_update.hpp"
#include "supervisor.hpp"
#include "traffic_rate.hpp"
#include "upgrade_status.hpp"

namespace control {

// A request line on hostd.sock, newline included, may be at most this long;
// the largest real request (a diagnostic report) is far below it.
inline constexpr std::size_t max_request_bytes = 1'048'576;

// What `main` resolves and hands to `serve`.
struct DaemonConfig {
  std::filesystem::path data_root;
  std::filesystem::path agent_executable;
  std::string cloud_base_url;
  std::optional<std::filesystem::path> app_bundle;
  std::string host_version;
  std::string update_base;
};

// Whether the daemon serves, has handed its Agents to a Service update, or
// is quitting.
enum class ExitState : std::uint8_t { serving = 0, detached = 1, quitting = 2 };

// The state shared by the main thread, the connection threads and the
// daemon's background threads. Lock order, for a thread that holds several:
// exit lock, intent lock, installation lock, host lock. The startup error
// lock and the upgrade owner lock are taken with no other lock of this state
// held after them.
struct HostdState {
  explicit HostdState(const DaemonConfig& config, std::optional<std::string> settings_error);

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
  const std::shared_ptr<std::atomic<bool>> cancel;
  std::atomic<bool> stopping{false};
  std::atomic<bool> agent_update_requested{false};
  std::atomic<bool> agent_started{false};
  std::atomic<bool> device_bound{false};
  std::atomic<ExitState> exit_state{ExitState::serving};
  std::atomic<bool> detach_handoff{false};
  std::atomic<bool> upgrade_reset{false};
};

// The outcome of one request: a result, a failure text or a relayed Agent
// error.
using Outcome = remote::ControlResult;

// Brings the serving slot's Agent up, under the installation lock.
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

// Logs a warning and records a diagnostic fault when the daemon runs in a
// security session it should not run in (not the graphical session, or with
// remote-login markers).
void audit_host_security_session(diagnostics::Monitor& monitor);

// Serves control connections until a "quit" or "service.detach" reply has
// been delivered, then shuts down. Returns only when the daemon stops.
kestrune::Status serve(DaemonConfig config);

// Reads and answers requests on one accepted connection until it ends.
void handle_connection(kestrune::UniqueFd connection, std::shared_ptr<HostdState> state,
                       std::shared_ptr<std::atomic<bool>> reloading);

// Writes one reply line: keys sorted, no blanks.
kestrune::Status write_response(const kestrune::UniqueFd& writer, const kestrune::json::Value& id,
                                const Outcome& outcome);

// Runs a method of the daemon's own table; "unknown control method" for a
// name it does not know.
Outcome dispatch_local(HostdState& state, std::string_view method, const kestrune::json::Value& params);

namespace management {
// True for the management methods that are relayed to the serving Agent.
bool is_forwarded(std::string_view method);
// Relays a management method to the serving Agent.
Outcome dispatch(HostdState& state, std::string_view method, const kestrune::json::Value& params);
}  // namespace management

}  // namespace control
