#include "base/connection_cap.hpp"

#include <sys/socket.h>

namespace kestrune {

void LiveConnection::close() {
  std::lock_guard guard(lock_);
  socket_.reset();
}

void LiveConnection::wake() {
  std::lock_guard guard(lock_);
  woken_ = true;
  if (socket_.valid()) ::shutdown(socket_.get(), stalled_since() ? SHUT_RDWR : SHUT_RD);
}

void LiveConnection::reply_stalled() {
  std::lock_guard guard(lock_);
  stalled_since_.store(now(), std::memory_order_release);
  // Woken before the stall began: the write that follows fails at once.
  if (woken_ && socket_.valid()) ::shutdown(socket_.get(), SHUT_WR);
}

bool LiveConnection::closed() {
  std::lock_guard guard(lock_);
  return !socket_.valid();
}

ConnectionCap::Room ConnectionCap::make_room() {
  std::erase_if(live_, [](const std::shared_ptr<LiveConnection>& live) { return live->closed(); });
  std::size_t counted = 0;
  LiveConnection* chosen = nullptr;
  bool chosen_stalled = false;
  std::chrono::steady_clock::rep chosen_since{};
  for (const auto& live : live_) {
    if (live->evicted) continue;
    ++counted;
    const auto stalled = live->stalled_since();
    const auto since = stalled ? stalled : live->idle_since();
    if (!since) continue;
    const bool better = chosen == nullptr || (stalled && !chosen_stalled) ||
                        (stalled.has_value() == chosen_stalled && *since < chosen_since);
    if (better) {
      chosen = live.get();
      chosen_stalled = stalled.has_value();
      chosen_since = *since;
    }
  }
  if (counted < max_) return Room::free;
  if (chosen == nullptr) return Room::none;
  // Its thread sees the end of its stream, or its stalled write fails, and
  // closes it; a request that arrived meanwhile is still answered.
  chosen->evicted = true;
  chosen->wake();
  return Room::made;
}

void ConnectionCap::wake_all() {
  for (const auto& live : live_) live->wake();
}

}  // namespace kestrune
