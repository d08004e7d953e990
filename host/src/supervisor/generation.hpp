// One Agent process in one slot as the daemon sees it: the slot's paths, the
// JSON-RPC channel to the process and the record of its "initialize"
// handshake. Only the Supervisor builds and changes generations, under the
// host lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/rpc.hpp"
#include "process/process_identity.hpp"
#include "supervisor/paths.hpp"

namespace supervisor {

// How an Agent is asked to stop: keep its sessions for a successor, clean
// them up, or end at once.
enum class StopMode : std::uint8_t { preserve, cleanup, force };

// "preserve", "cleanup" or "force": the `mode` of "service.stop".
std::string_view stop_mode_text(StopMode mode);

// The handshake waits of a start and of a re-adoption after a restart.
inline constexpr std::chrono::milliseconds start_handshake_timeout{20'000};
inline constexpr std::chrono::milliseconds recover_handshake_timeout{750};

class Generation {
 public:
  // Slot "a", nothing known, no channel, a fresh cancel flag, not a standby.
  explicit Generation(Paths paths);
  Generation(Generation&&) noexcept = default;
  Generation& operator=(Generation&&) noexcept = default;

  // True while the channel's process has not been seen to exit; a process
  // seen gone drops the channel and leaves the reason as the exit text.
  bool is_running();
  // `<data root>/run/agent-<slot>.control.sock`.
  [[nodiscard]] std::filesystem::path socket_path() const;
  // The first living process the slot's records name, checked against the
  // slot's executable; none when no record names a living process.
  [[nodiscard]] kestrune::Result<std::optional<process_identity::ProcessIdentity>> recorded_identity() const;

  // Runs or re-adopts the slot's Agent and makes the handshake (20 s). A
  // recorded live Agent is waited for, never started a second time.
  kestrune::Status start(std::string_view host_version, std::string_view default_cloud_base_url);
  // Re-adopts a running Agent after a daemon restart (handshake 0.75 s).
  kestrune::Status recover(std::string_view host_version);
  // Makes the "initialize" handshake on the channel and keeps the channel
  // when it succeeds. A process this daemon started is stopped when it fails.
  kestrune::Status adopt_with_timeout(rpc::Channel channel, std::string_view host_version,
                                      std::chrono::milliseconds timeout);
  // Stops the process in the mode. A note about how the stop went is
  // returned as an error even when the process has ended.
  kestrune::Status stop(StopMode mode);

  // The Agent's command line after the program.
  [[nodiscard]] std::vector<std::string> command_line(const std::filesystem::path& database) const;

  Paths paths;
  layout::Slot slot = layout::Slot::a;
  // `instance_id` of the last successful handshake; cleared by a stop.
  std::optional<std::string> instance_id;
  // Why the generation is not running; cleared at every start.
  std::optional<std::string> exit_text;
  // The identity recovery found in the slot's records.
  std::optional<process_identity::ProcessIdentity> recorded;
  std::optional<rpc::Channel> channel;
  // The host's audit session id, sent in "initialize".
  std::optional<std::int32_t> audit_session_id;
  // The whole "initialize" result; its `role` follows "role.set".
  std::optional<kestrune::json::Value> record;
  // The Supervisor's cancel flag: cuts starts, waits and handshakes short.
  std::shared_ptr<kestrune::RenewableStop> cancel;
  // Started with "--standby".
  bool standby = false;
};

// The four lines of a new `agent.toml`. Both values are written as TOML basic
// strings, so a quote, backslash or control character cannot end the string
// or add a line.
std::string agent_config_text(std::string_view cloud_base_url, const std::filesystem::path& data_root);

}  // namespace supervisor
