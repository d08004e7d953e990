#include "base/result.hpp"

#include <cstring>

namespace kestrune {

std::string errno_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(err) + ")";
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
