// Reading the process environment: the one place that calls getenv.
#pragma once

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

// Every "NAME=value" entry of the environment, in its order.
std::vector<std::string> entries();

}  // namespace kestrune::env
