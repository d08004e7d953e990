#include "base/result.hpp"

#include <system_error>

namespace kestrune {

std::string errno_text(int err) {
  // The generic category's message is strerror's text, thread-safe on every
  // system.
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

namespace {

template <class Texts>
std::string joined(const Texts& texts) {
  std::string text;
  for (std::string_view part : texts) {
    if (part.empty()) continue;
    if (!text.empty()) text += "; ";
    text += part;
  }
  return text;
}

}  // namespace

std::string join_failures(std::initializer_list<std::string_view> texts) { return joined(texts); }

std::string join_failures(std::span<const std::string> texts) { return joined(texts); }

}  // namespace kestrune
