/*
 * Checks a time source driven by hand, whose two clocks move only when told, and then the real
 * source against the system clocks.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace kestrune;
using namespace std::chrono_literals;

TEST(TimeSource, a_manual_source_moves_both_clocks_together_and_lets_the_wall_clock_jump_alone) {
  ManualTime time(WallTime(1'000s));
  const SteadyTime steady_start = time.steady();
  EXPECT_EQ(time.wall(), WallTime(1'000s));
  time.advance(90s);
  EXPECT_EQ(time.steady() - steady_start, 90s);
  EXPECT_EQ(time.wall(), WallTime(1'090s));
  // The machine slept for an hour: the wall clock moved, the steady one not.
  time.set_wall(WallTime(4'690s));
  EXPECT_EQ(time.steady() - steady_start, 90s);
  // 4'690 less 1'090 is the hour that only the wall clock gained.
  EXPECT_EQ(time.wall() - WallTime(1'090s), 3'600s);
}

TEST(TimeSource, the_real_source_reads_the_system_clocks) {
  const TimeSource& real = real_time();
  const auto wall_before = std::chrono::system_clock::now();
  const auto steady_before = std::chrono::steady_clock::now();
  const WallTime wall = real.wall();
  const SteadyTime steady = real.steady();
  // Each reading must fall between a system reading taken before it and one taken after; equality
  // passes because two close readings can coincide.
  EXPECT_GE(wall, wall_before);
  EXPECT_LE(wall, std::chrono::system_clock::now());
  EXPECT_GE(steady, steady_before);
  EXPECT_LE(steady, std::chrono::steady_clock::now());
}
