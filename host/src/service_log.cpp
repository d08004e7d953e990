#include "service_log.hpp"

#include <cstdio>
#include <string>

namespace service_log {

void emit(Level level, std::string_view category, std::string_view message) {
  (void)category;
  // Without an installed logger only warnings and errors are kept, on
  // standard error, exactly as passed.
  if (level < Level::warn) return;
  std::string line(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace service_log
