// The owned, identity-pinned helper process and its bounded runners: every
// signal goes through the identity read right after spawn, and every run has
// a time-out and an output cap.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "process/command.hpp"
#include "process/process_identity.hpp"

namespace owned_command {

// A helper child whose process identity is pinned right after spawn; every
// signal sent to it goes through that identity.
class OwnedCommand {
 public:
  // Spawns the command and pins the child's identity. A child whose
  // identity cannot be read is still returned, without an identity.
  static Result<OwnedCommand> spawn(const Command& command);

  // Stops the child: TERM, 250 ms, KILL, 500 ms. Succeeds once it exited.
  Status stop();
  // Waits until the child exits or `deadline` passes; past it, stops the
  // child and fails.
  Result<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline);

  [[nodiscard]] const std::optional<process_identity::ProcessIdentity>& identity() const { return identity_; }
  Child& child() { return child_; }

 private:
  // Waits until the child exits or `deadline` passes: the exit status, or
  // nullopt while it still runs.
  Result<std::optional<ExitStatus>> exit_by(std::chrono::steady_clock::time_point deadline);

  OwnedCommand(std::optional<process_identity::ProcessIdentity> identity, Child child)
      : identity_(std::move(identity)), child_(std::move(child)) {}
  std::optional<process_identity::ProcessIdentity> identity_;
  Child child_;
};

// The result of `status_with_stderr`: standard output went to the null device.
struct StderrOutput {
  ExitStatus status{0};
  std::string err;
};

// Largest standard error `output_cancellable` keeps, in bytes.
inline constexpr std::size_t stderr_cap_bytes = 65'536;

// Runs the command with null input and captured outputs, bounded by the
// time-out, the standard-output cap and the optional stop token.
Result<Output> output_cancellable(Command command, std::chrono::milliseconds timeout, std::size_t stdout_cap,
                                  const kestrune::StopToken* stop = nullptr);

// Runs the command with null input and output, capturing standard error up
// to `stderr_cap` bytes, bounded by the time-out.
Result<StderrOutput> status_with_stderr(Command command, std::chrono::milliseconds timeout, std::size_t stderr_cap);

}  // namespace owned_command
