// When the daemon next looks for Agent and Service releases: about once an
// hour, and a few seconds after the machine wakes from sleep, which shows as
// the wall clock gaining on the steady clock between two ticks.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.hpp"

namespace update_schedule {

// The first check after the coordinator has started.
inline constexpr std::chrono::seconds first_check_delay{30};
// The regular spacing of checks.
inline constexpr std::chrono::seconds check_interval{3600};
// The wall clock must gain strictly more than this over the steady clock
// between two ticks to count as a wake-up.
inline constexpr std::chrono::seconds wake_threshold{60};
// How soon after a wake-up the check falls due.
inline constexpr std::chrono::seconds wake_delay{5};
// No check sooner than this after the last one started.
inline constexpr std::chrono::seconds min_spacing{60};

// A plain value owned by the coordinator's thread; no lock, no input or
// output. The owner sets the fields directly when it starts a check
// (`mark_started`).
struct UpdateSchedule {
  std::optional<kestrune::SteadyTime> last_attempt;
  std::optional<kestrune::SteadyTime> wake_up_due;
  kestrune::SteadyTime last_tick;
  kestrune::WallTime last_wall;
  kestrune::SteadyTime scheduled_due;

  // A schedule whose first check falls due `first_delay` after `now`.
  static UpdateSchedule starting_at(kestrune::SteadyTime now, kestrune::WallTime wall,
                                    std::chrono::nanoseconds first_delay = first_check_delay);

  // Whether a check is due at `now`; notes the tick's two clocks and, when
  // the wall clock jumped ahead of the steady one, an early wake-up due
  // time. Never clears anything.
  bool due(kestrune::SteadyTime now, kestrune::WallTime wall);

  // A check started at `now`: the next one falls due `interval` later and a
  // pending wake-up is forgotten.
  void mark_started(kestrune::SteadyTime now, std::chrono::nanoseconds interval = check_interval);
};

}  // namespace update_schedule
