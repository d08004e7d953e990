// Periodic work: a named thread that runs one pass, then one every period,
// and sleeps in between on a stop token, so stopping it takes effect at once
// and an idle worker is woken only when a pass is due.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"

namespace kestrune {

class PeriodicWorker {
 public:
  // Whether the first pass runs as soon as the thread starts or one period
  // later.
  enum class First { now, after_period };

  // Starts a thread called `name` running `pass` as `first` says and then
  // every `period` until stopped; "failed to spawn thread" when the system
  // refuses one. A pass that panics ends the worker.
  static Result<PeriodicWorker> start(std::string name, std::chrono::milliseconds period, First first,
                                      std::function<void()> pass);

  PeriodicWorker();
  PeriodicWorker(PeriodicWorker&&) noexcept;
  PeriodicWorker& operator=(PeriodicWorker&& other) noexcept;
  // Stops the worker and joins it with `OwnedThread::default_join_timeout`.
  ~PeriodicWorker();

  // Wakes the worker, which ends after the pass it may be running, and
  // joins it by `deadline`. Fails when it missed the deadline or a pass
  // panicked ("thread NAME ended early"). Later calls do nothing.
  Status stop(std::chrono::steady_clock::time_point deadline);

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace kestrune
