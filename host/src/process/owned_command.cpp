/*
 * Runs helper processes under a time limit and hands back their exit status and captured output. A
 * runner sets the child's streams, spawns it together with its process identity, and passes it to
 * capture, which drains the pipes through pump until they end, the deadline passes or the stop
 * token fires. When capture fails the child may still be running, so the runner stops it before
 * returning the error. Both stop and wait_until rely on exit_by for the waiting, and signals go
 * out only through the stored identity.
 */
#include "process/owned_command.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <utility>

#include "base/poll.hpp"
#include "foundation/service_log.hpp"
#include "platform/events.hpp"
#include "process/child_pump.hpp"

namespace owned_command {
namespace {

using kestrune::fail;
using Clock = std::chrono::steady_clock;

// The wait after SIGTERM, before SIGKILL follows. With the wait below, stop() spends about 750 ms
// at most waiting for the exit.
constexpr std::chrono::milliseconds term_grace{250};
constexpr std::chrono::milliseconds kill_grace{500};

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
  // The child has not been reaped yet, so its pid cannot have passed to another process and the
  // identity read here is the child's own.
  auto observed = process_identity::ProcessIdentity::observe_with_elapsed(pid);
  if (observed) return OwnedCommand(std::move(observed->first), std::move(*child));
  // A very short helper can end before its identity is read, which is no failure. Only a child
  // that still runs without a readable identity is logged, and stop() then tries to read the
  // identity again.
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
  // Each signal has its own wait and the first exit seen ends the loop: a child that ends 100 ms
  // after SIGTERM gets no SIGKILL.
  const std::array<std::pair<int, std::chrono::milliseconds>, 2> steps = {{{SIGTERM, term_grace}, {SIGKILL, kill_grace}}};
  for (const auto& [signo, grace] : steps) {
    // A process that is already gone counts as success here, and exit_by then collects its exit
    // status.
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
    // The wait ends by exit or by deadline. The try_wait below tells which, and gives nullopt for
    // a child that still runs.
    auto ready = platform::poll_ready(fds, *none, deadline);
    if (!ready) return fail(ready.error());
    return child_.try_wait();
  }
  // Without an exit watch, ask try_wait in steps. An error ends the loop as well and is returned
  // through exited.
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
  // Passing the deadline is a failure even when the stop works; a failed stop adds its own text.
  if (!stopped) return fail(kestrune::join_failures({timed_out_text, stopped.error()}));
  return fail(std::string(timed_out_text));
}

namespace {

// Reads the child's piped streams until both end and it has exited, or the
// deadline passes, through the one pump. Without a stdout cap only standard
// error is captured.
Result<Output> capture(OwnedCommand& owned, std::chrono::milliseconds timeout, std::optional<std::size_t> stdout_cap,
                       std::size_t stderr_cap, const kestrune::StopToken* stop) {
  Output result{};
  Pipe out;
  if (stdout_cap) {
    // The pipe exists only if the runner chose Stdio::piped before the spawn, so a missing one is
    // an error, not empty output.
    out = owned.child().take_stdout();
    if (!out.valid()) return fail("helper process stdout missing");
  }
  Pipe err = owned.child().take_stderr();
  if (!err.valid()) return fail("helper process stderr missing");
  PumpPlan plan;
  plan.err = &err;
  plan.on_err = capped_sink(result.err, stderr_cap);
  // The time limit starts here, after the spawn and the identity read.
  plan.deadline = Clock::now() + timeout;
  plan.stop = stop;
  if (stdout_cap) {
    plan.out = &out;
    plan.on_out = capped_sink(result.out, *stdout_cap);
  }
  auto pumped = pump(owned.child(), plan);
  if (!pumped) return fail(pumped.error());
  if (pumped->end == PumpEnd::stopped) return fail(std::string(cancelled_text));
  // Success needs both the exit and the end of the streams. A child can exit while a process it
  // started still holds the pipe open, and that run counts as timed out.
  if (pumped->status && pumped->streams_ended()) {
    result.status = *pumped->status;
    return result;
  }
  const bool exited = pumped->status.has_value();
  if (!stdout_cap)
    return fail("helper process execution or stderr read timed out (exited: " + flag(exited) +
                ", stderr_eof: " + flag(pumped->err_ended) + ")");
  return fail("helper process execution or output read timed out (exited: " + flag(exited) +
              ", stdout_eof: " + flag(pumped->out_ended) + ", stderr_eof: " + flag(pumped->err_ended) + ")");
}

}  // namespace

Result<Output> output_cancellable(Command command, std::chrono::milliseconds timeout, std::size_t stdout_cap,
                                  const kestrune::StopToken* stop) {
  // Checked before the spawn, so a call that is already cancelled starts no process.
  if (kestrune::stopped(stop)) return fail(std::string(cancelled_text));
  command.set_stdin(Stdio::null).set_stdout(Stdio::piped).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  auto result = capture(*owned, timeout, stdout_cap, stderr_cap_bytes, stop);
  // A non-zero exit status is not a failure here: it is returned in the output for the caller to
  // judge. Only a broken, cancelled or timed-out run reaches the stop.
  if (!result) return fail(stop_after_failure(*owned, result.error()));
  return result;
}

Result<StderrOutput> status_with_stderr(Command command, std::chrono::milliseconds timeout, std::size_t stderr_cap) {
  command.set_stdin(Stdio::null).set_stdout(Stdio::null).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  // No stdout cap and no stop token: standard output is not read, and only the time-out can cut
  // the run short.
  auto result = capture(*owned, timeout, std::nullopt, stderr_cap, nullptr);
  if (!result) return fail(stop_after_failure(*owned, result.error()));
  return StderrOutput{result->status, std::move(result->err)};
}

}  // namespace owned_command
