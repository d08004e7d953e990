// Failure helpers shared by the control server's request handlers.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "base/thread.hpp"
#include "channel/remote.hpp"
#include "control/state.hpp"

namespace control::detail {

// The text of a lock whose previous holder failed.
using kestrune::text_poisoned;

using kestrune::panic;

// A handler's failure with a plain message.
inline Outcome failed(std::string text) { return std::unexpected(remote::ControlFailure::message(std::move(text))); }

}  // namespace control::detail
