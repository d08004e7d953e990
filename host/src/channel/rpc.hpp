// The daemon's JSON-RPC 2.0 channel to one Agent process over the Agent's
// control socket: framing, request ids, waiting for replies, notifications
// and the failure that ends a connection for good.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"
#include "platform/events.hpp"
#include "process/process_identity.hpp"

namespace rpc {

// A line from the Agent, newline included, may be at most this long.
inline constexpr std::size_t max_frame_bytes = 1'048'576;
// The queue holds at most this many untaken notifications; one more fails
// the connection.
inline constexpr std::size_t max_queued_notifications = 256;

// The failure joined to a start-up failure when the Agent it launched could
// not be stopped either.
inline constexpr std::string_view text_stop_launched = "failed to stop launched Agent";
// An Agent whose process could not be identified.
inline constexpr std::string_view text_missing_identity = "missing Agent process identity";

// An error object returned by the Agent, relayed unchanged to control clients.
struct RpcFailure {
  std::int64_t code = 0;
  std::string message;
  std::optional<kestrune::json::Value> data;

  // "{message} (code {code})".
  [[nodiscard]] std::string text() const;
  // {"code","message"} and "data" only when present.
  [[nodiscard]] kestrune::json::Value to_json() const;
  // Reads an object {code, message, data?} or an array [code, message, data?];
  // JSON null data counts as absent. The text names the member at fault.
  static kestrune::Result<RpcFailure> from_json(const kestrune::json::Value& value);

  bool operator==(const RpcFailure&) const = default;
};

// The failure of one call.
class ChannelError {
 public:
  struct TimedOut {
    bool operator==(const TimedOut&) const = default;
  };
  using Kind = std::variant<RpcFailure, std::string, TimedOut>;

  static ChannelError rpc(RpcFailure failure) { return ChannelError(Kind(std::move(failure))); }
  static ChannelError failed(std::string text) { return ChannelError(Kind(std::move(text))); }
  static ChannelError timed_out() { return ChannelError(Kind(TimedOut{})); }

  [[nodiscard]] bool is_rpc() const { return std::holds_alternative<RpcFailure>(kind_); }
  [[nodiscard]] bool is_failed() const { return std::holds_alternative<std::string>(kind_); }
  [[nodiscard]] bool is_timed_out() const { return std::holds_alternative<TimedOut>(kind_); }
  // The Agent's error; only valid when is_rpc().
  [[nodiscard]] const RpcFailure& rpc_failure() const { return std::get<RpcFailure>(kind_); }
  [[nodiscard]] const Kind& kind() const { return kind_; }
  // The RpcFailure text, the failure text, or "Agent request timed out".
  [[nodiscard]] std::string text() const;

  bool operator==(const ChannelError&) const = default;

 private:
  explicit ChannelError(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

// A call's outcome: the reply's result or the reason it has none.
using CallResult = std::expected<kestrune::json::Value, ChannelError>;

// A request's parameters as they go on the wire: an object's members in the
// order they were added (a Value converts, its members sorted).
using Params = nlohmann::ordered_json;

// The shared state of one open connection. A reader thread per connection
// reads every line the Agent writes; any number of threads may call at once.
class Connection {
 public:
  struct Private;
  explicit Connection(std::shared_ptr<Private> state);

  // One request and its reply. Returns "Agent request cancelled" when the
  // token is stopped before or while waiting, TimedOut when no reply comes
  // in time. A failed write fails the connection, but the calls already
  // waiting still get the replies the Agent sent before its end went away.
  CallResult call(std::string_view method, const Params& params, std::chrono::milliseconds timeout,
                  const kestrune::StopToken* cancel = nullptr) const;
  // Marks the connection failed (the first text wins), shuts the socket down
  // and fails every waiting call with the first text.
  void fail(const std::string& text) const;
  // Removes and returns the queued notifications, oldest first.
  [[nodiscard]] std::vector<kestrune::json::Value> take_notifications() const;
  // Number of status-relevant notifications received so far.
  [[nodiscard]] std::uint64_t status_changes() const;
  // True once the connection has failed.
  [[nodiscard]] bool failed() const;
  // The failure text, once failed.
  [[nodiscard]] std::optional<std::string> failure() const;

 private:
  std::shared_ptr<Private> state_;
};

// The handle the status probes use.
class StatusConnection {
 public:
  explicit StatusConnection(Connection connection) : connection_(std::move(connection)) {}
  // "status.get"; the time-out is capped at 15 s. Failure: "failed to read
  // Agent status: {error}".
  [[nodiscard]] kestrune::Result<kestrune::json::Value> read_with_activity(bool with_activity,
                                                                          std::chrono::milliseconds timeout,
                                                                          const kestrune::StopToken* cancel = nullptr) const;
  [[nodiscard]] const Connection& connection() const { return connection_; }

 private:
  Connection connection_;
};

// The handle that relays management requests.
class ManagementConnection {
 public:
  explicit ManagementConnection(Connection connection) : connection_(std::move(connection)) {}
  // 230 s for "capability.upgrade.start", else 15 s; no cancel flag.
  [[nodiscard]] CallResult call(std::string_view method, const kestrune::json::Value& params) const;

 private:
  Connection connection_;
};

// One open connection to one Agent, optionally bound to the Agent's process.
// Dropping it fails the connection with "Service control connection closed"
// for every handle and joins its reader thread; it never signals the Agent
// process.
class Channel {
 public:
  // Connects to the socket and starts the reader thread.
  static kestrune::Result<Channel> connect(const std::filesystem::path& socket_path);
  // Connects and binds the given process identity.
  static kestrune::Result<Channel> connect_owned(const std::filesystem::path& socket_path,
                                                 process_identity::ProcessIdentity identity);
  // Starts an Agent in the slot named by its "--managed-socket-slot"
  // argument, in a session of its own with null standard streams, records
  // its launch, and connects once its socket answers. The process is stopped
  // again when the start is cancelled or its socket never comes.
  static kestrune::Result<Channel> spawn_cancellable_with_cloud_override(
      const std::filesystem::path& agent_executable, const std::vector<std::string>& arguments,
      const std::filesystem::path& data_root, const kestrune::StopToken* cancel,
      const std::optional<std::string>& cloud_override);

  Channel(Channel&& other) noexcept
      : identity_(std::move(other.identity_)),
        exit_(std::move(other.exit_)),
        connection_(std::exchange(other.connection_, std::nullopt)),
        reader_(std::move(other.reader_)),
        spawned_(other.spawned_) {}
  Channel& operator=(Channel&& other) noexcept;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel();

  [[nodiscard]] const Connection& connection() const { return *connection_; }
  [[nodiscard]] StatusConnection status_connection() const { return StatusConnection(*connection_); }
  [[nodiscard]] ManagementConnection management_connection() const { return ManagementConnection(*connection_); }
  // Removes and returns the queued notifications, oldest first.
  [[nodiscard]] std::vector<kestrune::json::Value> take_notifications() const;
  // True only for a channel whose Agent this daemon started.
  [[nodiscard]] bool spawned() const { return spawned_; }
  // The Agent process at the other end, when known.
  [[nodiscard]] const std::optional<process_identity::ProcessIdentity>& identity() const { return identity_; }

  // Checks the identity an "initialize" result reports against the expected
  // executable and the live process, and binds or confirms it.
  kestrune::Status verify_identity(const kestrune::json::Value& handshake, const std::filesystem::path& expected_executable);
  // True once the bound process has exited.
  [[nodiscard]] kestrune::Result<bool> try_wait() const;
  // Waits up to `timeout`, checking every `interval`: true once exited.
  [[nodiscard]] kestrune::Result<bool> wait_timeout_interval(std::chrono::milliseconds timeout,
                                                             std::chrono::milliseconds interval) const;
  // SIGKILL to the bound process, only while it is that very process.
  [[nodiscard]] kestrune::Status kill() const;

 private:
  Channel(Connection connection, kestrune::OwnedThread reader)
      : connection_(std::move(connection)), reader_(std::move(reader)) {}
  void close();
  // Binds `identity`, watching its exit once the watch is known to hold
  // that very process.
  void bind_identity(process_identity::ProcessIdentity identity);

  std::optional<process_identity::ProcessIdentity> identity_;
  // The bound process's exit, watched from a moment at which it was seen to
  // be that process: while it has not fired, the process lives and is still
  // the same, which `try_wait` then knows without running `ps` (the upgrade
  // coordinator asks every 250 ms).
  std::optional<platform::ProcessExit> exit_;
  std::optional<Connection> connection_;
  // Reads the connection until it fails; failing it wakes the reader.
  kestrune::OwnedThread reader_;
  bool spawned_ = false;
};

}  // namespace rpc
