/*
 * Runs request and reply exchanges with the host daemon over its control socket, one JSON line
 * each way. A client comes into being only through a "ping" whose reply names the expected
 * product; after that each call picks a time-out by method name, sends a numbered request and
 * parses the line that comes back. The time-outs live on the socket itself, so a call that needs a
 * longer one changes them and must put them back, and a client that could not do so refuses
 * further calls. Quitting goes beyond the reply: it polls the service lock until the daemon lets
 * go. A separate one-word exchange asks a running desktop application to show its window.
 */
#include "channel/remote.hpp"

#include <limits>
#include <span>

#include "base/poll.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "process/gui_launch.hpp"
#include "process/launchd_host.hpp"

namespace remote {
namespace {

using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::json::Value;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

// Serves twice: as the starting value of long_timeout_, and directly for the methods in
// fixed_240s_methods.
constexpr std::chrono::milliseconds long_request_timeout = 240s;
constexpr std::chrono::milliseconds resume_timeout = 30s;
// Replies from the daemon are trusted to be bounded by the daemon itself.
constexpr std::size_t unbounded_reply = std::numeric_limits<std::size_t>::max();

// Requests that may take minutes: binding, Agent starts and updates,
// diagnostics upload and capability upgrades.
constexpr std::string_view verify_failed_text = "failed to verify management window identity";
constexpr std::string_view identity_mismatch_text = "management window product identity mismatch";
constexpr std::string_view restore_timeout_text = "failed to restore control channel timeout";

// These wait for long_timeout_, a member of the client, and not for the constant itself.
constexpr std::string_view long_methods[] = {"bind",   "start",         "update", "agent.update", "diagnostics.submit",
                                             "capability.upgrade.start"};
// Requests whose wait is fixed whatever the client's own time-outs.
constexpr std::string_view fixed_240s_methods[] = {"service.detach", "agent.update.force_apply"};

// Whole names are compared, so "agent.update" does not cover "agent.update.force_apply"; that one
// needs its own entry.
bool listed(std::string_view method, std::span<const std::string_view> names) {
  for (std::string_view name : names)
    if (name == method) return true;
  return false;
}

// "{what}: {error}", or "{method} timed out ({what}): {error}" for a time-out.
std::string io_failure(std::string_view method, std::string_view what, int err) {
  // A "ping" whose reply is late reads "ping timed out (failed to read control response): ...";
  // other errors leave the method name out.
  if (us::is_timeout(err))
    return std::string(method) + " timed out (" + std::string(what) + "): " + kestrune::errno_text(err);
  return kestrune::sys_failure(what, err);
}

constexpr std::string_view unparsable_status_text = "failed to parse background host status";
// Replies read as status records: a key given twice in one is the record
// reader's failure to name, not the envelope's.
constexpr std::string_view record_methods[] = {"status", "status.tray", "update.check"};
constexpr std::string_view lock_kept_text = "background host accepted stop, but still holds the instance lock";
// How long a daemon that accepted "quit" may take to let go of service.lock,
// and how often the lock is tried meanwhile.
constexpr std::chrono::milliseconds quit_lock_wait = 15s;
constexpr std::chrono::milliseconds quit_lock_step = 10ms;

// Waits for the daemon to let go of service.lock; true once it did. A lock
// kept past the wait, or a lock file that cannot be used, adds its text.
bool await_lock_release(const std::filesystem::path& data_root, std::vector<std::string>& failures) {
  // Declared outside the lambda so that the switch below sees the result of the last try. Only
  // `held` keeps the poll going: a lock file that cannot be used ends the wait at once.
  ServiceLockCheck last;
  kestrune::poll_until(std::chrono::steady_clock::now() + quit_lock_wait, quit_lock_step, [&] {
    last = check_service_lock(data_root);
    return last.state != ServiceLockCheck::State::held;
  });
  switch (last.state) {
    case ServiceLockCheck::State::free:
      return true;
    case ServiceLockCheck::State::held:
      failures.emplace_back(lock_kept_text);
      return false;
    case ServiceLockCheck::State::failed:
      failures.push_back(last.error);
      return false;
  }
  return false;
}

}  // namespace

// ---- HostClient ----

HostClient::HostClient(std::filesystem::path data_root, us::Fd reader, us::Fd writer,
                       std::chrono::milliseconds call_timeout)
    : data_root_(std::move(data_root)),
      call_timeout_(call_timeout),
      long_timeout_(long_request_timeout),
      reader_fd_(std::move(reader)),
      reader_(reader_fd_.get()),
      writer_(std::move(writer)) {}

// Keeps only the text of the failure; callers that must tell a slow daemon from an absent one use
// try_connect.
Result<HostClient> HostClient::connect_with_timeouts(const std::filesystem::path& data_root,
                                                     std::chrono::milliseconds connect_timeout,
                                                     std::chrono::milliseconds call_timeout) {
  auto client = try_connect(data_root, connect_timeout, call_timeout);
  if (!client) return fail(std::move(client.error().text));
  return std::move(*client);
}

std::expected<HostClient, ConnectFailure> HostClient::try_connect(const std::filesystem::path& data_root,
                                                                  std::chrono::milliseconds connect_timeout,
                                                                  std::chrono::milliseconds call_timeout) {
  auto failed = [](std::string text, bool unanswered = false) {
    return std::unexpected(ConnectFailure{.text = std::move(text), .unanswered = unanswered});
  };
  auto socket = us::connect(layout::hostd_socket(data_root));
  if (!socket) return failed(kestrune::sys_failure("failed to connect to background host", socket.error()));
  // Reader and writer each own a descriptor for the same connection.
  auto writer = us::duplicate(*socket);
  if (!writer) return failed(kestrune::sys_failure("failed to clone control channel", writer.error()));
  // The client is built before the daemon is proven, because the ping goes through its own call
  // path. It is handed out only at the end; each earlier return drops it.
  HostClient client(data_root, std::move(*socket), std::move(*writer), call_timeout);
  // The client already holds call_timeout as its ordinary time-out, but the socket gets
  // connect_timeout first. "ping" is in none of the method lists, so call_control leaves the
  // socket's time-outs alone and the ping runs under connect_timeout.
  if (auto set = client.set_timeout(connect_timeout); !set) return failed(set.error());
  auto pong = client.call("ping", Value::object());
  // timed_out_ was set by the exchange just made, so `unanswered` is true only when sending the
  // ping or reading its reply ran out of time, not when the daemon closed the channel or answered
  // with an error.
  if (!pong) return failed(failure("background host did not respond", pong.error()), client.timed_out_);
  // A reply without a "product" string compares unequal too and counts as a mismatch.
  if (kestrune::json::get_string(*pong, "product") != build_settings::hostd_program)
    return failed("background host product identity mismatch");
  // With equal values the socket already has the right time-out. The desktop's 2 s and 30 s
  // differ, so there it is raised here.
  if (call_timeout != connect_timeout) {
    if (auto set = client.set_timeout(call_timeout); !set) return failed(set.error());
  }
  return client;
}

Result<HostClient> HostClient::connect(const std::filesystem::path& data_root) {
  return connect_with_timeouts(data_root, desktop_connect_timeout, desktop_call_timeout);
}

kestrune::Status HostClient::set_timeout(std::chrono::milliseconds timeout) {
  if (auto set = us::set_read_timeout(reader_fd_, timeout); !set)
    return fail(kestrune::sys_failure("failed to set read timeout", set.error()));
  if (auto set = us::set_write_timeout(writer_, timeout); !set)
    return fail(kestrune::sys_failure("failed to set write timeout", set.error()));
  return {};
}

// Once broken_ is set nothing more is sent, since the socket may still carry the time-out of an
// earlier long call.
ControlResult HostClient::call_control(std::string_view method, const Value& params) {
  if (broken_)
    return std::unexpected(
        ControlFailure::message(failure("control channel cannot be reused after timeout restore failure", *broken_)));
  std::optional<std::chrono::milliseconds> timeout;
  if (listed(method, fixed_240s_methods)) timeout = long_request_timeout;
  else if (method == "service.resume") timeout = resume_timeout;
  else if (listed(method, long_methods)) timeout = long_timeout_;
  // No special time-out, or one equal to the ordinary one, needs no change to the socket. With the
  // desktop's 30 s, "service.resume" (30 s) goes straight to exchange, while "bind" (240 s) goes
  // through call_long.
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
  // The restore runs whether or not the exchange succeeded. If it fails, a reply or an error
  // reported by the daemon is still returned as it is, and the broken channel shows at the next
  // call; only a failure of the exchange itself gets the restore error joined to its text.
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
  // Cleared for each exchange, so the flag never speaks of an earlier one.
  timed_out_ = false;
  if (auto wrote = us::write_all(writer_, request_line(id, method, params)); !wrote) {
    timed_out_ = us::is_timeout(wrote.error());
    return message(io_failure(method, "failed to send control request", wrote.error()));
  }

  auto read = reader_.read_line(unbounded_reply);
  switch (read.outcome) {
    case us::LineReader::Outcome::end:
      return message("background host channel closed");
    case us::LineReader::Outcome::error:
      timed_out_ = us::is_timeout(read.err);
      return message(io_failure(method, "failed to read control response", read.err));
    // The limit is the largest size_t, so this case is handled like a complete line and left to
    // the parser.
    case us::LineReader::Outcome::too_large:
    case us::LineReader::Outcome::line:
      break;
  }
  // Cleared before parsing, or a key repeated in an earlier reply would be blamed on this one.
  // Methods outside record_methods pass no place to store it.
  repeated_key_.reset();
  return parse_reply_line(read.line, id, listed(method, record_methods) ? &repeated_key_ : nullptr);
}

// ---- the desktop application's calls ----

Result<supervisor::HostSnapshot> HostClient::status_call(std::string_view method) {
  auto reply = call(method, Value::object());
  if (!reply) return fail(reply.error());
  // The call can succeed and still have noted a repeated key, so this is checked before the
  // document is read.
  if (repeated_key_) return fail(failure(unparsable_status_text, *repeated_key_));
  auto document = supervisor::HostSnapshot::from_json(*reply);
  if (!document) return fail(failure(unparsable_status_text, document.error()));
  return document;
}

Result<supervisor::HostSnapshot> HostClient::snapshot() { return status_call("status"); }

Result<supervisor::HostSnapshot> HostClient::tray_snapshot() { return status_call("status.tray"); }

kestrune::Status HostClient::bind_with_confirmation(std::string_view token, std::optional<bool> reauthorize_confirmed) {
  Value params{{"token", token}};
  // An absent value leaves the key out, while false is sent as false; the daemon can tell the two
  // apart.
  if (reauthorize_confirmed) params["reauthorize_confirmed"] = *reauthorize_confirmed;
  auto reply = call("bind", params);
  if (!reply) return fail(reply.error());
  return {};
}

QuitOutcome HostClient::quit_outcome() {
  auto reply = call("quit", Value::object());
  // Without a reply nothing is known about the daemon, so the lock is not tried and stopped stays
  // false.
  if (!reply) return QuitOutcome{reply.error(), false};
  std::vector<std::string> failures;
  // A stop error does not end the quit. With a stop_error, stopped true and the lock let go, the
  // outcome carries both the message and stopped = true.
  if (auto stop_error = kestrune::json::get_string(*reply, "stop_error"); stop_error && !stop_error->empty())
    failures.push_back(std::move(*stop_error));
  bool stopped = false;
  // A missing "stopped" counts as not stopped.
  if (kestrune::json::get_bool(*reply, "stopped") == true) {
    stopped = await_lock_release(data_root_, failures);
    // Only after the lock is free, so the job is not unloaded while the daemon still holds it.
    if (stopped) launchd_host::unload_if_loaded(data_root_);
  }
  return outcome_of(failures, stopped);
}

Result<Value> HostClient::agent_update_force_apply(std::string_view target_commit) {
  return call("agent.update.force_apply", Value{{"confirmed", true}, {"target_commit", target_commit}});
}

Result<Value> HostClient::update_check() {
  auto reply = call("update.check", Value::object());
  // Read as a record by the caller, whose failures carry no prefix.
  if (reply && repeated_key_) return fail(*repeated_key_);
  return reply;
}

Result<Value> HostClient::gui_launch(bool background) { return call("gui.launch", Value{{"background", background}}); }

Result<Value> HostClient::gui_launch_after_exit(bool background, const process_identity::ProcessIdentity& exiting) {
  auto identity = exiting.to_json_value();
  // An identity that cannot be written as JSON fails here, before any request is sent.
  if (!identity) return fail(identity.error());
  return call("gui.launch", Value{{"after_process", std::move(*identity)}, {"background", background}});
}

QuitOutcome outcome_of(const std::vector<std::string>& failures, bool stopped) {
  // No failures gives an absent message, not an empty one.
  if (failures.empty()) return QuitOutcome{std::nullopt, stopped};
  return QuitOutcome{kestrune::join_failures(failures), stopped};
}

ServiceLockCheck check_service_lock(const std::filesystem::path& data_root) {
  auto lock = instance::InstanceLock::acquire(layout::service_lock(data_root));
  // Two levels of answer: an error means the lock file could not be used, an empty result means
  // the lock is held elsewhere.
  if (!lock) return {ServiceLockCheck::State::failed, lock.error()};
  // Taken: dropping it releases it at once.
  if (*lock) return {ServiceLockCheck::State::free, {}};
  return {ServiceLockCheck::State::held, {}};
}

// ---- the desktop application's "show" ----

kestrune::Status show_existing_window(const std::filesystem::path& data_root) {
  auto line = gui_launch::exchange_word(data_root, "show", gui_launch::show_io_timeout);
  if (!line) {
    // Only failures while connecting get the identity prefix; later ones keep their own text.
    if (line.error().connecting) return kestrune::fail(kestrune::failure(verify_failed_text, line.error().text));
    return kestrune::fail(line.error().text);
  }
  // The reply is trimmed, so surrounding white space does not matter, but the rest must equal the
  // product name exactly.
  if (kestrune::text::trim(*line) != gui_launch::gui_product) return kestrune::fail(std::string(identity_mismatch_text));
  return {};
}

}  // namespace remote
