// The one reaper of the process's background children: each child handed
// over is waited for, so that none stays a zombie, until the owner drains
// the reaper at shutdown.
#pragma once

#include <chrono>

#include "base/result.hpp"
#include "process/command.hpp"

namespace child_reaper {

// Hands `child` to the reaper thread, starting that thread when none runs;
// "failed to spawn thread" when the system refuses one.
kestrune::Status adopt(owned_command::Child child);

// Stops the reaper thread and joins it by `deadline`. Children still running
// are not waited for any longer: once this process exits, the system reaps
// them. A later `adopt` starts the reaper again.
kestrune::Status drain(std::chrono::steady_clock::time_point deadline);

// The children not reaped yet.
std::size_t pending();

}  // namespace child_reaper
