// A bound on bytes that many holders keep at once, such as the partial lines
// of every open connection: each holder takes its share before it grows.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrune {

class ByteBudget {
 public:
  // How long a holder that asked others to give way waits for their bytes.
  static constexpr std::chrono::seconds give_way_wait{5};

  explicit ByteBudget(std::size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Bytes held by all shares now.
  [[nodiscard]] std::size_t used() const { return used_.load(std::memory_order_relaxed); }

  // What one holder has taken of a budget; given back as it shrinks and when
  // it goes away. An empty share (no budget) grows without bound.
  //
  // A share with a give-way action takes part in making room: when the
  // budget runs short for one of them, the share holding most of it while
  // its holder is still short of what it waits for (`set_waiting`) is asked
  // to give way, and the asking one waits for the bytes to come back. A share
  // that itself holds the most gives way instead: it fails.
  class Share {
   public:
    // What the budget knows of a share that takes part in making room.
    struct Member;

    Share() = default;
    explicit Share(ByteBudget& budget) : budget_(&budget) {}
    Share(ByteBudget& budget, std::function<void()> give_way);
    Share(Share&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)),
          held_(std::exchange(other.held_, 0)),
          member_(std::move(other.member_)) {}
    Share& operator=(Share&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        held_ = std::exchange(other.held_, 0);
        member_ = std::move(other.member_);
      }
      return *this;
    }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { release(); }

    // Makes this share `bytes`. False, and the share unchanged, when growing
    // to it would take the budget past its limit and no other holder gave
    // way in time.
    [[nodiscard]] bool resize(std::size_t bytes);

    // Whether the holder still waits for the rest of what its bytes begin
    // (a line without its end); only such a holder is asked to give way.
    void set_waiting(bool waiting);

   private:
    void release();

    ByteBudget* budget_ = nullptr;
    std::size_t held_ = 0;
    std::shared_ptr<Member> member_;
  };

 private:
  bool take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t bytes);
  // Takes `bytes` for `asking`, asking the largest waiting holder to give way
  // while the budget is short; false when `asking` holds the most itself or
  // the bytes do not come back in time.
  bool take_making_way(const Share::Member& asking, std::size_t bytes);

  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
  // Only shares with a give-way action are listed, and only they wait.
  std::mutex lock_;
  std::condition_variable returned_;
  std::vector<std::weak_ptr<Share::Member>> members_;
};

}  // namespace kestrune
