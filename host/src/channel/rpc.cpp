/*
 * Exchanges newline-framed JSON with an Agent over a Unix socket and can start that Agent first. A
 * call enters a one-shot sender in the pending map under its id, writes one line and waits; the
 * reader thread parses incoming lines and either completes the matching sender or queues a
 * notification. Copies of a connection handle share one state object, so a failure recorded by the
 * reader, a writer or the owning channel reaches them all. That failure is final: its text is
 * stored before the pending map is emptied, and new calls check it under the map's lock. The
 * channel ties the connection to its reader thread and, once known, to the Agent's process
 * identity.
 */
#include "channel/rpc.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stdexcept>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/guarded.hpp"
#include "base/one_shot.hpp"
#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "foundation/layout.hpp"
#include "platform/unix_socket.hpp"
#include "process/child_reaper.hpp"
#include "process/owned_command.hpp"

namespace rpc {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::errno_text;
using kestrune::json::Value;
namespace us = kestrune::unix_socket;

using namespace std::chrono_literals;

// A cancellable call must not block in a write for longer than this.
constexpr std::chrono::milliseconds cancellable_write_timeout_cap = 15s;
// An upper bound, not a default: a caller asking for 60 s gets 15 s, one asking for 2 s keeps 2 s.
constexpr std::chrono::milliseconds status_timeout_cap = 15s;
constexpr std::chrono::milliseconds management_timeout = 15s;
constexpr std::chrono::milliseconds capability_upgrade_timeout = 230s;
// The JSON-RPC code for an internal error, used when the Agent's error object carries no code that
// fits a signed 64-bit integer.
constexpr std::int64_t internal_error_code = -32603;
constexpr std::chrono::milliseconds reader_join_timeout = 5s;
constexpr std::string_view reader_thread_name = "agent-reader";

constexpr std::string_view text_cancelled = "Agent request cancelled";
constexpr std::string_view text_timed_out = "Agent request timed out";
// Reported when a reply's sender goes away without having sent anything.
constexpr std::string_view text_slot_closed = "channel is empty and sending half is closed";
// Used when this side closes the channel; text_closed is its counterpart for an end of stream seen
// by the reader.
constexpr std::string_view text_dropped = "Service control connection closed";
constexpr std::string_view text_closed = "Agent control connection closed";
constexpr std::string_view text_too_large = "Agent control frame too large";
constexpr std::string_view text_version = "Agent JSON-RPC version mismatch";
constexpr std::string_view text_bad_id = "invalid Agent response ID";
constexpr std::string_view text_queue_full = "Agent notification queue full; management state resync required";
constexpr std::string_view text_request_failed = "Agent request failed";

// Notifications after which a status captured earlier may be stale.
constexpr std::array<std::string_view, 3> status_change_methods = {"session.occupancy.changed",
                                                                   "authorization.revoked", "status.changed"};

using kestrune::panic;

using ReplySender = kestrune::OneShotSender<CallResult>;
using ReplyWait = kestrune::OneShotReceiver<CallResult>::Wait;

// The unsigned test has to come first, because is_number_integer is also true for unsigned values.
// 9223372036854775807 passes, 9223372036854775808 gives nullopt instead of wrapping to a negative
// number, and a float such as 1.0 gives nullopt too.
std::optional<std::int64_t> as_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// The Agent's error member as a failure; missing or odd parts get defaults
// so that a sloppy Agent still yields a usable error.
RpcFailure failure_of(const Value& error) {
  // Each member is replaced on its own below, so an error with a good message but a code of "abc"
  // keeps its message and gets -32603.
  RpcFailure f{internal_error_code, std::string(text_request_failed), std::nullopt};
  if (!error.is_object()) return f;
  if (auto it = error.find("code"); it != error.end()) f.code = as_i64(*it).value_or(internal_error_code);
  if (auto it = error.find("message"); it != error.end() && it->is_string()) f.message = it->get<std::string>();
  // An explicit null is kept as present data here and to_json writes it out again; from_json, in
  // contrast, reads null as absent.
  if (auto it = error.find("data"); it != error.end()) f.data = *it;
  return f;
}

}  // namespace

// ---- RpcFailure and ChannelError ----

std::string RpcFailure::text() const { return message + " (code " + std::to_string(code) + ")"; }

Value RpcFailure::to_json() const {
  Value v = {{"code", code}, {"message", message}};
  // Tests whether the optional is set, not what it holds, so a stored JSON null still produces a
  // "data" member.
  if (data) v["data"] = *data;
  return v;
}

// Accepts the positional form as well as the object form and is stricter than failure_of: a
// missing or mistyped code or message is an error here, not a default. Members other than the
// three known ones are ignored in the object form.
Result<RpcFailure> RpcFailure::from_json(const Value& value) {
  // Shared by both forms so that a bad code gives the same text whichever way it was written.
  auto code_of = [](const Value& v) -> Result<std::int64_t> {
    if (auto c = as_i64(v)) return *c;
    return fail("RpcFailure: member code is not a 64-bit integer");
  };
  RpcFailure f;
  if (value.is_array()) {
    // This bound makes the fixed indexes below valid; element 2 is read only after a further size
    // check.
    if (value.size() < 2 || value.size() > 3) return fail("RpcFailure: expected an array of 2 or 3 elements");
    auto code = code_of(value[0]);
    if (!code) return fail(code.error());
    if (!value[1].is_string()) return fail("RpcFailure: member message is not a string");
    f.code = *code;
    f.message = value[1].get<std::string>();
    // With null dropped, [5,"x"] and [5,"x",null] give equal failures.
    if (value.size() == 3 && !value[2].is_null()) f.data = value[2];
    return f;
  }
  if (!value.is_object()) return fail("RpcFailure: expected an object or an array");
  auto code_it = value.find("code");
  if (code_it == value.end()) return fail("RpcFailure: missing member code");
  auto code = code_of(*code_it);
  if (!code) return fail(code.error());
  auto message_it = value.find("message");
  if (message_it == value.end()) return fail("RpcFailure: missing member message");
  if (!message_it->is_string()) return fail("RpcFailure: member message is not a string");
  f.code = *code;
  f.message = message_it->get<std::string>();
  if (auto data_it = value.find("data"); data_it != value.end() && !data_it->is_null()) f.data = *data_it;
  return f;
}

// The three kinds exclude one another, so once the first two are ruled out only the time-out is
// left.
std::string ChannelError::text() const {
  if (is_rpc()) return rpc_failure().text();
  if (is_failed()) return std::get<std::string>(kind_);
  return std::string(text_timed_out);
}

// ---- Connection ----

struct Connection::Private {
  // Takes the descriptor used for writing and for shutdown. The reader works on a duplicate of its
  // own and so never needs the writer lock to read.
  explicit Private(us::Fd write_side) : writer(std::in_place, std::move(write_side)) {}

  // Calls waiting for their reply. Never held together with another lock of
  // the connection nor across a wait.
  kestrune::Guarded<std::map<std::uint64_t, ReplySender>> pending;
  // Serializes request writes so that lines never interleave.
  kestrune::Guarded<us::Fd> writer;
  // Notifications not yet taken.
  kestrune::Guarded<std::deque<Value>> notifications;
  // The last id handed out. A call adds one and uses the sum, so the first request carries id 1.
  std::atomic<std::uint64_t> next_id{0};
  // Grows by one for each queued notification named in status_change_methods and is never reset,
  // not even when the queue is taken.
  std::atomic<std::uint64_t> status_changes{0};

  // Set once; the first failure wins.
  std::mutex failure_lock;
  // Guarded by failure_lock and never changed once set.
  std::optional<std::string> failure_text;
  // A copy of "failure_text is set" that can be read without the lock. It is stored after the
  // text, so whoever sees true finds a text in failure().
  std::atomic<bool> failed{false};

  // Returns a copy, so the caller holds no reference into guarded state after the lock is
  // released.
  std::optional<std::string> failure() {
    std::lock_guard guard(failure_lock);
    return failure_text;
  }

  // Marks the connection failed (the first text wins) and shuts the socket
  // down, which ends the reader once it has read what had already arrived.
  void mark_failed(const std::string& text) {
    {
      // This scope ends before the writer lock is taken, which keeps the two locks from ever being
      // nested here.
      std::lock_guard guard(failure_lock);
      // A later failure returns at this point, so neither the text is replaced nor the socket shut
      // down a second time.
      if (failure_text) return;
      failure_text = text;
      failed.store(true, std::memory_order_release);
    }
    // The caller must not hold the writer lock. If another thread is in the middle of a write,
    // this waits until that write has finished or failed.
    auto w = writer.lock();
    if (w.poisoned()) panic("writer");
    ::shutdown(w->get(), SHUT_RDWR);
  }

  // Marks the connection failed and fails every waiting call with the first
  // failure text.
  void fail(const std::string& text) {
    // Must come before the pending map is emptied. A call checks the failed flag under the pending
    // lock before it registers: it either got in earlier and is failed by the swap below, or it
    // sees the flag and returns at once. In the opposite order a call could register after the
    // swap and be left to wait out its time-out.
    mark_failed(text);
    // If the connection had already failed with another text, that earlier one is what the waiting
    // calls are told.
    const std::string first = failure().value_or(text);
    std::map<std::uint64_t, ReplySender> waiting;
    {
      auto p = pending.lock();
      if (p.poisoned()) panic("pending");
      // Leaves the shared map empty, so the erase a woken call does afterwards finds nothing and
      // has no effect.
      waiting.swap(*p);
      for (auto& [id, sender] : waiting) sender.send(std::unexpected(ChannelError::failed(first)));
    }
  }

  // Handles one line; a failure text ends the connection.
  std::optional<std::string> handle_line(const std::string& line) {
    auto parsed = kestrune::json::parse(line);
    if (!parsed) return parsed.error();
    Value message = std::move(*parsed);
    // The type test comes first because a line such as [1] or 7 is valid JSON without being an
    // object. A missing version, a version that is not a string and "1.0" all end the connection.
    const Value* version = message.is_object() && message.contains("jsonrpc") ? &message["jsonrpc"] : nullptr;
    if (version == nullptr || !version->is_string() || version->get<std::string>() != "2.0")
      return std::string(text_version);
    // A usable id makes the message a reply, even if it also has a method. A null, string or
    // negative id does not count and the message goes on to the notification path.
    if (auto id = message.find("id"); id != message.end() && kestrune::json::is_non_negative_integer(*id)) {
      deliver(id->get<std::uint64_t>(), message);
      return std::nullopt;
    }
    auto method = message.find("method");
    // Neither a reply nor a notification: {"jsonrpc":"2.0","id":-1} ends up here and ends the
    // connection.
    if (method == message.end()) return std::string(text_bad_id);
    auto queue = notifications.lock();
    if (queue.poisoned()) panic("notifications");
    // With 256 entries queued the next notification is refused and the connection ends; at 255
    // there is still room for one. Dropping a single entry instead would let the receiver miss a
    // change without knowing it.
    if (queue->size() > max_queued_notifications - 1) return std::string(text_queue_full);
    // Counted under the queue lock and before the push, so whoever takes this notification also
    // sees the raised counter. A method that is not a string is queued but not counted.
    if (method->is_string() &&
        std::ranges::find(status_change_methods, method->get<std::string>()) != status_change_methods.end())
      status_changes.fetch_add(1, std::memory_order_acq_rel);
    queue->push_back(std::move(message));
    return std::nullopt;
  }

  // Completes the call waiting under this id. The sender leaves the map before it is used, so a
  // second reply with the same id finds no entry and is dropped without harming the connection.
  void deliver(std::uint64_t id, const Value& message) {
    auto p = pending.lock();
    if (p.poisoned()) panic("pending");
    auto it = p->find(id);
    if (it == p->end()) return;  // the caller gave up, or never existed
    ReplySender sender = std::move(it->second);
    p->erase(it);
    // A null error counts as no error, so a reply with "error":null and a result succeeds.
    if (auto error = message.find("error"); error != message.end() && !error->is_null()) {
      sender.send(std::unexpected(ChannelError::rpc(failure_of(*error))));
    } else if (auto result = message.find("result"); result != message.end()) {
      sender.send(*result);
    } else {
      // A reply with neither error nor result is a success whose value is null.
      sender.send(Value(nullptr));
    }
  }
};

namespace {

// Pumps lines into handle_line until something ends the connection. The loop is left only by
// returning a text, so the result always holds a value and reader_thread may dereference it
// unchecked.
std::optional<std::string> read_failure(us::LineReader& reader, Connection::Private& state) {
  for (;;) {
    auto read = reader.read_line(max_frame_bytes);
    switch (read.outcome) {
      case us::LineReader::Outcome::end:
        return std::string(text_closed);
      case us::LineReader::Outcome::too_large:
        return std::string(text_too_large);
      case us::LineReader::Outcome::error:
        return errno_text(read.err);
      case us::LineReader::Outcome::line:
        // Leaves the switch, not the loop; the line is handled below.
        break;
    }
    // Checked before parsing, so a line with invalid bytes ends the connection with a text of its
    // own instead of a parse error.
    if (!kestrune::text::is_utf8(read.line)) return std::string(kestrune::text::not_utf8_text);
    if (auto failure = state.handle_line(read.line)) return failure;
  }
}

// Holds its own reference to the state, which therefore lives until the thread ends even if the
// handles are gone by then.
void reader_thread(std::shared_ptr<Connection::Private> state, us::Fd read_side) {
  us::LineReader reader(read_side.get());
  const std::string failure = *read_failure(reader, *state);
  // Reached after every complete line before the end has been handled, so replies already received
  // go to their callers before the remaining calls are failed.
  state->fail(failure);
}

}  // namespace

Connection::Connection(std::shared_ptr<Private> state) : state_(std::move(state)) {}

CallResult Connection::call(std::string_view method, const Params& params, std::chrono::milliseconds timeout,
                            const kestrune::StopToken* cancel) const {
  auto cancelled = [&] { return kestrune::stopped(cancel); };
  // Nothing has been registered or sent at this point, so a call cancelled this early leaves no
  // trace on the connection.
  if (cancelled()) return std::unexpected(ChannelError::failed(std::string(text_cancelled)));

  const std::uint64_t id = state_->next_id.fetch_add(1, std::memory_order_acq_rel) + 1;
  auto [sender, reply] = kestrune::one_shot<CallResult>();
  {
    auto p = state_->pending.lock();
    if (p.poisoned()) panic("pending");
    // Checked while the pending lock is held, to match the order in which Private::fail sets the
    // flag and then empties the map.
    if (state_->failed.load(std::memory_order_acquire)) {
      // Released before failure() takes failure_lock, since the pending lock is not held together
      // with another one.
      p.unlock();
      return std::unexpected(ChannelError::failed(state_->failure().value_or(std::string())));
    }
    // Registered before the request is written: the Agent may answer at once, and a reply whose id
    // is not in the map is dropped.
    p->insert_or_assign(id, std::move(sender));
  }

  // The members stand in ascending order; the parameters keep their own.
  const Params request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  std::optional<std::string> write_error;
  {
    auto w = state_->writer.lock();
    if (w.poisoned()) panic("writer");
    // With a token a 60 s call may block in the write for 15 s; without one it may use the full 60
    // s. The option is set again for each request because the descriptor is shared by calls with
    // different time-outs.
    const auto write_timeout = cancel != nullptr ? std::min(timeout, cancellable_write_timeout_cap) : timeout;
    if (auto set = us::set_write_timeout(*w, write_timeout); !set) {
      write_error = errno_text(set.error());
    } else {
      std::string line;
      try {
        // Serializing throws when a string is not valid UTF-8; the exception's text then takes the
        // same path as a failed write.
        line = request.dump();
      } catch (const std::exception& ex) {
        write_error = ex.what();
      }
      if (!write_error) {
        // The newline ends the frame. It is added to the same buffer so that it goes out under the
        // same lock as the request.
        line.push_back('\n');
        if (auto wrote = us::write_all(*w, line); !wrote) write_error = errno_text(wrote.error());
      }
    }
  }
  // The writer lock has been released by now, which matters because mark_failed takes it again. A
  // write that stopped part-way may have left half a line on the socket, and no further request
  // could be framed after that.
  if (write_error) {
    // The Agent may have answered other calls just before its end of the
    // socket went away: those replies are still in the socket, so the other
    // calls are left to the reader, which delivers them and fails the rest
    // once it reaches the end.
    state_->mark_failed(*write_error);
    {
      auto p = state_->pending.lock();
      if (p.poisoned()) panic("pending");
      // This call is answered by its own return value, so its entry goes before the reader fails
      // the rest.
      p->erase(id);
    }
    return std::unexpected(ChannelError::failed(*write_error));
  }

  // Counted from the end of the write, so the time spent writing comes on top: with a 15 s
  // time-out and a write that took 4 s, the call may last 19 s.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<CallResult> outcome;
  if (cancelled()) outcome = std::unexpected(ChannelError::failed(std::string(text_cancelled)));
  // One wait for the reply, the reader's end of the connection and the
  // token together: a stop ends it at once, with no timer.
  while (!outcome) {
    std::optional<CallResult> got;
    switch (reply.wait_until(deadline, got, cancel)) {
      case ReplyWait::value:
        // A stop that coincides with a successful reply wins and the result is discarded; an error
        // reply is passed on even then.
        if (got->has_value() && cancelled()) outcome = std::unexpected(ChannelError::failed(std::string(text_cancelled)));
        else outcome = std::move(got);
        break;
      case ReplyWait::closed:
        outcome = std::unexpected(ChannelError::failed(std::string(text_slot_closed)));
        break;
      case ReplyWait::stopped:
        outcome = std::unexpected(ChannelError::failed(std::string(text_cancelled)));
        break;
      case ReplyWait::timed_out:
        // If the wait reports a time-out before the deadline has really passed, outcome stays
        // empty and the loop waits again.
        if (std::chrono::steady_clock::now() >= deadline) outcome = std::unexpected(ChannelError::timed_out());
        break;
    }
  }
  {
    auto p = state_->pending.lock();
    if (p.poisoned()) panic("pending");
    // Needed after a time-out or a cancellation, where the entry is still in the map: it would
    // otherwise stay there, and a late reply would be sent to nobody. After a delivered reply the
    // entry is already gone and this does nothing.
    p->erase(id);
  }
  return std::move(*outcome);
}

void Connection::fail(const std::string& text) const { state_->fail(text); }

std::vector<Value> Connection::take_notifications() const {
  auto queue = state_->notifications.lock();
  if (queue.poisoned()) panic("notifications");
  // Moves the values out, which leaves the same number of emptied elements behind; the clear
  // removes them. Both happen under one lock, so a notification arriving meanwhile is neither lost
  // nor returned twice.
  std::vector<Value> taken(std::make_move_iterator(queue->begin()), std::make_move_iterator(queue->end()));
  queue->clear();
  return taken;
}

// Two equal readings mean that no status-relevant notification was queued between them.
std::uint64_t Connection::status_changes() const { return state_->status_changes.load(std::memory_order_acquire); }

bool Connection::failed() const { return state_->failed.load(std::memory_order_acquire); }

std::optional<std::string> Connection::failure() const { return state_->failure(); }

// ---- handles ----

Result<Value> StatusConnection::read_with_activity(bool with_activity, std::chrono::milliseconds timeout,
                                                   const kestrune::StopToken* cancel) const {
  // The member is sent only to switch activity off; otherwise the parameters are an empty object.
  // The double braces make one name and value pair, which becomes an object and not an array.
  const Value params = with_activity ? Value::object() : Value{{"include_activity", false}};
  auto result = connection_.call("status.get", params, std::min(timeout, status_timeout_cap), cancel);
  if (!result) return fail(kestrune::failure("failed to read Agent status", result.error().text()));
  return std::move(*result);
}

CallResult ManagementConnection::call(std::string_view method, const Value& params) const {
  // No token is passed on, so the chosen time-out also bounds the write, and the caller is held
  // until a reply, a failure or the time-out.
  const auto timeout = method == "capability.upgrade.start" ? capability_upgrade_timeout : management_timeout;
  return connection_.call(method, params, timeout);
}

// ---- spawning an Agent ----

namespace {

using process_identity::ProcessIdentity;

// An Agent started normally creates its socket within seconds; a standby
// generation may first have to wait for its turn.
constexpr std::chrono::milliseconds socket_wait = 20s;
constexpr std::chrono::milliseconds standby_socket_wait = 60s;
constexpr std::chrono::milliseconds socket_poll_step = 25ms;
constexpr mode_t run_dir_mode = 0700;
// The largest value a 32-bit pid field can hold. Without this bound a reported 4294967296 would be
// narrowed to 0.
constexpr std::uint64_t max_pid = 4'294'967'295ull;

constexpr std::string_view text_startup_cancelled = "Agent startup cancelled";
constexpr std::string_view text_cleanup_launch_record = "failed to clean up launch record";

// Variables that must not leak into the Agent: a remote-login marker would
// make it believe it runs in an SSH session, and the hand-over owner belongs
// to the daemon alone.
constexpr std::string_view removed_variables[] = {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY",
                                                  "KESTRUNE_SERVICE_UPGRADE_OWNER"};
constexpr std::string_view cloud_variable = "AGENT_CLOUD_BASE_URL";

// The first occurrence wins. Writing the bound as i + 1 avoids an underflow on an empty list and
// skips a flag in last place, which has no value. The form with an equals sign is not recognised.
std::optional<std::string> slot_of(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
    if (arguments[i] == "--managed-socket-slot") return arguments[i + 1];
  return std::nullopt;
}

kestrune::Status prepare_run_dir(const std::filesystem::path& run) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link in this place is refused even when it points
  // to a directory.
  if (::lstat(run.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno_text(errno));
    if (::mkdir(run.c_str(), run_dir_mode) != 0) return fail(errno_text(errno));
  } else if (!S_ISDIR(st.st_mode)) {
    return fail("Agent run directory is not a regular directory");
  }
  // Done for a new directory as well, since the umask may have removed bits from the mode given to
  // mkdir; an existing one is brought back to owner-only access.
  if (::chmod(run.c_str(), run_dir_mode) != 0) return fail(errno_text(errno));
  return {};
}

owned_command::Command agent_command(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                                     const std::filesystem::path& data_root,
                                     const std::optional<std::string>& cloud_override) {
  owned_command::Command command(executable);
  command.args(arguments).current_dir(data_root);
  for (std::string_view name : removed_variables) command.env_remove(std::string(name));
  // An override that is blank after trimming counts as none. The variable is then removed, so the
  // Agent does not inherit a value from the daemon's own environment.
  const std::string_view cloud = cloud_override ? kestrune::text::trim(*cloud_override) : std::string_view();
  if (!cloud.empty()) command.env(std::string(cloud_variable), std::string(cloud));
  else command.env_remove(std::string(cloud_variable));
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .set_stderr(owned_command::Stdio::null)
      .new_session();
  return command;
}

// Hands the child to the reaper so that it never stays a zombie.
void reap_in_background(owned_command::Child child) {
  if (auto adopted = child_reaper::adopt(std::move(child)); !adopted) panic(adopted.error());
}

// Writes the identity under the slot's name. It does not touch the process on failure; stopping
// the Agent is left to the caller.
kestrune::Status write_launch_record(const std::filesystem::path& data_root, const std::string& slot,
                                     const ProcessIdentity& identity) {
  auto tag = kestrune::unique_temp_tag();
  if (!tag) return fail(tag.error());
  auto text = process_identity::AgentProcessRecord{identity}.to_json_text();
  if (!text) return fail(text.error());
  // The temporary name is unique, so an existing one is not a stale leftover.
  auto written = kestrune::write_private_file(layout::agent_launch_record(data_root, slot),
                                              layout::agent_launch_record_temp(data_root, slot, *tag).filename().native(),
                                              *text, {.replace_stale_temporary = false});
  if (!written) return fail(kestrune::private_write_failure(written.error(), text_cleanup_launch_record));
  return {};
}

// `text`, or "{text}; failed to stop launched Agent: {error}" when stopping
// the process failed as well.
std::string stopped_with(const ProcessIdentity& identity, std::string text) {
  if (auto stopped = identity.stop(); !stopped)
    return kestrune::join_failures({text, kestrune::failure(text_stop_launched, stopped.error())});
  return text;
}

}  // namespace

Result<Channel> Channel::spawn_cancellable_with_cloud_override(const std::filesystem::path& agent_executable,
                                                               const std::vector<std::string>& arguments,
                                                               const std::filesystem::path& data_root,
                                                               const kestrune::StopToken* cancel,
                                                               const std::optional<std::string>& cloud_override) {
  auto cancelled = [&] { return kestrune::stopped(cancel); };
  if (cancelled()) return fail(std::string(text_startup_cancelled));
  // The slot determines both the socket path and the launch record. It is checked before the
  // spawn, while a failure can still return without a process to stop.
  const auto slot = slot_of(arguments);
  if (!slot) return fail("missing Agent slot");
  const std::filesystem::path socket_path = layout::agent_control_socket(data_root, *slot);
  if (auto ready = prepare_run_dir(layout::run_dir(data_root)); !ready) return fail(ready.error());

  auto child = agent_command(agent_executable, arguments, data_root, cloud_override).spawn();
  if (!child) return fail(kestrune::failure("failed to start Agent", child.error()));
  // Read before the child is handed to the reaper; from then on the process is reached through its
  // identity instead of the child handle.
  const auto pid = static_cast<std::uint32_t>(child->id());
  reap_in_background(std::move(*child));

  auto observed = ProcessIdentity::observe_with_elapsed(pid);
  if (!observed) return fail(observed.error().message);
  ProcessIdentity identity = std::move(observed->first);
  if (auto checked = identity.require_path(agent_executable); !checked) return fail(checked.error());
  if (auto recorded = write_launch_record(data_root, *slot, identity); !recorded)
    return fail(stopped_with(identity, recorded.error()));

  // Matches the whole argument. Its presence raises the wait for the socket from 20 s to 60 s.
  const bool standby = std::ranges::find(arguments, std::string("--standby")) != arguments.end();
  const auto deadline = std::chrono::steady_clock::now() + (standby ? standby_socket_wait : socket_wait);
  std::string last_error;
  std::optional<Result<Channel>> outcome;
  kestrune::poll_until(deadline, socket_poll_step, [&] {
    if (cancelled()) {
      // If the stop itself fails, its error is returned in place of the cancellation text, because
      // the Agent may still be running.
      if (auto stopped = identity.stop(); !stopped)
        outcome = fail(stopped.error());
      else
        outcome = fail(std::string(text_startup_cancelled));
      return true;
    }
    auto channel = connect(socket_path);
    if (channel) {
      // The identity is moved away here, which is allowed because outcome is set and the function
      // returns before using it again.
      channel->bind_identity(std::move(identity));
      channel->spawned_ = true;
      outcome = std::move(channel);
      return true;
    }
    // Kept from try to try, so that the final failure names the latest reason the socket could not
    // be reached.
    last_error = channel.error();
    // An Agent that is gone will never open its socket.
    return !identity.verify();
  });
  if (outcome) return std::move(*outcome);
  // No connection was made: either the process is gone or the time ran out. A dead Agent leaves
  // just the last connection error; a living one is stopped as well.
  auto alive = identity.is_alive();
  if (!alive) return fail(alive.error());
  if (!*alive) return fail(last_error);
  return fail(stopped_with(identity, last_error));
}

// ---- Channel ----

Result<Channel> Channel::connect_owned(const std::filesystem::path& socket_path, ProcessIdentity identity) {
  auto channel = connect(socket_path);
  if (!channel) return channel;
  // The identity is bound as given; verify_identity later compares it with the one the Agent
  // reports.
  channel->bind_identity(std::move(identity));
  return channel;
}

void Channel::bind_identity(ProcessIdentity identity) {
  identity_ = std::move(identity);
  // An earlier watch belongs to the process bound before and must not speak for the new one.
  exit_.reset();
  // Watched first and looked at after: a pid reused before the watch began
  // shows up as another process, and the watch is then not kept.
  auto watch = platform::ProcessExit::watch(static_cast<pid_t>(identity_->pid));
  // Not an error: with exit_ empty, try_wait looks the process up on each call.
  if (!watch) return;
  auto live = identity_->live_elapsed();
  // Two conditions: the lookup succeeded, and it found the process alive. If either fails, the
  // watch is discarded.
  if (live && live->has_value()) exit_ = std::move(*watch);
}

kestrune::Status Channel::verify_identity(const Value& handshake, const std::filesystem::path& expected_executable) {
  const Value* pid = nullptr;
  if (auto agent = handshake.find("agent"); agent != handshake.end() && agent->is_object())
    if (auto it = agent->find("pid"); it != agent->end()) pid = &*it;
  // Runs before the narrowing to 32 bits below, so the cast cannot change the number.
  if (pid == nullptr || !kestrune::json::is_non_negative_integer(*pid) || pid->get<std::uint64_t>() > max_pid)
    return fail("Agent did not report a PID");
  auto path = kestrune::json::get_string(handshake, "program_path");
  if (!path) return fail("Agent did not report a program path");
  auto started_at = kestrune::json::get_string(handshake, "process_started_at");
  if (!started_at) return fail("Agent did not report a process start time");
  ProcessIdentity reported{static_cast<std::uint32_t>(pid->get<std::uint64_t>()), *path, *started_at};
  // The checks run before anything is bound, so a failed handshake leaves the present identity and
  // watch as they were.
  if (auto valid = reported.validate_program_path(expected_executable); !valid) return valid;
  if (auto live = reported.verify(); !live) return live;
  // The launch record's start time was read in the daemon's time zone and
  // the Agent's in its own: the same start may read differently.
  if (identity_ && !identity_->same_process(reported)) return fail("Agent identity does not match launch record");
  // An identity that is already watched is kept. One without a watch is replaced by the reported
  // one, which has just been matched to it, and this gives the watch another chance.
  if (!identity_ || !exit_) bind_identity(std::move(reported));
  return {};
}

Result<bool> Channel::try_wait() const {
  if (!identity_) return fail(std::string(text_missing_identity));
  // A watch that has not fired settles the question without a process lookup. One that has fired,
  // or none at all, leads to the lookup below, where an empty elapsed time means the process is
  // gone.
  if (exit_ && !exit_->exited()) return false;
  auto elapsed = identity_->live_elapsed();
  if (!elapsed) return fail(elapsed.error());
  return !elapsed->has_value();
}

Result<bool> Channel::wait_timeout_interval(std::chrono::milliseconds timeout, std::chrono::milliseconds interval) const {
  if (!identity_) return fail(std::string(text_missing_identity));
  std::optional<std::string> error;
  // Looks the process up at each step instead of using the exit watch. A lookup error also ends
  // the polling with true, which is why error has to be tested before exited is returned.
  const bool exited = kestrune::poll_until(std::chrono::steady_clock::now() + timeout, interval, [&] {
    auto elapsed = identity_->live_elapsed();
    if (!elapsed) error = elapsed.error();
    return !elapsed || !elapsed->has_value();
  });
  if (error) return fail(*error);
  return exited;
}

kestrune::Status Channel::kill() const {
  if (!identity_) return fail(std::string(text_missing_identity));
  return identity_->signal(SIGKILL);
}

Result<Channel> Channel::connect(const std::filesystem::path& socket_path) {
  auto socket = us::connect(socket_path);
  if (!socket) return fail(kestrune::sys_failure("failed to connect to Agent", socket.error()));
  // Gives the reader a descriptor of its own. Shutdown acts on the socket and not on one
  // descriptor, so shutting the write side down also wakes a read blocked on the duplicate.
  auto read_side = us::duplicate(*socket);
  if (!read_side) return fail(errno_text(read_side.error()));
  auto state = std::make_shared<Connection::Private>(std::move(*socket));
  // The descriptor sits in a shared_ptr so that the lambda stays copyable and can still move it
  // out, although its captures are const inside the call.
  auto reader = kestrune::OwnedThread::start(
      std::string(reader_thread_name),
      [state, read_side = std::make_shared<us::Fd>(std::move(*read_side))] { reader_thread(state, std::move(*read_side)); });
  if (!reader) panic(reader.error());
  return Channel(Connection(std::move(state)), std::move(*reader));
}

Channel& Channel::operator=(Channel&& other) noexcept {
  if (this != &other) {
    // Fails the old connection and joins its reader before either is overwritten. The
    // self-assignment test above keeps a channel from closing the connection it is about to keep.
    close();
    identity_ = std::move(other.identity_);
    exit_ = std::move(other.exit_);
    // A plain move would leave the source's optional set, holding a Connection without state, and
    // the source's destructor would then call fail on it.
    connection_ = std::exchange(other.connection_, std::nullopt);
    reader_ = std::move(other.reader_);
    spawned_ = other.spawned_;
  }
  return *this;
}

Channel::~Channel() { close(); }

void Channel::close() {
  // A moved-from channel has no connection and skips this. If the connection had failed before,
  // its first text stands.
  if (connection_) connection_->fail(std::string(text_dropped));
  // Failing shut the socket down, so the reader is at its end already; one
  // that is not is reported by the join.
  (void)reader_.join_until(std::chrono::steady_clock::now() + reader_join_timeout);
}

// Requires a channel that still has its connection; one that has been moved from must not be
// asked.
std::vector<Value> Channel::take_notifications() const { return connection_->take_notifications(); }

}  // namespace rpc
