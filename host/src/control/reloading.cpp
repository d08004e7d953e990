#include "control/reloading.hpp"

#include <cerrno>
#include <poll.h>

namespace control {

kestrune::Result<std::shared_ptr<ReloadingFlag>> ReloadingFlag::create() {
  auto wake = platform::WakeUp::create();
  if (!wake) return kestrune::fail(wake.error());
  return std::shared_ptr<ReloadingFlag>(new ReloadingFlag(std::move(*wake)));
}

void ReloadingFlag::set() {
  set_.store(true, std::memory_order_release);
  wake_.notify();
}

void ReloadingFlag::wait_for_input(int fd) const { wait(fd, -1); }

bool ReloadingFlag::wait_for(std::chrono::milliseconds timeout) const {
  wait(-1, static_cast<int>(timeout.count()));
  return is_set();
}

// One poll over the wake-up and, when given, `fd` (a negative descriptor is
// skipped by poll). An interrupted poll just returns: every caller checks
// again what it waits for.
void ReloadingFlag::wait(int fd, int timeout_ms) const {
  if (is_set()) return;
  pollfd fds[2] = {{wake_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  (void)::poll(fds, 2, timeout_ms);
}

}  // namespace control
