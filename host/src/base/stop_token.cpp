/*
 * Implements a one-way stop flag in shared state, with a condition variable for waiters and a list
 * of callbacks for subscribers. `request_stop` sets the flag, wakes the waiters, then runs the
 * listed callbacks on the calling thread. Two mutexes split the work, and `callbacks_lock` is
 * taken before `lock` where both are held. `RenewableStop` swaps in a new token when a stopped one
 * is cleared.
 */
#include "base/stop_token.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

namespace kestrune {

struct StopToken::Subscription::Entry {
  std::shared_ptr<StopToken::State> state;
  std::function<void()> callback;
};

struct StopToken::State {
  // Guards the flag; never held while a callback runs.
  std::mutex lock;
  std::condition_variable stopped;
  bool requested = false;
  // Held while callbacks run and while the list changes, so that a dropped
  // subscription never outlives a running callback. `lock` may be taken
  // inside it, never the other way round.
  std::mutex callbacks_lock;
  // The raw pointers stay valid because `~Subscription` erases its entry under `callbacks_lock`
  // before the entry is freed.
  std::vector<Subscription::Entry*> callbacks;
};

StopToken::StopToken() : state_(std::make_shared<State>()) {}

void StopToken::request_stop() const {
  {
    std::lock_guard guard(state_->lock);
    // A second caller returns here at once, possibly before the first has finished the callbacks.
    if (state_->requested) return;
    state_->requested = true;
  }
  state_->stopped.notify_all();
  std::lock_guard guard(state_->callbacks_lock);
  for (Subscription::Entry* entry : state_->callbacks) entry->callback();
  state_->callbacks.clear();
}

bool StopToken::stop_requested() const {
  std::lock_guard guard(state_->lock);
  return state_->requested;
}

bool StopToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock guard(state_->lock);
  return state_->stopped.wait_until(guard, deadline, [&] { return state_->requested; });
}

bool StopToken::wait_for(std::chrono::steady_clock::duration timeout) const {
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

StopToken::Subscription StopToken::subscribe(std::function<void()> callback) const {
  Subscription subscription;
  auto entry = std::make_shared<Subscription::Entry>(Subscription::Entry{state_, std::move(callback)});
  {
    // Holding `callbacks_lock` across the check and the insert leaves no gap: `request_stop`
    // either finds the entry in the list, or has set the flag already and the callback runs below.
    std::lock_guard callbacks(state_->callbacks_lock);
    std::unique_lock guard(state_->lock);
    if (!state_->requested) {
      state_->callbacks.push_back(entry.get());
      subscription.entry_ = std::move(entry);
      return subscription;
    }
  }
  entry->callback();
  return subscription;
}

StopToken::Subscription& StopToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription dropped(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

StopToken::Subscription::~Subscription() {
  if (!entry_) return;
  std::lock_guard guard(entry_->state->callbacks_lock);
  std::erase(entry_->state->callbacks, entry_.get());
}

StopToken RenewableStop::token() const {
  std::lock_guard guard(lock_);
  return current_;
}

bool RenewableStop::is_set() const {
  std::lock_guard guard(lock_);
  return current_.stop_requested();
}

void RenewableStop::set(bool stop) {
  StopToken stopping;
  {
    std::lock_guard guard(lock_);
    if (!stop) {
      // A token not yet stopped is kept, so that work already holding it still hears a later
      // `set(true)`.
      if (current_.stop_requested()) current_ = StopToken();
      return;
    }
    stopping = current_;
  }
  // Outside the lock: the token's subscribers may take locks of their own.
  stopping.request_stop();
}

}  // namespace kestrune
