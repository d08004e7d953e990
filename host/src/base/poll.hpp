// Waiting for a condition with a deadline, the one way the host library waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrune {

// Asks `done` until it answers true or the deadline passes, sleeping `step`
// between questions (never past the deadline). It is always asked at least
// once and once more when the deadline is reached. True when `done` answered
// true; false when the deadline passed first. A predicate that must stop the
// wait with an outcome of its own records it and answers true.
template <class Predicate>
bool poll_until(std::chrono::steady_clock::time_point deadline, std::chrono::steady_clock::duration step,
                Predicate&& done) {
  for (;;) {
    if (done()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
  }
}

}  // namespace kestrune
