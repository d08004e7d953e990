// The one way to ask work to stop: a token set once by anyone holding it and
// watched by everyone doing the work. A wait on a condition takes it as a
// predicate, a wait with a deadline waits on it directly, and a wait on
// descriptors watches it through `platform::StopDescriptor`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrune {

// Copies share one state: stopping one stops them all. Safe from any thread.
class StopToken {
 public:
  // A token not stopped yet.
  StopToken();

  // Stops the token for good and wakes every waiter and subscriber; later
  // calls do nothing.
  void request_stop() const;
  [[nodiscard]] bool stop_requested() const;
  // Waits until the token is stopped or `deadline` passes; true when stopped.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::steady_clock::duration timeout) const;

  // Runs a callback once when the token is stopped (at once, on this thread,
  // when it already is), for as long as the subscription lives. Dropping the
  // subscription waits for a callback that is running; a callback must not
  // drop its own subscription.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class StopToken;
    struct Entry;
    std::shared_ptr<Entry> entry_;
  };
  [[nodiscard]] Subscription subscribe(std::function<void()> callback) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A stop that can be taken back, for a flag that pauses work rather than
// ending it: setting it stops the token handed out so far; clearing it hands
// work started later a fresh token. Work keeps the token it was handed, so
// clearing never revives work already told to stop. Safe from any thread.
class RenewableStop {
 public:
  // The token for work starting now.
  [[nodiscard]] StopToken token() const;
  // Stops the current token (true), or makes sure the next one handed out
  // is not stopped (false).
  void set(bool stop);
  // Asked on every tick of the periodic workers: looks without handing out
  // a token.
  [[nodiscard]] bool is_set() const;

 private:
  mutable std::mutex lock_;
  StopToken current_;
};

// True when `stop` is given and stopped: for the optional tokens of calls
// that may also run without one.
inline bool stopped(const StopToken* stop) { return stop != nullptr && stop->stop_requested(); }

}  // namespace kestrune
