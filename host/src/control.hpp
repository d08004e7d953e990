// The host daemon's control server: its shared state, the requests on
// hostd.sock and the daemon's life from start-up to shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "process_identity.hpp"
#include "remote.hpp"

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
// exit lock, intent lock, installation lock. The startup error lock and the
// upgrade owner lock are taken with no other lock of this state held after
// them.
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

  // Interrupts Agent starts and waits.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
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

// Logs a warning when the daemon runs in a security session it should not
// run in (not the graphical session, or with remote-login markers).
void audit_host_security_session();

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
