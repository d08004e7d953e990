// Whether the daemon serves, has handed its Agents to a Service update, or
// is quitting.
#pragma once

#include <cstdint>

namespace control {

enum class ExitState : std::uint8_t { serving = 0, detached = 1, quitting = 2 };

}  // namespace control
