#include "upgrade/shared_upgrades.hpp"

namespace upgrade {
namespace {

std::uint8_t bit(Event event) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(event)); }

}  // namespace

void Inbox::post(Event event) {
  {
    // Under the lock, so that a waiter between its check and its wait
    // cannot miss the wake-up.
    std::lock_guard guard(lock_);
    pending_.fetch_or(bit(event), std::memory_order_acq_rel);
  }
  posted_.notify_all();
}

bool Inbox::take(Event event) {
  return (pending_.fetch_and(static_cast<std::uint8_t>(~bit(event)), std::memory_order_acq_rel) & bit(event)) != 0;
}

void Inbox::withdraw(Event event) { (void)take(event); }

bool Inbox::pending(Event event) const { return (pending_.load(std::memory_order_acquire) & bit(event)) != 0; }

bool Inbox::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  return posted_.wait_for(guard, timeout, [&] { return pending_.load(std::memory_order_acquire) != 0; });
}

}  // namespace upgrade
