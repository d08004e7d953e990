// The queue of old application bundles kept after an update until nothing
// uses them any more.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "process/process_identity.hpp"

namespace pending_backups {

struct PendingBackup {
  std::filesystem::path backup_path;
  std::filesystem::path bundle_parent;
  std::optional<process_identity::ProcessIdentity> holder;
};

struct CleanupReport {
  std::vector<std::string> warnings;
  std::size_t removed = 0;
  std::size_t retained = 0;
};

// Queues a backup of the bundle installed at `installed_bundle`, held by
// `holder` while that process runs.
kestrune::Status record(const std::filesystem::path& data_root, const std::filesystem::path& backup_path,
                        const std::filesystem::path& installed_bundle,
                        const std::optional<process_identity::ProcessIdentity>& holder);

// Deletes every queued backup nothing holds any more; never fails.
CleanupReport cleanup(const std::filesystem::path& data_root, const std::optional<std::filesystem::path>& bundle);

// Repeats `cleanup` every 50 ms until nothing is retained or `wait` passes.
CleanupReport cleanup_waiting_for_exit(const std::filesystem::path& data_root,
                                       const std::optional<std::filesystem::path>& bundle,
                                       std::chrono::milliseconds wait);

// Only directories named like update backups lying directly in the bundle
// directory the entry names may ever be deleted.
bool is_valid_backup_entry(const std::filesystem::path& backup_path, const std::filesystem::path& bundle_parent);

// The queue file's entries; empty when the file does not exist.
kestrune::Result<std::vector<PendingBackup>> load_entries(const std::filesystem::path& queue_file);

// Replaces the queue file; an empty list deletes it.
kestrune::Status save_entries(const std::filesystem::path& data_root, const std::vector<PendingBackup>& entries);

}  // namespace pending_backups
