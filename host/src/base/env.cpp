/*
 * Reads the environment afresh on every call; the lookups of a single variable all go through
 * raw(), and text() and milliseconds() narrow its answer.
 */
#include "base/env.hpp"

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

#include "base/text.hpp"

namespace kestrune::env {

std::optional<std::string> raw(std::string_view name) {
  // getenv needs a terminated string, which a string_view need not be.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  // A variable set to nothing gives an empty string, not nullopt.
  return std::string(value);
}

std::optional<std::chrono::milliseconds> milliseconds(std::string_view name) {
  constexpr std::uint64_t an_hour_ms = 3'600'000;
  const auto value = text(name);
  if (!value) return std::nullopt;
  const auto ms = kestrune::text::parse_decimal(*value, an_hour_ms);
  // Zero is treated like an unset variable.
  if (!ms || *ms == 0) return std::nullopt;
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

std::optional<std::string> text(std::string_view name) {
  auto value = raw(name);
  if (!value || !kestrune::text::is_utf8(*value)) return std::nullopt;
  return value;
}

bool is_set(std::string_view name) { return raw(name).has_value(); }

bool is(std::string_view name, std::string_view expected) {
  auto value = raw(name);
  return value && *value == expected;
}

std::vector<std::string> entries() {
  std::vector<std::string> all;
  // environ itself can be null, as after clearenv; the list is then empty.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) all.emplace_back(*e);
  return all;
}

}  // namespace kestrune::env
