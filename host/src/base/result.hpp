// Value-or-error-text: the one result type of the host library.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace kestrune {

// A value, or a human-readable failure text ("what failed: cause").
template <class T>
using Result = std::expected<T, std::string>;

// Success, or a failure text.
using Status = std::expected<void, std::string>;

// The failure of a Result or Status.
inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// "what: cause", the form of every failure text that passes a cause on.
inline std::string failure(std::string_view what, std::string_view cause) {
  std::string text;
  text.reserve(what.size() + 2 + cause.size());
  text.append(what).append(": ").append(cause);
  return text;
}

// The platform's own description of an errno value.
std::string errno_text(int err);

// failure(what, errno_text(err)).
inline std::string sys_failure(std::string_view what, int err) { return failure(what, errno_text(err)); }

// Several failures joined with "; ".
std::string join_failures(std::initializer_list<std::string_view> texts);
std::string join_failures(std::span<const std::string> texts);

}  // namespace kestrune
