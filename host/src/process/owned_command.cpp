#include "process/owned_command.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <utility>

#include "base/poll.hpp"
#include "platform/events.hpp"
#include "foundation/service_log.hpp"

namespace owned_command {
namespace {

using kestrune::fail;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds term_grace{250};
constexpr std::chrono::milliseconds kill_grace{500};
// Only when the exit cannot be watched through a descriptor (the process
// ran out of them) is the child looked at this often instead.
constexpr std::chrono::milliseconds unwatched_exit_step{10};
// A child that exited but whose pipes stay open (a grandchild holds them)
// gets this long to finish writing.
constexpr std::chrono::milliseconds after_exit_grace{250};

constexpr std::string_view log_category = "owned_command";
constexpr std::string_view timed_out_text = "helper process execution timed out";
constexpr std::string_view stop_failed_text = "failed to stop owned helper process";
constexpr std::string_view spawn_failed_text = "failed to spawn helper process";
constexpr std::string_view identity_unread_text = "failed to read initial helper process identity";

// A runner's failure after the spawn: stop the child first, and say so
// when even that failed.
std::string stop_after_failure(OwnedCommand& owned, std::string failure) {
  auto stopped = owned.stop();
  if (stopped) return failure;
  const std::string stop_failure = kestrune::failure(stop_failed_text, stopped.error());
  service_log::emit(service_log::Level::warn, log_category, stop_failure);
  return kestrune::join_failures({failure, stop_failure});
}

std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// ---------------------------------------------------------------- OwnedCommand

Result<OwnedCommand> OwnedCommand::spawn(const Command& command) {
  auto child = command.spawn();
  if (!child) return fail(kestrune::failure(spawn_failed_text, child.error()));
  const auto pid = static_cast<std::uint32_t>(child->id());
  auto observed = process_identity::ProcessIdentity::observe_with_elapsed(pid);
  if (observed) return OwnedCommand(std::move(observed->first), std::move(*child));
  auto exited = child->try_wait();
  if (!exited) return fail(exited.error());
  if (!*exited)
    service_log::emit(service_log::Level::warn, log_category,
                      kestrune::failure(identity_unread_text, observed.error().message));
  return OwnedCommand(std::nullopt, std::move(*child));
}

Status OwnedCommand::stop() {
  auto exited = child_.try_wait();
  if (!exited) return fail(exited.error());
  if (*exited) return {};
  if (!identity_) {
    // Not reaped yet, so the pid cannot have been reused.
    auto observed = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(child_.id()));
    if (!observed) return fail(observed.error());
    identity_ = std::move(*observed);
  }
  const std::array<std::pair<int, std::chrono::milliseconds>, 2> steps = {{{SIGTERM, term_grace}, {SIGKILL, kill_grace}}};
  for (const auto& [signo, grace] : steps) {
    if (auto sent = identity_->signal(signo); !sent) return sent;
    auto ended = exit_by(Clock::now() + grace);
    if (!ended) return fail(ended.error());
    if (*ended) return {};
  }
  return fail("owned helper process did not exit within timeout");
}

Result<std::optional<ExitStatus>> OwnedCommand::exit_by(Clock::time_point deadline) {
  auto exited = child_.try_wait();
  if (!exited || *exited) return exited;
  // Not reaped yet, so the pid still names this child.
  if (auto exit = platform::ProcessExit::watch(child_.id())) {
    auto none = platform::StopDescriptor::watch(nullptr);
    if (!none) return fail(none.error());
    pollfd fds[1] = {{exit->fd(), POLLIN, 0}};
    auto ready = platform::poll_ready(fds, *none, deadline);
    if (!ready) return fail(ready.error());
    return child_.try_wait();
  }
  kestrune::poll_until(deadline, unwatched_exit_step, [&] {
    exited = child_.try_wait();
    return !exited || *exited;
  });
  return exited;
}

Result<ExitStatus> OwnedCommand::wait_until(Clock::time_point deadline) {
  auto exited = exit_by(deadline);
  if (!exited) return fail(exited.error());
  if (*exited) return **exited;
  auto stopped = stop();
  if (!stopped) return fail(kestrune::join_failures({timed_out_text, stopped.error()}));
  return fail(std::string(timed_out_text));
}

namespace {

// The streams and the exit of a running child, read in one poll.
struct Capture {
  OwnedCommand& owned;
  Pipe out{};
  Pipe err{};
  std::optional<std::size_t> stdout_cap;
  std::size_t stderr_cap;
  bool exited = false;
  bool out_eof = true;
  bool err_eof = false;
  Output result{};

  [[nodiscard]] bool done() const { return exited && out_eof && err_eof; }

  // Reads what the streams hold and takes the exit status once there is one.
  Status round() {
    if (!out_eof) {
      auto eof = drain(out.fd(), result.out, *stdout_cap);
      if (!eof) return fail(eof.error());
      out_eof = *eof;
    }
    if (!err_eof) {
      auto eof = drain(err.fd(), result.err, stderr_cap);
      if (!eof) return fail(eof.error());
      err_eof = *eof;
    }
    if (!exited) {
      auto status = owned.child().try_wait();
      if (!status) return fail(status.error());
      if (*status) {
        result.status = **status;
        exited = true;
      }
    }
    return {};
  }
};

// Reads the child's piped streams until both end and it has exited, or the
// deadline passes, waiting in one poll for its output, its exit and the stop
// token. Without a stdout cap only standard error is captured.
Result<Output> capture(OwnedCommand& owned, std::chrono::milliseconds timeout, std::optional<std::size_t> stdout_cap,
                       std::size_t stderr_cap, const kestrune::StopToken* stop) {
  Capture run{.owned = owned, .stdout_cap = stdout_cap, .stderr_cap = stderr_cap};
  if (stdout_cap) {
    run.out = owned.child().take_stdout();
    if (!run.out.valid()) return fail("helper process stdout missing");
    run.out_eof = false;
  }
  run.err = owned.child().take_stderr();
  if (!run.err.valid()) return fail("helper process stderr missing");
  if (stdout_cap) {
    if (auto ok = nonblocking(run.out.fd()); !ok) return fail(ok.error());
  }
  if (auto ok = nonblocking(run.err.fd()); !ok) return fail(ok.error());
  auto stop_fd = platform::StopDescriptor::watch(stop);
  if (!stop_fd) return fail(stop_fd.error());
  // Not reaped yet, so the pid still names this child. Without a descriptor
  // for its exit, the poll looks for it in short steps.
  auto exit = platform::ProcessExit::watch(owned.child().id());
  const auto deadline = Clock::now() + timeout;
  // Once the child has exited, its pipes (held open by a grandchild) get
  // only a short grace.
  std::optional<Clock::time_point> until_after_exit;
  for (;;) {
    if (auto read = run.round(); !read) return fail(read.error());
    if (run.done()) return std::move(run.result);
    if (run.exited && !until_after_exit) until_after_exit = std::min(deadline, Clock::now() + after_exit_grace);
    const auto until = until_after_exit ? *until_after_exit
                       : exit            ? deadline
                                         : std::min(deadline, Clock::now() + unwatched_exit_step);
    pollfd fds[3] = {{run.out_eof ? -1 : run.out.fd(), POLLIN, 0},
                     {run.err_eof ? -1 : run.err.fd(), POLLIN, 0},
                     {run.exited || !exit ? -1 : exit->fd(), POLLIN, 0}};
    auto ready = platform::poll_ready(fds, *stop_fd, until);
    if (!ready) return fail(ready.error());
    if (*ready == platform::Ready::stopped) return fail(std::string(cancelled_text));
    if (*ready == platform::Ready::timed_out && Clock::now() >= (until_after_exit ? *until_after_exit : deadline)) break;
  }
  if (auto read = run.round(); !read) return fail(read.error());
  if (run.done()) return std::move(run.result);
  if (!stdout_cap)
    return fail("helper process execution or stderr read timed out (exited: " + flag(run.exited) +
                ", stderr_eof: " + flag(run.err_eof) + ")");
  return fail("helper process execution or output read timed out (exited: " + flag(run.exited) +
              ", stdout_eof: " + flag(run.out_eof) + ", stderr_eof: " + flag(run.err_eof) + ")");
}

}  // namespace

Result<Output> output_cancellable(Command command, std::chrono::milliseconds timeout, std::size_t stdout_cap,
                                  const kestrune::StopToken* stop) {
  if (kestrune::stopped(stop)) return fail(std::string(cancelled_text));
  command.set_stdin(Stdio::null).set_stdout(Stdio::piped).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  auto result = capture(*owned, timeout, stdout_cap, stderr_cap_bytes, stop);
  if (!result) return fail(stop_after_failure(*owned, result.error()));
  return result;
}

Result<StderrOutput> status_with_stderr(Command command, std::chrono::milliseconds timeout, std::size_t stderr_cap) {
  command.set_stdin(Stdio::null).set_stdout(Stdio::null).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  auto result = capture(*owned, timeout, std::nullopt, stderr_cap, nullptr);
  if (!result) return fail(stop_after_failure(*owned, result.error()));
  return StderrOutput{result->status, std::move(result->err)};
}

}  // namespace owned_command
