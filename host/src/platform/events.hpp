// Events as descriptors, so that a thread waits for everything it waits for
// in one `poll`: a stop token, the exit of a process, and its own pipes and
// sockets, with no timer slices.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <poll.h>
#include <sys/types.h>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/unique_fd.hpp"
#include "platform/platform.hpp"

namespace platform {

// A descriptor that turns readable once a stop token is stopped, and stays
// so. Without a token it is -1, which `poll` skips.
class StopDescriptor {
 public:
  // Watches `stop` when given; the system error's text when no descriptor
  // can be had.
  static kestrune::Result<StopDescriptor> watch(const kestrune::StopToken* stop);

  [[nodiscard]] int fd() const { return wake_ ? wake_->fd() : -1; }

 private:
  StopDescriptor() = default;
  // The wake-up first, so that the subscription that notifies it is
  // dropped before it closes.
  std::optional<WakeUp> wake_;
  kestrune::StopToken::Subscription subscription_;
};

// A descriptor that turns readable once a process has exited (not reaped:
// its exit status stays for whoever waits for it). On Linux a pidfd; on
// macOS a kqueue holding an EVFILT_PROC filter with NOTE_EXIT for the pid.
class ProcessExit {
 public:
  // Watches `pid`; the system error's text when it cannot. For a child of
  // this process not reaped yet the pid cannot name another process; for any
  // other process the caller checks its identity after watching it.
  static kestrune::Result<ProcessExit> watch(pid_t pid);

  [[nodiscard]] int fd() const { return fd_.get(); }
  // True once the process has exited; never blocks.
  [[nodiscard]] bool exited() const;

 private:
  explicit ProcessExit(kestrune::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrune::UniqueFd fd_;
};

// What ended a wait of `poll_ready`.
enum class Ready { input, stopped, timed_out };

// Polls `fds` together with `stop` (when valid) until one of `fds` has an
// event (their `revents` are then set), the token is stopped or `deadline`
// passes; a stopped token wins over input. An interrupted poll is resumed.
// The system error's text when poll fails.
kestrune::Result<Ready> poll_ready(std::span<pollfd> fds, const StopDescriptor& stop,
                                   std::chrono::steady_clock::time_point deadline);

}  // namespace platform
