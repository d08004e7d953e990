// The file-system side of the Agent's two slots: the paths every Agent
// generation works with, the slot names, the per-slot process records and
// the routing-owner record `agent/current`.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace supervisor {

// The two slots, in the order every operation walks them.
inline constexpr std::array<std::string_view, 2> slots = {"a", "b"};

// True for "a" and "b" only.
bool is_slot(std::string_view slot);

// The executable, data root, configuration and database an Agent works with.
struct Paths {
  std::filesystem::path agent_executable;
  std::filesystem::path data_root;
  std::filesystem::path agent_config;
  std::filesystem::path agent_database;

  // Derives `agent.toml` and `kestrune.db` from the data root.
  static Paths for_data_root(std::filesystem::path agent_executable, std::filesystem::path data_root);

  bool operator==(const Paths&) const = default;
};

// `<data root>/run/agent-<slot>.json`, then `<data root>/run/agent-<slot>.launch.json`.
std::array<std::filesystem::path, 2> record_paths(const std::filesystem::path& data_root, std::string_view slot);

// `<data root>/run/agent-<slot>.control.sock`.
std::filesystem::path control_socket_path(const std::filesystem::path& data_root, std::string_view slot);

// `<data root>/agent/<slot>/kestrune-agent`.
std::filesystem::path slot_executable(const std::filesystem::path& data_root, std::string_view slot);

// The slot named by `agent/current`; nullopt when the file does not exist.
// Failures: "failed to read Agent current slot: {error}", "invalid Agent
// current slot record".
kestrune::Result<std::optional<std::string>> read_current_slot(const std::filesystem::path& data_root);

// Writes `agent/current` whole through an exclusive temporary file and a
// rename, so that readers see the old or the new slot, never a mix.
kestrune::Status write_current_slot(const std::filesystem::path& data_root, std::string_view slot);

}  // namespace supervisor
