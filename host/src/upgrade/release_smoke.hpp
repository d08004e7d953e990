// The one-shot release verification mode: everything the installed daemon
// would do with an Agent archive, in an isolated work directory, then a
// managed start, self-check, promotion and clean stop of that Agent.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace release_smoke {

struct Options {
  std::filesystem::path archive;
  std::filesystem::path work_dir;
  std::string commit;
  std::string platform;
  bool verify_signatures = true;
};

// False when `args` (the program name excluded) hold no
// "--verify-agent-release"; otherwise runs the mode, prints the report and
// returns true, or prints the failure line and ends the process with 1.
bool run_if_requested(std::span<const std::string> args);

// The whole verification; the report object or the first failure.
kestrune::Result<kestrune::json::Value> verify_agent_release(const Options& options);

}  // namespace release_smoke
