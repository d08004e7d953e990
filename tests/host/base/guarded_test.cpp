/*
 * Checks how a guarded value behaves when its lock is waited for with a deadline: the wait gives
 * up on time, succeeds once a holder lets go, and still tells the taker that an earlier holder
 * failed.
 */
#include "base/guarded.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Guarded, a_lock_wait_with_a_deadline_takes_the_lock_once_it_is_released_or_gives_up_at_the_deadline) {
  kestrune::Guarded<int> shared;
  auto held = shared.lock();
  // Still held at the deadline: nothing, after the whole wait.
  auto before = Clock::now();
  EXPECT_FALSE(shared.try_lock_until(before + 30ms));
  EXPECT_GE(Clock::now() - before, 30ms);

  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    *held = 7;
    held.unlock();
  });
  // The minute is only an upper bound; the release after about 20ms ends the wait.
  auto taken = shared.try_lock_until(Clock::now() + 60s);
  releaser.join();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->poisoned());
  EXPECT_EQ(**taken, 7);
}

TEST(Guarded, a_lock_taken_with_a_deadline_still_reports_a_holder_that_failed) {
  kestrune::Guarded<int> shared;
  try {
    auto held = shared.lock();
    // Unwinding destroys the held lock while the exception is in flight, which leaves the value
    // poisoned.
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  auto taken = shared.try_lock_until(Clock::now() + 1s);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->poisoned());
}
