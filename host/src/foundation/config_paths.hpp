// Where things are, and which outside endpoints are in force. Every call
// reads the environment and the files afresh; nothing is cached.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace config_paths {

// The data root: KESTRUNE_DESKTOP_DATA_ROOT, else HOME/.kestrune, checked.
kestrune::Result<std::filesystem::path> data_root();

// Checks a data-root candidate and resolves it against the file system.
kestrune::Result<std::filesystem::path> validate_data_root(const std::filesystem::path& home,
                                                           const std::optional<std::filesystem::path>& override_root);

// The canonical path of the nearest existing ancestor, followed by the
// components that do not exist yet.
kestrune::Result<std::filesystem::path> resolve_root(const std::filesystem::path& path);

// The Agent executable of the serving slot (or KESTRUNE_DESKTOP_AGENT_BINARY).
kestrune::Result<std::filesystem::path> agent_binary_for_root(const std::filesystem::path& data_root);

// The daemon executable: a path, or the bare program name. Never fails.
std::filesystem::path hostd_binary();

// The desktop application executable beside this program, if any.
std::optional<std::filesystem::path> gui_binary();

// The environment's cloud base URL, or the empty text for automatic.
std::string cloud_base_url();

// This installation's standing in staged rollouts, as a release check reads
// it: the rollout bucket of the data root and the early-access setting. A
// data root, bucket or settings file that cannot be read counts as bucket 0
// and early access off: a check must not fail for want of them.
struct RolloutStanding {
  std::uint8_t bucket = 0;
  bool early_access = false;
};
RolloutStanding rollout_standing();

// True when the text names the production cloud.
bool is_prod_cloud_origin(std::string_view origin);

// The cloud base URL override handed to the Agent, if any.
std::optional<std::string> service_cloud_override(const std::filesystem::path& data_root);

// The cloud base URL in force, or the empty text for automatic.
std::string effective_cloud_base_url(const std::filesystem::path& data_root);

// The cloud web origin to use; never empty.
std::string effective_web_origin(const std::filesystem::path& data_root);

// The update download base; never fails.
std::string update_base();

}  // namespace config_paths
