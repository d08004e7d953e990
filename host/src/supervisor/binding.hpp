// Device binding: the one-time token from the cloud web application goes to
// the Agent that owns routing, and its refusals become the user's texts.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/result.hpp"

namespace supervisor {

class Supervisor;

// The Agent may take this long to enroll the device with the cloud.
inline constexpr std::chrono::milliseconds device_bind_timeout{75'000};

// Binds the device through the live Agent whose routing is enabled or
// frozen, else the serving slot's Agent. Runs under the host lock. An
// Agent silent for `timeout` counts as disconnected.
kestrune::Status bind_with_confirmation(Supervisor& supervisor, std::string_view token,
                                        std::optional<bool> reauthorize_confirmed,
                                        std::chrono::milliseconds timeout = device_bind_timeout);

}  // namespace supervisor
