// Build metadata and the --version flag.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace version {

// "tag: …\ncommit: …\nbuild time: …\n".
std::string text();

// True, after printing the version text to standard output, when the first
// argument after the program name is exactly "--version".
bool print_if_requested();

// The same decision on an explicit argument list (program name first).
bool print_if_requested(const std::vector<std::string>& args);

}  // namespace version
