// The clients of the host daemon's control socket hostd.sock and of another
// running copy of the desktop application.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/unix_socket.hpp"
#include "channel/rpc.hpp"

namespace remote {

// The failure of one control request: the daemon's text, or an error the
// Agent returned and the daemon relayed.
class ControlFailure {
 public:
  static ControlFailure message(std::string text) { return ControlFailure(Kind(std::move(text))); }
  static ControlFailure rpc(rpc::RpcFailure failure) { return ControlFailure(Kind(std::move(failure))); }
  // An Agent error stays one; a failure text becomes a message; a time-out
  // becomes "Agent request timed out".
  static ControlFailure from_channel_error(const rpc::ChannelError& error);
  // Reads a reply's `error` member: a string, or an RpcFailure.
  static kestrune::Result<ControlFailure> from_json(const kestrune::json::Value& error);

  [[nodiscard]] bool is_rpc() const { return std::holds_alternative<rpc::RpcFailure>(kind_); }
  // Only valid when is_rpc().
  [[nodiscard]] const rpc::RpcFailure& rpc_failure() const { return std::get<rpc::RpcFailure>(kind_); }
  // The text, or "{message} (code {code})".
  [[nodiscard]] std::string text() const;
  // The `error` member of a control reply: a string or {code, message, data?}.
  [[nodiscard]] kestrune::json::Value to_json() const;

  bool operator==(const ControlFailure&) const = default;

 private:
  using Kind = std::variant<std::string, rpc::RpcFailure>;
  explicit ControlFailure(Kind kind) : kind_(std::move(kind)) {}
  Kind kind_;
};

using ControlResult = std::expected<kestrune::json::Value, ControlFailure>;

// One connection to the daemon, proven by "ping" to be the daemon. Owned by
// one caller at a time; requests go one at a time, each with its own
// time-out.
class HostClient {
 public:
  // Connects to <data root>/hostd.sock, pings with the connect time-out and
  // then uses the call time-out for ordinary requests.
  static kestrune::Result<HostClient> connect_with_timeouts(const std::filesystem::path& data_root,
                                                            std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds call_timeout);

  // One request with the time-out its method needs.
  ControlResult call_control(std::string_view method, const kestrune::json::Value& params);
  // The same with the failure as its text.
  kestrune::Result<kestrune::json::Value> call(std::string_view method, const kestrune::json::Value& params);
  // One request under a temporary time-out; the call time-out is restored
  // afterwards, and a failed restore breaks the client for good.
  ControlResult call_long(std::string_view method, const kestrune::json::Value& params,
                          std::chrono::milliseconds timeout);
  // Writes one request and reads its reply under the current time-outs.
  ControlResult exchange(std::string_view method, const kestrune::json::Value& params);
  // Sets the read and write time-outs of the connection.
  kestrune::Status set_timeout(std::chrono::milliseconds timeout);

 private:
  HostClient(kestrune::unix_socket::Fd reader, kestrune::unix_socket::Fd writer,
             std::chrono::milliseconds call_timeout);

  std::optional<std::string> broken_;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds long_timeout_;
  kestrune::unix_socket::Fd reader_fd_;
  kestrune::unix_socket::LineReader reader_;
  std::uint64_t next_id_ = 0;
  kestrune::unix_socket::Fd writer_;
};

// Asks the desktop application already running on the data root to show
// its window; succeeds once it acknowledged.
kestrune::Status show_existing_window(const std::filesystem::path& data_root);

}  // namespace remote
