// A one-shot channel: one value from one sender to one receiver. The
// receiver learns when the sender went away without sending, so a sender
// that ended early (a panic included) never leaves it waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/stop_token.hpp"

namespace kestrune {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

// A sender and its receiver, connected.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot();

namespace one_shot_detail {

template <class T>
struct Slot {
  std::mutex lock;
  std::condition_variable ready;
  std::optional<T> value;
  bool sender_gone = false;
};

}  // namespace one_shot_detail

// The sending half. Sending never blocks; only the first value counts.
// Dropping it unsent closes the channel.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { close(); }

  void send(T value) {
    if (!slot_) return;
    std::lock_guard guard(slot_->lock);
    if (!slot_->value) slot_->value = std::move(value);
    slot_->ready.notify_all();
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotSender(std::shared_ptr<one_shot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  void close() {
    if (!slot_) return;
    std::lock_guard guard(slot_->lock);
    slot_->sender_gone = true;
    slot_->ready.notify_all();
  }
  std::shared_ptr<one_shot_detail::Slot<T>> slot_;
};

// The receiving half.
template <class T>
class OneShotReceiver {
 public:
  // What a wait found: the value, a sender gone without one, a stopped
  // token, or nothing yet.
  enum class Wait { value, closed, stopped, timed_out };

  // Waits until a value arrives, the sender is gone, `stop` (when given) is
  // stopped or `deadline` passes; a value found is moved into `out`. A value
  // already there wins over a stopped token.
  Wait wait_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out,
                  const StopToken* stop = nullptr) {
    StopToken::Subscription woken;
    if (stop != nullptr) {
      woken = stop->subscribe([slot = slot_] {
        std::lock_guard guard(slot->lock);
        slot->ready.notify_all();
      });
    }
    std::unique_lock guard(slot_->lock);
    slot_->ready.wait_until(guard, deadline,
                            [&] { return slot_->value.has_value() || slot_->sender_gone || stopped(stop); });
    if (!slot_->value && !slot_->sender_gone && stopped(stop)) return Wait::stopped;
    return take(out);
  }
  // Waits with no deadline.
  Wait wait(std::optional<T>& out) {
    std::unique_lock guard(slot_->lock);
    slot_->ready.wait(guard, [&] { return slot_->value.has_value() || slot_->sender_gone; });
    return take(out);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot<T>();
  explicit OneShotReceiver(std::shared_ptr<one_shot_detail::Slot<T>> slot) : slot_(std::move(slot)) {}
  Wait take(std::optional<T>& out) {
    if (slot_->value) {
      out = std::move(slot_->value);
      slot_->value.reset();
      return Wait::value;
    }
    return slot_->sender_gone ? Wait::closed : Wait::timed_out;
  }
  std::shared_ptr<one_shot_detail::Slot<T>> slot_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto slot = std::make_shared<one_shot_detail::Slot<T>>();
  return {OneShotSender<T>(slot), OneShotReceiver<T>(slot)};
}

}  // namespace kestrune
