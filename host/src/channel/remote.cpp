#include "channel/remote.hpp"

#include <limits>
#include <span>

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "process/gui_launch.hpp"

namespace remote {
namespace {

using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::json::Value;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds long_request_timeout = 240s;
constexpr std::chrono::milliseconds resume_timeout = 30s;
// Replies from the daemon are trusted to be bounded by the daemon itself.
constexpr std::size_t unbounded_reply = std::numeric_limits<std::size_t>::max();

// Requests that may take minutes: binding, Agent starts and updates,
// diagnostics upload and capability upgrades.
constexpr std::string_view verify_failed_text = "failed to verify management window identity";
constexpr std::string_view identity_mismatch_text = "management window product identity mismatch";
constexpr std::string_view restore_timeout_text = "failed to restore control channel timeout";

constexpr std::string_view long_methods[] = {"bind",   "start",         "update", "agent.update", "diagnostics.submit",
                                             "capability.upgrade.start"};
// Requests whose wait is fixed whatever the client's own time-outs.
constexpr std::string_view fixed_240s_methods[] = {"service.detach", "agent.update.force_apply"};

bool listed(std::string_view method, std::span<const std::string_view> names) {
  for (std::string_view name : names)
    if (name == method) return true;
  return false;
}

// "{what}: {error}", or "{method} timed out ({what}): {error}" for a time-out.
std::string io_failure(std::string_view method, std::string_view what, int err) {
  if (us::is_timeout(err))
    return std::string(method) + " timed out (" + std::string(what) + "): " + kestrune::errno_text(err);
  return kestrune::sys_failure(what, err);
}

bool is_non_negative_integer(const Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

}  // namespace

// ---- ControlFailure ----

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

// ---- HostClient ----

HostClient::HostClient(us::Fd reader, us::Fd writer, std::chrono::milliseconds call_timeout)
    : call_timeout_(call_timeout),
      long_timeout_(long_request_timeout),
      reader_fd_(std::move(reader)),
      reader_(reader_fd_.get()),
      writer_(std::move(writer)) {}

Result<HostClient> HostClient::connect_with_timeouts(const std::filesystem::path& data_root,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds call_timeout) {
  auto socket = us::connect(layout::hostd_socket(data_root));
  if (!socket) return fail(kestrune::sys_failure("failed to connect to background host", socket.error()));
  auto writer = us::duplicate(*socket);
  if (!writer) return fail(kestrune::sys_failure("failed to clone control channel", writer.error()));
  HostClient client(std::move(*socket), std::move(*writer), call_timeout);
  if (auto set = client.set_timeout(connect_timeout); !set) return fail(set.error());
  auto pong = client.call("ping", Value::object());
  if (!pong) return fail(failure("background host did not respond", pong.error()));
  if (kestrune::json::get_string(*pong, "product") != build_settings::hostd_program)
    return fail("background host product identity mismatch");
  if (call_timeout != connect_timeout) {
    if (auto set = client.set_timeout(call_timeout); !set) return fail(set.error());
  }
  return client;
}

kestrune::Status HostClient::set_timeout(std::chrono::milliseconds timeout) {
  if (auto set = us::set_read_timeout(reader_fd_, timeout); !set)
    return fail(kestrune::sys_failure("failed to set read timeout", set.error()));
  if (auto set = us::set_write_timeout(writer_, timeout); !set)
    return fail(kestrune::sys_failure("failed to set write timeout", set.error()));
  return {};
}

ControlResult HostClient::call_control(std::string_view method, const Value& params) {
  if (broken_)
    return std::unexpected(
        ControlFailure::message(failure("control channel cannot be reused after timeout restore failure", *broken_)));
  std::optional<std::chrono::milliseconds> timeout;
  if (listed(method, fixed_240s_methods)) timeout = long_request_timeout;
  else if (method == "service.resume") timeout = resume_timeout;
  else if (listed(method, long_methods)) timeout = long_timeout_;
  if (!timeout || *timeout == call_timeout_) return exchange(method, params);
  return call_long(method, params, *timeout);
}

Result<Value> HostClient::call(std::string_view method, const Value& params) {
  auto result = call_control(method, params);
  if (!result) return fail(result.error().text());
  return std::move(*result);
}

ControlResult HostClient::call_long(std::string_view method, const Value& params, std::chrono::milliseconds timeout) {
  if (auto set = set_timeout(timeout); !set) return std::unexpected(ControlFailure::message(set.error()));
  ControlResult outcome = exchange(method, params);
  if (auto restore = set_timeout(call_timeout_); !restore) {
    broken_ = restore.error();
    if (!outcome && !outcome.error().is_rpc())
      return std::unexpected(ControlFailure::message(
          kestrune::join_failures({outcome.error().text(), failure(restore_timeout_text, restore.error())})));
  }
  return outcome;
}

ControlResult HostClient::exchange(std::string_view method, const Value& params) {
  auto message = [](std::string text) { return std::unexpected(ControlFailure::message(std::move(text))); };
  const std::uint64_t id = ++next_id_;
  std::string line = kestrune::json::dump(Value{{"id", id}, {"method", method}, {"params", params}});
  line.push_back('\n');
  if (auto wrote = us::write_all(writer_, line); !wrote)
    return message(io_failure(method, "failed to send control request", wrote.error()));

  auto read = reader_.read_line(unbounded_reply);
  switch (read.outcome) {
    case us::LineReader::Outcome::end:
      return message("background host channel closed");
    case us::LineReader::Outcome::error:
      return message(io_failure(method, "failed to read control response", read.err));
    case us::LineReader::Outcome::too_large:
    case us::LineReader::Outcome::line:
      break;
  }
  if (!kestrune::text::is_utf8(read.line))
    return message(failure("failed to read control response", kestrune::text::not_utf8_text));
  auto reply = kestrune::json::parse_strict(kestrune::text::trim(read.line));
  if (!reply) return message(failure("control response is not valid JSON", reply.error()));
  const auto reply_id = reply->is_object() ? reply->find("id") : reply->end();
  if (!reply->is_object() || reply_id == reply->end() || !is_non_negative_integer(*reply_id) ||
      reply_id->get<std::uint64_t>() != id)
    return message("control response ID mismatch");
  if (auto error = reply->find("error"); error != reply->end() && !error->is_null()) {
    auto control_failure = ControlFailure::from_json(*error);
    if (!control_failure) return message(failure("invalid background host error response format", control_failure.error()));
    return std::unexpected(std::move(*control_failure));
  }
  if (auto result = reply->find("result"); result != reply->end()) return std::move(*result);
  return Value(nullptr);
}

// ---- the desktop application's "show" ----

kestrune::Status show_existing_window(const std::filesystem::path& data_root) {
  auto line = gui_launch::exchange_word(data_root, "show", gui_launch::show_io_timeout);
  if (!line) {
    if (line.error().connecting) return kestrune::fail(kestrune::failure(verify_failed_text, line.error().text));
    return kestrune::fail(line.error().text);
  }
  if (kestrune::text::trim(*line) != gui_launch::gui_product) return kestrune::fail(std::string(identity_mismatch_text));
  return {};
}

}  // namespace remote
