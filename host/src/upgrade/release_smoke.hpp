// The one-shot release verification mode: everything the installed daemon
// would do with an Agent archive, in an isolated work directory, then a
// managed start, self-check, promotion and clean stop of that Agent.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace release_smoke {

struct Options {
  std::filesystem::path archive;
  std::filesystem::path work_dir;
  std::string commit;
  std::string platform;
  bool verify_signatures = true;

  bool operator==(const Options&) const = default;
};

// What starts the line a failed run writes to standard error.
inline constexpr std::string_view failure_prefix = "Kestrune Service pre-release smoke test failed: ";

// Slot-relative path ("/"-separated) to lower-case hexadecimal SHA-256,
// ordered by path.
using DigestTable = std::map<std::string, std::string>;

// The process's exit code when the mode fails.
inline constexpr int failed_exit_code = 1;

// Nothing when `args` (the program name excluded) hold no
// "--verify-agent-release"; otherwise runs the mode and gives the process's
// exit code: 0 once the report is printed, `failed_exit_code` once the
// failure line is.
std::optional<int> run_if_requested(std::span<const std::string> args);

// The mode's command line (the program name excluded): nullopt when it does
// not ask for the mode, else the options or the usage error. Touches no file.
kestrune::Result<std::optional<Options>> parse_arguments(std::span<const std::string> args);

// The whole verification; the report object or the first failure.
kestrune::Result<kestrune::json::Value> verify_agent_release(const Options& options);

namespace collect_extracted_digests {
// Adds every regular file below `dir` (links not followed) to `digests`
// under its path relative to `root`; a link anywhere fails.
kestrune::Status walk(const std::filesystem::path& root, const std::filesystem::path& dir, DigestTable& digests);
}  // namespace collect_extracted_digests

// The extraction wrote exactly the archive's regular files: none missing,
// none extra.
kestrune::Status verify_tar_completeness(const std::filesystem::path& archive, std::string_view commit,
                                         std::string_view platform, const DigestTable& digests);

// The Claude worker's files are exactly those its SDK manifest names.
kestrune::Status verify_claude_manifest_extracted(const std::filesystem::path& slot, const DigestTable& digests);

// Writes the work directory's `config.toml`, every provider switched off.
kestrune::Status write_isolated_smoke_config(const std::filesystem::path& work_dir);

}  // namespace release_smoke
