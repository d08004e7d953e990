#include "base/result.hpp"

#include <system_error>

namespace kestrune {

std::string errno_text(int err) {
  // The generic category's message is strerror's text, thread-safe on every
  // system.
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string join_failures(std::initializer_list<std::string_view> texts) {
  std::string joined;
  for (std::string_view text : texts) {
    if (text.empty()) continue;
    if (!joined.empty()) joined += "; ";
    joined += text;
  }
  return joined;
}

}  // namespace kestrune
