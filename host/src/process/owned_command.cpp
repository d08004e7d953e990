#include "process/owned_command.hpp"

#include <algorithm>
#include <array>
#include <csignal>
#include <thread>
#include <utility>

#include "base/poll.hpp"
#include "foundation/service_log.hpp"

namespace owned_command {
namespace {

using kestrune::fail;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds term_grace{250};
constexpr std::chrono::milliseconds kill_grace{500};
constexpr std::chrono::milliseconds stop_poll_step{10};
constexpr std::chrono::milliseconds wait_poll_step{10};
constexpr std::chrono::milliseconds run_poll_step{5};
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
    std::optional<std::string> error;
    const bool ended = kestrune::poll_until(Clock::now() + grace, stop_poll_step, [&] {
      auto now_exited = child_.try_wait();
      if (!now_exited) error = now_exited.error();
      return !now_exited || *now_exited;
    });
    if (error) return fail(*error);
    if (ended) return {};
  }
  return fail("owned helper process did not exit within timeout");
}

Result<ExitStatus> OwnedCommand::wait_until(Clock::time_point deadline) {
  std::optional<Result<ExitStatus>> outcome;
  kestrune::poll_until(deadline, wait_poll_step, [&] {
    auto exited = child_.try_wait();
    if (!exited)
      outcome = fail(exited.error());
    else if (*exited)
      outcome = **exited;
    return outcome.has_value();
  });
  if (outcome) return std::move(*outcome);
  auto stopped = stop();
  if (!stopped) return fail(kestrune::join_failures({timed_out_text, stopped.error()}));
  return fail(std::string(timed_out_text));
}

namespace {

// Reads the child's piped streams until both end and it has exited, or the
// deadline passes. Without a stdout cap only standard error is captured.
Result<Output> capture(OwnedCommand& owned, std::chrono::milliseconds timeout, std::optional<std::size_t> stdout_cap,
                       std::size_t stderr_cap, const std::atomic<bool>* cancel) {
  Pipe out;
  if (stdout_cap) {
    out = owned.child().take_stdout();
    if (!out.valid()) return fail("helper process stdout missing");
  }
  Pipe err = owned.child().take_stderr();
  if (!err.valid()) return fail("helper process stderr missing");
  if (stdout_cap) {
    if (auto ok = nonblocking(out.fd()); !ok) return fail(ok.error());
  }
  if (auto ok = nonblocking(err.fd()); !ok) return fail(ok.error());
  const auto deadline = Clock::now() + timeout;
  bool exited = false;
  bool out_eof = true;
  bool err_eof = false;
  std::optional<std::string> error;
  Output result;
  // One round: reads what the streams have and looks for the exit. True when
  // everything is read and the child has exited, or on a failure.
  auto round = [&] {
    if (stdout_cap) {
      auto eof = drain(out.fd(), result.out, *stdout_cap, cancel);
      if (!eof) error = eof.error();
      out_eof = eof && *eof;
    }
    if (!error) {
      auto eof = drain(err.fd(), result.err, stderr_cap, cancel);
      if (!eof) error = eof.error();
      err_eof = eof && *eof;
    }
    if (!error && !exited) {
      auto status = owned.child().try_wait();
      if (!status) {
        error = status.error();
      } else if (*status) {
        result.status = **status;
        exited = true;
      }
    }
    return error || (out_eof && err_eof && exited);
  };
  bool finished = kestrune::poll_until(deadline, run_poll_step, [&] { return round() || exited; });
  // Once the child has exited, its pipes (held open by a grandchild) get
  // only a short grace.
  if (finished && !error && exited && !(out_eof && err_eof))
    finished = kestrune::poll_until(std::min(deadline, Clock::now() + after_exit_grace), run_poll_step, round);
  if (error) return fail(*error);
  if (finished && out_eof && err_eof && exited) return result;
  if (!stdout_cap)
    return fail("helper process execution or stderr read timed out (exited: " + flag(exited) +
                ", stderr_eof: " + flag(err_eof) + ")");
  return fail("helper process execution or output read timed out (exited: " + flag(exited) +
              ", stdout_eof: " + flag(out_eof) + ", stderr_eof: " + flag(err_eof) + ")");
}

}  // namespace

Result<Output> output_cancellable(Command command, std::chrono::milliseconds timeout, std::size_t stdout_cap,
                                  const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load()) return fail(std::string(cancelled_text));
  command.set_stdin(Stdio::null).set_stdout(Stdio::piped).set_stderr(Stdio::piped);
  auto owned = OwnedCommand::spawn(command);
  if (!owned) return fail(owned.error());
  auto result = capture(*owned, timeout, stdout_cap, stderr_cap_bytes, cancel);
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
