// The hourly update-check schedule on a manual clock: the steady clock stops
// while the machine sleeps, the wall clock does not.
#include "update/update_schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::ManualTime;
using update_schedule::UpdateSchedule;

// A schedule started on `time`, ticked every 250 ms as the coordinator does.
struct Ticking {
  ManualTime time;
  UpdateSchedule schedule = UpdateSchedule::starting_at(time.steady(), time.wall());

  bool tick(std::chrono::nanoseconds step = 250ms) {
    time.advance(step);
    return schedule.due(time.steady(), time.wall());
  }
  // The machine sleeps `span`: only the wall clock moves.
  void sleep(std::chrono::nanoseconds span) { time.set_wall(time.wall() + span); }
  // Ticks until a check falls due; how long that took.
  std::chrono::nanoseconds until_due(std::chrono::nanoseconds limit = 2h) {
    const auto start = time.steady();
    while (!tick())
      if (time.steady() - start > limit) break;
    return time.steady() - start;
  }
  void start_check() { schedule.mark_started(time.steady()); }
};

TEST(UpdateSchedule, without_sleep_the_first_check_comes_after_30s_and_then_one_every_hour) {
  Ticking t;
  EXPECT_EQ(t.until_due(), 30s);
  t.start_check();
  EXPECT_FALSE(t.tick());
  EXPECT_EQ(t.until_due(), 3600s - 250ms);
  t.start_check();
  EXPECT_EQ(t.until_due(), 3600s);
}

TEST(UpdateSchedule, a_wake_from_a_long_sleep_brings_the_check_to_5s_after_the_tick) {
  Ticking t;
  ASSERT_EQ(t.until_due(), 30s);
  t.start_check();
  (void)t.until_due(10min);  // ten minutes awake after the check
  t.sleep(40min);
  const auto woke = t.time.steady() + 250ms;
  EXPECT_FALSE(t.tick());
  ASSERT_TRUE(t.schedule.wake_up_due.has_value());
  EXPECT_EQ(*t.schedule.wake_up_due, woke + 5s);
  EXPECT_EQ(t.until_due(), 5s);
}

TEST(UpdateSchedule, a_wake_soon_after_a_check_waits_until_a_minute_after_it) {
  Ticking t;
  ASSERT_EQ(t.until_due(), 30s);
  t.start_check();
  const auto started = t.time.steady();
  (void)t.tick(20s);
  t.sleep(40min);
  EXPECT_FALSE(t.tick());
  EXPECT_EQ(*t.schedule.wake_up_due, started + 60s);
  (void)t.until_due();
  EXPECT_EQ(t.time.steady(), started + 60s);
}

TEST(UpdateSchedule, only_a_wall_clock_gain_of_more_than_a_minute_counts_as_a_wake_up) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds wall_jump;
    bool wakes;
  };
  const Case cases[] = {
      {"exactly 60 s", 60s, false},
      {"60 s and a nanosecond", 60s + 1ns, true},
      {"a day ahead (clock set forward)", 24h, true},
      {"an hour back (clock set back)", -1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ticking t;
    (void)t.tick();
    t.sleep(c.wall_jump);
    EXPECT_FALSE(t.tick());
    EXPECT_EQ(t.schedule.wake_up_due.has_value(), c.wakes);
    // A wake-up brings the check to 5 s after this tick; otherwise the first
    // regular check still comes 30 s after the start.
    EXPECT_EQ(t.until_due(), c.wakes ? 5s : 29'500ms);
  }
}

TEST(UpdateSchedule, a_passed_wake_up_keeps_the_check_due_until_one_starts_and_governs_alone) {
  Ticking t;
  ASSERT_EQ(t.until_due(), 30s);
  t.start_check();
  (void)t.tick(3598s);
  t.sleep(2h);
  (void)t.tick();
  // The regular check would fall due in under ten seconds; the wake-up lies
  // later and decides.
  ASSERT_GT(*t.schedule.wake_up_due, t.schedule.scheduled_due);
  EXPECT_FALSE(t.tick(4s));
  EXPECT_EQ(t.until_due(), 1s);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(t.tick());
  t.start_check();
  EXPECT_FALSE(t.schedule.wake_up_due.has_value());
  EXPECT_FALSE(t.tick());
}

}  // namespace
