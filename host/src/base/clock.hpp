// Where logic reads the time. Logic with windows and deadlines takes a time
// source: the daemon hands in the real clocks, a test one it moves by hand,
// so a window of seconds is crossed without waiting for it. The steady clock
// measures intervals; the wall clock names moments (file names, records,
// signatures), and a schedule that must survive the machine's sleep compares
// the two. Real waits (a condition variable, a poll) stay on real time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace kestrune {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

inline SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

// Both clocks, read together by logic that needs either.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  [[nodiscard]] virtual SteadyTime steady() const = 0;
  [[nodiscard]] virtual WallTime wall() const = 0;
};

// The system's clocks.
const TimeSource& real_time();

// Clocks that move only when told, for tests. Safe from any thread.
class ManualTime final : public TimeSource {
 public:
  explicit ManualTime(WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)))
      : wall_(wall_start) {}

  [[nodiscard]] SteadyTime steady() const override {
    std::lock_guard guard(lock_);
    return steady_;
  }
  [[nodiscard]] WallTime wall() const override {
    std::lock_guard guard(lock_);
    return wall_;
  }
  // Time passes: both clocks move on by `step`.
  void advance(std::chrono::nanoseconds step) {
    std::lock_guard guard(lock_);
    steady_ += step;
    wall_ += step;
  }
  // The wall clock alone jumps, as when it is set or the machine slept.
  void set_wall(WallTime wall) {
    std::lock_guard guard(lock_);
    wall_ = wall;
  }

 private:
  mutable std::mutex lock_;
  SteadyTime steady_{};
  WallTime wall_;
};

}  // namespace kestrune
