// The reloading flag: set once a "quit" or "service.detach" reply has been
// delivered; it ends the accept loop and turns away every later request.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "base/result.hpp"
#include "platform/platform.hpp"

namespace control {

// Setting the flag also wakes whoever waits on it, so the accept loop waits
// for a connection and for the flag together instead of on a timer.
class ReloadingFlag {
 public:
  // Shared by the accept loop and every connection thread.
  static kestrune::Result<std::shared_ptr<ReloadingFlag>> create();

  ReloadingFlag(const ReloadingFlag&) = delete;
  ReloadingFlag& operator=(const ReloadingFlag&) = delete;

  [[nodiscard]] bool is_set() const { return set_.load(std::memory_order_acquire); }
  // The flag alone, for code that only reads it.
  [[nodiscard]] const std::atomic<bool>& flag() const { return set_; }
  // Sets the flag and wakes every waiter; safe from any thread.
  void set();

  // Waits until `fd` has input or the flag is set, with no timer: whoever
  // sets the flag ends the wait.
  void wait_for_input(int fd) const;
  // Waits until the flag is set or `timeout` has passed; true when set.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  explicit ReloadingFlag(platform::WakeUp wake) : wake_(std::move(wake)) {}
  void wait(int fd, int timeout_ms) const;

  std::atomic<bool> set_{false};
  platform::WakeUp wake_;
};

}  // namespace control
