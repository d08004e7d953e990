// A mutex that remembers a holder that threw while holding it ("poisoned").
#pragma once

#include <atomic>
#include <exception>
#include <optional>
#include <variant>
#include <mutex>
#include <utility>

namespace kestrune {

// Data behind a mutex. When a holder's guard is destroyed while an exception
// unwinds through it, the mutex becomes poisoned for good: later holders are
// told, so that no caller silently works on state a failed holder left half
// changed. Call sites turn poisoning into their own failure texts.
template <class T = std::monostate>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    // True when an earlier holder failed while holding the lock.
    [[nodiscard]] bool poisoned() const { return owner_->poisoned_; }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    // Releases the lock early; the guard is empty afterwards.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guarded& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {
      if (!lock_.owns_lock()) owner_ = nullptr;
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Check poisoned() before trusting the data.
  Guard lock() { return Guard(*this); }

  // Takes the lock only when it is free; empty optional when it is held.
  std::optional<Guard> try_lock() {
    Guard guard(*this, std::try_to_lock);
    if (guard.owner_ == nullptr) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // True when a holder failed while holding the lock.
  [[nodiscard]] bool poisoned() const { return poisoned_; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kestrune
