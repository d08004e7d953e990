/*
 * Converts control requests, replies and failures to and from single lines of JSON. The daemon's
 * side reads a parsed line with ControlRequest::of and answers through reply_line, carrying the id
 * along as text; the client's side writes with request_line and checks the answer in
 * parse_reply_line against the number it sent. Failures travel as a plain string or an RPC failure
 * object, and ControlFailure::from_json tells them apart by JSON type.
 */
#include "channel/control_wire.hpp"

#include "base/text.hpp"

namespace remote {
namespace {

using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::json::Value;

// Inside the members of ControlFailure the name `message` means the static factory instead, which
// returns the bare failure without std::unexpected.
ControlResult message(std::string text) { return std::unexpected(ControlFailure::message(std::move(text))); }

}  // namespace

ControlFailure ControlFailure::from_channel_error(const rpc::ChannelError& error) {
  if (error.is_rpc()) return rpc(error.rpc_failure());
  return message(error.text());
}

Result<ControlFailure> ControlFailure::from_json(const Value& error) {
  if (error.is_string()) return message(error.get<std::string>());
  auto failure_value = rpc::RpcFailure::from_json(error);
  if (failure_value) return rpc(std::move(*failure_value));
  return fail("error member is neither a text nor an RPC failure (" + failure_value.error() + ")");
}

std::string ControlFailure::text() const {
  if (is_rpc()) return rpc_failure().text();
  return std::get<std::string>(kind_);
}

Value ControlFailure::to_json() const {
  if (is_rpc()) return rpc_failure().to_json();
  return Value(std::get<std::string>(kind_));
}

ControlRequest ControlRequest::of(const Value& message, std::string_view line) {
  ControlRequest r;
  if (!message.is_object()) return r;
  if (auto it = message.find("id"); it != message.end()) {
    // The number is taken from the line itself, because parsing and dumping may change its
    // spelling, as with 1.50. Without such text the dumped value serves.
    const auto written = it->is_number() ? kestrune::json::member_number_text(line, "id") : std::nullopt;
    r.id = written ? std::string(*written) : kestrune::json::dump(*it);
  }
  // A method of the wrong type leaves the name empty instead of failing, while params are taken
  // whatever their type.
  if (auto it = message.find("method"); it != message.end() && it->is_string()) r.method = it->get<std::string>();
  if (auto it = message.find("params"); it != message.end()) r.params = *it;
  return r;
}

std::string request_line(std::uint64_t id, std::string_view method, const Value& params) {
  return kestrune::json::dump(Value{{"id", id}, {"method", method}, {"params", params}}) + "\n";
}

// The id is not checked or escaped, so it must already be valid JSON. Id 7 with a null result
// gives {"id":7,"result":null}.
std::string reply_line(std::string_view id, const ControlResult& outcome) {
  // Put together by hand so that the id keeps its own text; the keys stand
  // in ascending order, "error" < "id" < "result".
  if (outcome) return R"({"id":)" + std::string(id) + R"(,"result":)" + kestrune::json::dump(*outcome) + "}\n";
  return R"({"error":)" + kestrune::json::dump(outcome.error().to_json()) + R"(,"id":)" + std::string(id) + "}\n";
}

ControlResult parse_reply_line(std::string_view line, std::uint64_t id, std::optional<std::string>* repeated_key) {
  // Comes before the trim, which requires UTF-8.
  if (!kestrune::text::is_utf8(line))
    return message(failure("failed to read control response", kestrune::text::not_utf8_text));
  const std::string_view text = kestrune::text::trim(line);
  auto reply = kestrune::json::parse_strict(text);
  // The second, lenient parse is tried only for callers that asked to hear of repeated keys. If it
  // fails too, the strict parser's error is the one returned, and `repeated_key` is left
  // untouched.
  if (!reply && repeated_key != nullptr) {
    if (auto lenient = kestrune::json::parse(text)) {
      *repeated_key = reply.error();
      reply = std::move(lenient);
    }
  }
  if (!reply) return message(failure("control response is not valid JSON", reply.error()));
  // Members are looked up only in an object; the test below checks for an object again before it
  // uses the iterator.
  const auto reply_id = reply->is_object() ? reply->find("id") : reply->end();
  // The type is checked before the conversion, so a string "7" does not match id 7. This comes
  // before the error member is read: a failure sent with id null is returned as a mismatch.
  if (!reply->is_object() || reply_id == reply->end() || !kestrune::json::is_non_negative_integer(*reply_id) ||
      reply_id->get<std::uint64_t>() != id)
    return message("control response ID mismatch");
  // An error that is null counts as absent. Any other error wins over a result in the same reply.
  if (auto error = reply->find("error"); error != reply->end() && !error->is_null()) {
    auto control_failure = ControlFailure::from_json(*error);
    if (!control_failure)
      return message(failure("invalid background host error response format", control_failure.error()));
    return std::unexpected(std::move(*control_failure));
  }
  if (auto result = reply->find("result"); result != reply->end()) return std::move(*result);
  return Value(nullptr);
}

}  // namespace remote
