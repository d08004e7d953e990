#include "platform/events.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace platform {
namespace {

// Milliseconds until `deadline` for poll, rounded up so that a wait never
// ends just before it.
int poll_timeout(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

}  // namespace

kestrune::Result<StopDescriptor> StopDescriptor::watch(const kestrune::StopToken* stop) {
  StopDescriptor watched;
  if (stop == nullptr) return watched;
  auto wake = WakeUp::create();
  if (!wake) return kestrune::fail(wake.error());
  watched.wake_.emplace(std::move(*wake));
  // The wake-up lives in this object, which may move: the callback keeps
  // the descriptor number, valid until the subscription is dropped first.
  watched.subscription_ = stop->subscribe([fd = watched.wake_->fd()] { WakeUp::notify_fd(fd); });
  return watched;
}

kestrune::Result<Ready> poll_ready(std::span<pollfd> fds, const StopDescriptor& stop,
                                   std::chrono::steady_clock::time_point deadline) {
  std::vector<pollfd> all(fds.begin(), fds.end());
  all.push_back(pollfd{stop.fd(), POLLIN, 0});
  for (;;) {
    const int ready = ::poll(all.data(), all.size(), poll_timeout(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return kestrune::fail(kestrune::errno_text(errno));
    }
    std::copy(all.begin(), all.end() - 1, fds.begin());
    if (all.back().revents != 0) return Ready::stopped;
    if (ready > 0) return Ready::input;
    if (std::chrono::steady_clock::now() >= deadline) return Ready::timed_out;
  }
}

}  // namespace platform
