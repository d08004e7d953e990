// A set-up step of a fixture that builds files with outside tools (the
// release fixtures): it must succeed, or the fixture cannot be made.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// Runs `argv` to completion; throws, naming `fixture`, the command line and
// its standard error, when it does not exit with 0.
void run_or_throw(const std::vector<std::string>& argv, std::string_view fixture);

}  // namespace testsupport
