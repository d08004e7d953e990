// A bound on bytes that many holders keep at once, such as the partial lines
// of every open connection: each holder takes its share before it grows.
#pragma once

#include <atomic>
#include <cstddef>
#include <utility>

namespace kestrune {

class ByteBudget {
 public:
  constexpr explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes held by all shares now.
  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // What one holder has taken of a budget; given back as it shrinks and when
  // it goes away. An empty share (no budget) grows without bound.
  class Share {
   public:
    Share() = default;
    explicit Share(ByteBudget& budget) : budget_(&budget) {}
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), held_(std::exchange(other.held_, 0)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        (void)resize(0);
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { (void)resize(0); }

    // Makes this share `bytes`. False, and the share unchanged, when growing
    // to it would take the budget past its limit.
    [[nodiscard]] bool resize(std::size_t bytes) {
      if (budget_ == nullptr) return true;
      if (bytes > held_ && !budget_->take(bytes - held_)) return false;
      if (bytes < held_) budget_->give_back(held_ - bytes);
      held_ = bytes;
      return true;
    }

   private:
    ByteBudget* budget_ = nullptr;
    std::size_t held_ = 0;
  };

 private:
  bool take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

}  // namespace kestrune
