/*
 * Answers, tick by tick, whether an update check is due, using the stored due times and the gain
 * of one clock over the other. The owner passes both clocks to due() and calls mark_started() when
 * a check begins.
 */
#include "update/update_schedule.hpp"

#include <algorithm>
#include <utility>

namespace update_schedule {

UpdateSchedule UpdateSchedule::starting_at(kestrune::SteadyTime now, kestrune::WallTime wall,
                                           std::chrono::nanoseconds first_delay) {
  return UpdateSchedule{.last_attempt = std::nullopt,
                        .wake_up_due = std::nullopt,
                        .last_tick = now,
                        .last_wall = wall,
                        .scheduled_due = now + first_delay};
}

bool UpdateSchedule::due(kestrune::SteadyTime now, kestrune::WallTime wall) {
  const kestrune::SteadyTime previous_tick = std::exchange(last_tick, now);
  const kestrune::WallTime previous_wall = std::exchange(last_wall, wall);
  const auto steady_elapsed = std::max<std::chrono::nanoseconds>(now - previous_tick, {});
  // A wall clock set back brings nothing forward.
  const auto wall_elapsed = std::max<std::chrono::nanoseconds>(wall - previous_wall, {});
  if (wall_elapsed - steady_elapsed > wake_threshold) {
    kestrune::SteadyTime wake = now + wake_delay;
    // With the last check 20 s ago, wake moves from now + 5 s to now + 40 s, keeping the 60 s
    // spacing.
    if (last_attempt && *last_attempt + min_spacing > wake) wake = *last_attempt + min_spacing;
    wake_up_due = wake;
  }
  // A pending wake-up replaces the regular time, even one already overdue.
  if (wake_up_due) return now >= *wake_up_due;
  return now >= scheduled_due;
}

void UpdateSchedule::mark_started(kestrune::SteadyTime now, std::chrono::nanoseconds interval) {
  last_attempt = now;
  scheduled_due = now + interval;
  wake_up_due.reset();
}

}  // namespace update_schedule
