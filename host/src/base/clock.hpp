// Where logic that measures windows of time reads the clock. The daemon
// reads the steady clock; a test hands in a clock it moves by hand, so a
// window of seconds is crossed without waiting for it. Real waits (a
// condition variable, a socket time-out) stay on real time: only the
// window arithmetic reads this clock.
#pragma once

#include <chrono>
#include <functional>

namespace kestrune {

using SteadyTime = std::chrono::steady_clock::time_point;
using SteadyClock = std::function<SteadyTime()>;

inline SteadyTime steady_now() { return std::chrono::steady_clock::now(); }

}  // namespace kestrune
