#include "base/byte_budget.hpp"

#include <algorithm>

namespace kestrune {

struct ByteBudget::Share::Member {
  std::function<void()> give_way;
  std::atomic<std::size_t> held{0};
  std::atomic<bool> waiting{false};
  // Asked once; its bytes are on their way back.
  std::atomic<bool> asked{false};
};

ByteBudget::Share::Share(ByteBudget& budget, std::function<void()> give_way)
    : budget_(&budget), member_(std::make_shared<Member>()) {
  member_->give_way = std::move(give_way);
  std::lock_guard hold(budget.lock_);
  std::erase_if(budget.members_, [](const std::weak_ptr<Member>& m) { return m.expired(); });
  budget.members_.push_back(member_);
}

bool ByteBudget::Share::resize(std::size_t bytes) {
  if (budget_ == nullptr) return true;
  if (bytes > held_) {
    const std::size_t more = bytes - held_;
    const bool took = member_ ? budget_->take_making_way(*member_, more) : budget_->take(more);
    if (!took) return false;
  }
  if (bytes < held_) budget_->give_back(held_ - bytes);
  held_ = bytes;
  if (member_) member_->held.store(bytes, std::memory_order_relaxed);
  return true;
}

void ByteBudget::Share::set_waiting(bool waiting) {
  if (member_) member_->waiting.store(waiting, std::memory_order_relaxed);
}

void ByteBudget::Share::release() {
  (void)resize(0);
  member_.reset();
}

void ByteBudget::give_back(std::size_t bytes) {
  used_.fetch_sub(bytes, std::memory_order_relaxed);
  // Taken and dropped so that a waiter between its check and its wait still
  // sees the notification.
  { std::lock_guard hold(lock_); }
  returned_.notify_all();
}

bool ByteBudget::take_making_way(const Share::Member& asking, std::size_t bytes) {
  if (take(bytes)) return true;
  const auto deadline = std::chrono::steady_clock::now() + give_way_wait;
  std::unique_lock hold(lock_);
  for (;;) {
    if (take(bytes)) return true;
    // Already asked holders count as giving way; only when none is on its
    // way is the next one asked.
    std::shared_ptr<Share::Member> largest;
    bool on_the_way = false;
    for (const auto& weak : members_) {
      auto member = weak.lock();
      if (!member || member.get() == &asking) continue;
      if (member->asked.load(std::memory_order_relaxed)) {
        on_the_way = on_the_way || member->held.load(std::memory_order_relaxed) > 0;
        continue;
      }
      if (!member->waiting.load(std::memory_order_relaxed)) continue;
      if (!largest || member->held.load(std::memory_order_relaxed) > largest->held.load(std::memory_order_relaxed))
        largest = std::move(member);
    }
    if (!on_the_way) {
      // The asking holder, holding the most, gives way itself.
      if (!largest || largest->held.load(std::memory_order_relaxed) <= asking.held.load(std::memory_order_relaxed))
        return false;
      largest->asked.store(true, std::memory_order_relaxed);
      hold.unlock();
      largest->give_way();
      hold.lock();
      continue;
    }
    if (returned_.wait_until(hold, deadline) == std::cv_status::timeout) return take(bytes);
  }
}

}  // namespace kestrune
