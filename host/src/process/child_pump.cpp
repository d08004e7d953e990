/*
 * Feeds a child's piped output to sinks while waiting for the child to exit. Each turn of the loop
 * in pump empties both pipes, asks whether the child has exited, checks the reasons to finish and
 * then sleeps until a descriptor is ready or the nearest time limit is reached. Read and sink
 * failures come back as errors, whereas a passed deadline, a stop request or the caller's wish to
 * leave is recorded in the result. Nothing here kills the child, so after such an early return it
 * may still be running.
 */
#include "process/child_pump.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/events.hpp"

namespace owned_command {
namespace {

using kestrune::fail;
using Clock = std::chrono::steady_clock;

constexpr std::string_view read_failed_text = "failed to read helper process output";
constexpr std::string_view exceeded_text = "helper process output exceeded limit";

// One piped stream of the child and where its bytes go.
struct Stream {
  int fd = -1;
  const Sink* sink = nullptr;
  // A stream without a pipe or sink keeps this default, so it is neither read nor waited for.
  bool ended = true;

  // Hands what the pipe holds now to the sink: at its end the stream is
  // marked ended.
  Status drain(std::vector<char>& block) {
    // Runs until the pipe is empty, which relies on open_stream having made the descriptor
    // non-blocking.
    while (!ended) {
      const ssize_t n = ::read(fd, block.data(), block.size());
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
        if (errno == EINTR) continue;
        return fail(kestrune::sys_failure(read_failed_text, errno));
      }
      if (n == 0) {
        ended = true;
        return {};
      }
      if (auto taken = (*sink)(std::string_view(block.data(), static_cast<std::size_t>(n))); !taken) return taken;
    }
    return {};
  }
};

Result<Stream> open_stream(Pipe* pipe, const Sink& sink) {
  if (pipe == nullptr || !pipe->valid() || !sink) return Stream{};
  if (auto ok = nonblocking(pipe->fd()); !ok) return fail(ok.error());
  // Only the sink's address is kept, so the plan must outlive the stream.
  return Stream{.fd = pipe->fd(), .sink = &sink, .ended = false};
}

}  // namespace

Sink capped_sink(std::string& buffer, std::size_t cap) {
  return [&buffer, cap](std::string_view bytes) -> Status {
    // Clamping the size to the cap keeps the unsigned subtraction from wrapping. With a cap of 10
    // and 8 bytes held, 2 more fit; a block of 3 fails and none of it is appended.
    if (bytes.size() > cap - std::min(buffer.size(), cap)) return fail(std::string(exceeded_text));
    buffer.append(bytes);
    return {};
  };
}

Result<Pumped> pump(Child& child, const PumpPlan& plan) {
  auto out = open_stream(plan.out, plan.on_out);
  if (!out) return fail(out.error());
  auto err = open_stream(plan.err, plan.on_err);
  if (!err) return fail(err.error());
  auto stop_fd = platform::StopDescriptor::watch(plan.stop);
  if (!stop_fd) return fail(stop_fd.error());
  // Not reaped yet, so the pid still names this child. Without a descriptor
  // for its exit, the poll looks for it in short steps.
  auto exit = platform::ProcessExit::watch(child.id());
  std::vector<char> block(pump_block_bytes);
  Pumped pumped;
  std::optional<Clock::time_point> grace_end;
  for (;;) {
    // Both pipes are emptied before each wait, since a child blocked on a full pipe could never
    // exit.
    if (auto read = out->drain(block); !read) return fail(read.error());
    if (auto read = err->drain(block); !read) return fail(read.error());
    if (!pumped.status) {
      auto exited = child.try_wait();
      if (!exited) return fail(exited.error());
      pumped.status = *exited;
    }
    pumped.out_ended = out->ended;
    pumped.err_ended = err->ended;
    const auto now = Clock::now();
    // Exit alone is not enough, as output may still be in the pipes. A grandchild that inherited a
    // pipe can hold it open, so the grace period bounds that wait.
    if (pumped.status && (pumped.streams_ended() || (grace_end && now >= *grace_end))) return pumped;
    if (now >= plan.deadline) {
      pumped.end = PumpEnd::timed_out;
      return pumped;
    }
    if (plan.leaving && plan.leaving()) {
      pumped.end = PumpEnd::left;
      return pumped;
    }
    // Set once, so output that keeps arriving cannot extend it.
    if (pumped.status && !grace_end) grace_end = std::min(plan.deadline, now + after_exit_grace);
    auto until = grace_end ? *grace_end : plan.deadline;
    if (!grace_end && !exit) until = std::min(until, now + unwatched_exit_step);
    if (plan.leaving) until = std::min(until, now + plan.leaving_step);
    // poll ignores negative descriptors. An ended pipe or an exited child would otherwise be ready
    // at once on every turn, and the loop would spin.
    pollfd fds[3] = {{out->ended ? -1 : out->fd, POLLIN, 0},
                     {err->ended ? -1 : err->fd, POLLIN, 0},
                     {pumped.status || !exit ? -1 : exit->fd(), POLLIN, 0}};
    auto ready = platform::poll_ready(fds, *stop_fd, until);
    if (!ready) return fail(ready.error());
    if (*ready == platform::Ready::stopped) {
      pumped.end = PumpEnd::stopped;
      return pumped;
    }
  }
}

}  // namespace owned_command
