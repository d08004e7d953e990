// The one loop that moves a running child's piped output to its readers:
// standard output and standard error as they come, the child's exit, a
// deadline, a stop token and a short grace for pipes a grandchild keeps
// open, all in one poll. The bounded runners, the shell update helper's
// child run and the archive download are all built on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "process/command.hpp"

namespace owned_command {

// Once the child has exited, pipes still held open (a grandchild holds
// them) get this long to deliver what is left.
inline constexpr std::chrono::milliseconds after_exit_grace{250};
// Only when the child's exit cannot be watched through a descriptor is it
// looked at this often instead.
inline constexpr std::chrono::milliseconds unwatched_exit_step{10};
// The most one read takes from a pipe.
inline constexpr std::size_t pump_block_bytes = 65'536;

// Takes the bytes of one stream as they come; a failure ends the pump.
using Sink = std::function<Status(std::string_view)>;

// A sink that appends to `buffer` and fails with "helper process output
// exceeded limit" once it would hold more than `cap` bytes.
Sink capped_sink(std::string& buffer, std::size_t cap);

// What one pump reads and how long it may run. A stream whose pipe is null
// or closed is not read and counts as ended.
struct PumpPlan {
  Pipe* out = nullptr;
  Sink on_out;
  Pipe* err = nullptr;
  Sink on_err;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  const kestrune::StopToken* stop = nullptr;
  // Asked at least every `leaving_step`: true ends the pump (the daemon is
  // going away and leaves the child to others).
  std::function<bool()> leaving;
  std::chrono::milliseconds leaving_step{0};
};

// Why a pump ended.
enum class PumpEnd {
  finished,   // the child exited; its streams ended or their grace ran out
  timed_out,  // the deadline passed first
  stopped,    // the stop token was stopped
  left,       // `leaving` said so
};

struct Pumped {
  PumpEnd end = PumpEnd::finished;
  // Set once the child was seen to exit (always with `finished`).
  std::optional<ExitStatus> status;
  bool out_ended = false;
  bool err_ended = false;
  [[nodiscard]] bool streams_ended() const { return out_ended && err_ended; }
};

// Runs the plan against `child` (not reaped yet) until one of the ends
// above; the pipes are made non-blocking. Fails on a failed read, poll or
// wait, or with a sink's own failure.
Result<Pumped> pump(Child& child, const PumpPlan& plan);

}  // namespace owned_command
