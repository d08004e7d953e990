// The one place a curl download is set up: the tool from the tool table,
// failing on HTTP errors, following redirects, quiet but for its errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "process/command.hpp"

namespace curl {

// A GET of one URL whose body curl writes to standard output.
struct Get {
  std::string url;
  // curl's own "--max-time", in seconds.
  std::string_view max_time_seconds;
  // "--max-filesize", when set.
  std::optional<std::uint64_t> max_bytes{};
  // curl's own retries ("--retry N --retry-connrefused --retry-max-time"),
  // when more than none.
  std::string_view retries = "0";
};

// "curl --fail --location --silent --show-error --max-time T
// [--max-filesize N] [--retry N --retry-connrefused --retry-max-time T] URL".
owned_command::Command get(const Get& request);

}  // namespace curl
