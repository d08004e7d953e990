// Failure helpers shared by the control server's request handlers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "channel/remote.hpp"
#include "control/state.hpp"

namespace control::detail {

// The text of a lock whose previous holder failed.
using kestrune::text_poisoned;

// Ends the calling thread's work for good; the failure hook records it.
[[noreturn]] inline void panic(const char* message) { throw std::runtime_error(message); }

// A handler's failure with a plain message.
inline Outcome failed(std::string text) { return std::unexpected(remote::ControlFailure::message(std::move(text))); }

}  // namespace control::detail
