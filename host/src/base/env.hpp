// Reading the process environment: the one place that calls getenv.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::env {

// A variable's bytes; nullopt when it is unset.
std::optional<std::string> raw(std::string_view name);

// A variable as text: nullopt when it is unset or not valid UTF-8.
std::optional<std::string> text(std::string_view name);

// True when the variable is set, even to an empty value.
bool is_set(std::string_view name);

// True when the variable is set to exactly `expected`.
bool is(std::string_view name, std::string_view expected);

// A variable holding a whole number of milliseconds above 0 and at most
// an hour; nullopt when it is unset or holds anything else. For the timing
// hooks of test builds.
std::optional<std::chrono::milliseconds> milliseconds(std::string_view name);

// Every "NAME=value" entry of the environment, in its order.
std::vector<std::string> entries();

}  // namespace kestrune::env
