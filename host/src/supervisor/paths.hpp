// The file-system side of the Agent's two slots: the paths every Agent
// generation works with, the per-slot process records and the writer of the
// routing-owner record `agent/current`. The names themselves are the
// layout's.
#pragma once

#include <array>
#include <filesystem>

#include "base/result.hpp"
#include "foundation/layout.hpp"

namespace supervisor {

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
std::array<std::filesystem::path, 2> record_paths(const std::filesystem::path& data_root, layout::Slot slot);

// Writes `agent/current` whole through an exclusive temporary file and a
// rename, so that readers see the old or the new slot, never a mix.
kestrune::Status write_current_slot(const std::filesystem::path& data_root, layout::Slot slot);

}  // namespace supervisor
