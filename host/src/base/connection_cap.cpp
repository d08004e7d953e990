#include "base/connection_cap.hpp"

#include <sys/socket.h>

namespace kestrune {

void LiveConnection::close() {
  std::lock_guard guard(lock_);
  socket_.reset();
}

void LiveConnection::wake() {
  std::lock_guard guard(lock_);
  if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RD);
}

bool LiveConnection::closed() {
  std::lock_guard guard(lock_);
  return !socket_.valid();
}

ConnectionCap::Room ConnectionCap::make_room() {
  std::erase_if(live_, [](const std::shared_ptr<LiveConnection>& live) { return live->closed(); });
  std::size_t counted = 0;
  LiveConnection* longest_idle = nullptr;
  std::chrono::steady_clock::rep longest_since{};
  for (const auto& live : live_) {
    if (live->evicted) continue;
    ++counted;
    const auto since = live->idle_since();
    if (since && (longest_idle == nullptr || *since < longest_since)) {
      longest_idle = live.get();
      longest_since = *since;
    }
  }
  if (counted < max_) return Room::free;
  if (longest_idle == nullptr) return Room::none;
  // Its thread sees the end of its stream and closes it; a request that
  // arrived meanwhile is still answered.
  longest_idle->evicted = true;
  longest_idle->wake();
  return Room::made;
}

void ConnectionCap::wake_all() {
  for (const auto& live : live_) live->wake();
}

}  // namespace kestrune
