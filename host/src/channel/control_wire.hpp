// What travels on hostd.sock, for the daemon that serves it and the clients
// that call it alike: a request, a reply and the failure a reply carries,
// and the one writer and reader of each line.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/result.hpp"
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

// The outcome of one request: a result, a failure text or a relayed Agent
// error.
using ControlResult = std::expected<kestrune::json::Value, ControlFailure>;

// The id text of a request that had none, or whose line was no JSON.
inline constexpr std::string_view null_id = "null";

// One request as the daemon reads it.
struct ControlRequest {
  // The id as it goes back into the reply: a number exactly as the client
  // wrote it, anything else in the compact form.
  std::string id{null_id};
  // Empty when the member is missing or no string.
  std::string method;
  kestrune::json::Value params = kestrune::json::Value::object();

  // The request of a parsed line; `line` is the text `message` was parsed
  // from. Anything but an object counts as an object without members.
  static ControlRequest of(const kestrune::json::Value& message, std::string_view line);
};

// A client's request line, newline included.
std::string request_line(std::uint64_t id, std::string_view method, const kestrune::json::Value& params);

// The reply line for a request, newline included: keys sorted, no blanks;
// `id` is the request's id as JSON text, written as it stands.
std::string reply_line(std::string_view id, const ControlResult& outcome);

// Reads a reply line (its newline may still be there) that must answer the
// request numbered `id`: its result (null when it has none), the failure it
// carries, or the text of what is wrong with the line. Given `repeated_key`,
// a reply whose only fault is a key given twice is still read, and the
// parser's text naming the key is left there for the record reader to report.
ControlResult parse_reply_line(std::string_view line, std::uint64_t id,
                               std::optional<std::string>* repeated_key = nullptr);

}  // namespace remote
