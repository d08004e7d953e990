// The file-system side of the Agent's two slots: the paths every Agent
// generation works with, the per-slot process records and the writer of the
// routing-owner record `agent/current`. The names themselves are the
// layout's.
#pragma once

#include <array>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"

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

// One of a slot's records as read_slot_record found it.
struct SlotRecord {
  std::optional<process_identity::AgentProcessRecord> record;
  // The file holds no record and stays in place: an Agent of the slot runs
  // and may be rewriting it, so who runs the slot is not known from it.
  bool malformed_kept = false;
};

// How a record already found unreadable beside a running Agent is looked at
// again while the file stays as it was.
enum class KeptRecordLook {
  // Still kept, without a new look at the processes: for the frequent looks
  // of status and start, which need not know whether that Agent has ended.
  remembered,
  // Whether an Agent of the slot still runs is asked anew: for a caller that
  // must know the slot's Agent is gone before it forgets the slot.
  asked_again,
};

// Reads one of a slot's records. A record whose content is no record (left
// empty or cut short by a writer that failed) is never an error: it reads
// as absent, and is removed as stale with a log line when no process runs
// the slot's executable; while one runs it is left to its writer and
// reported once, not at every look.
kestrune::Result<SlotRecord> read_slot_record(const std::filesystem::path& record_path,
                                              const std::filesystem::path& data_root,
                                              const std::filesystem::path& executable, KeptRecordLook look);

// The living process one of a slot's records names, as a start sees it:
// nullopt when the record is missing, stale or names a process that is gone.
// A record whose pid now belongs to a process started at another time names
// a process that is gone: it is removed, and the other process is left
// alone. A live process of the same start time is returned as is, for the
// caller to check its executable.
kestrune::Result<std::optional<process_identity::ProcessIdentity>> live_record_before_start(
    const std::filesystem::path& record_path, const std::filesystem::path& data_root,
    const std::filesystem::path& executable);

// Writes `agent/current` whole through an exclusive temporary file and a
// rename, so that readers see the old or the new slot, never a mix.
kestrune::Status write_current_slot(const std::filesystem::path& data_root, layout::Slot slot);

}  // namespace supervisor
