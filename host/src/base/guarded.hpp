// A mutex that remembers a holder that threw while holding it ("poisoned").
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune {

// The failure text of a lock whose previous holder failed.
inline constexpr std::string_view text_poisoned = "poisoned lock: another task failed inside";

// Thrown when a guard's value is reached on a poisoned lock without asking
// poisoned() first: a forgotten check ends the task instead of letting it work
// on state a failed holder left half changed.
class PoisonedLock : public std::logic_error {
 public:
  PoisonedLock() : std::logic_error(std::string(text_poisoned)) {}
};

// Data behind a mutex. When a holder's guard is destroyed while an exception
// unwinds through it, the mutex becomes poisoned for good: later holders are
// told, so that no caller silently works on state a failed holder left half
// changed. Call sites turn poisoning into their own failure texts.
//
// A guard hands out its value only once poisoned() was asked or the lock is
// sound: reaching the value of a poisoned lock without asking throws
// PoisonedLock. A holder that means to work on poisoned data asks poisoned()
// and goes on; it cannot ignore the case by accident.
template <class T = std::monostate>
class Guarded {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_),
          asked_(other.asked_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    // True when an earlier holder failed while holding the lock. Asking it
    // opens the value to this holder whatever the answer.
    [[nodiscard]] bool poisoned() const {
      asked_ = true;
      return owner_->poisoned_;
    }
    T& operator*() const { return value(); }
    T* operator->() const { return &value(); }
    // Releases the lock early; the guard is empty afterwards.
    void unlock() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_ = nullptr;
      lock_.unlock();
    }

   private:
    friend class Guarded;
    T& value() const {
      if (!asked_ && owner_->poisoned_) throw PoisonedLock();
      return owner_->value_;
    }
    explicit Guard(Guarded& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guarded& owner, std::try_to_lock_t)
        : owner_(&owner), lock_(owner.mutex_, std::try_to_lock), exceptions_(std::uncaught_exceptions()) {
      if (!lock_.owns_lock()) owner_ = nullptr;
    }
    Guard(Guarded& owner, std::chrono::steady_clock::time_point deadline)
        : owner_(&owner), lock_(owner.mutex_, deadline), exceptions_(std::uncaught_exceptions()) {
      if (!lock_.owns_lock()) owner_ = nullptr;
    }
    Guarded* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_;
    mutable bool asked_ = false;
  };

  Guarded() = default;
  template <class... Args>
  explicit Guarded(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Waits for the lock. Check poisoned() before trusting the data.
  [[nodiscard]] Guard lock() { return Guard(*this); }

  // Takes the lock only when it is free; empty optional when it is held.
  [[nodiscard]] std::optional<Guard> try_lock() {
    Guard guard(*this, std::try_to_lock);
    if (guard.owner_ == nullptr) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // Waits for the lock until `deadline`, woken when it is released rather
  // than trying again on a timer; empty optional when it is still held then.
  [[nodiscard]] std::optional<Guard> try_lock_until(std::chrono::steady_clock::time_point deadline) {
    Guard guard(*this, deadline);
    if (guard.owner_ == nullptr) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  // True when a holder failed while holding the lock.
  [[nodiscard]] bool poisoned() const { return poisoned_; }

 private:
  std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace kestrune
