// Ending Agent generations for good: stopping every Agent of the data root
// and forgetting a slot whose Agent has ended. Both work from the
// generations held and from the process records, so that an Agent this
// Supervisor never adopted is stopped too.
#include <array>
#include <memory>
#include <exception>
#include <stdexcept>

#include "supervisor/supervisor.hpp"

#include "base/thread.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Status;
using process_identity::ProcessIdentity;

constexpr std::string_view text_not_exited = "Agent has not been confirmed exited";
constexpr std::string_view text_worker_panicked = "parallel Agent force-stop worker panicked";

// Ends the calling thread's work; the host lock it holds then counts as
// failed for its other users.
using kestrune::panic;

// Stops the living processes the slot's records name, after checking that
// each runs the slot's executable; a process of another program is never
// signalled. False when any record could not be handled.
bool stop_recorded(const std::array<fs::path, 2>& records, const fs::path& data_root, const fs::path& executable,
                   bool force, std::vector<std::string>& errors) {
  bool clean = true;
  for (const fs::path& record_path : records) {
    auto read = read_slot_record(record_path, data_root, executable, KeptRecordLook::remembered);
    if (!read) {
      errors.push_back(read.error());
      clean = false;
      continue;
    }
    if (!read->record) continue;
    const ProcessIdentity& identity = read->record->identity;
    auto elapsed = identity.live_elapsed();
    if (!elapsed) {
      errors.push_back(elapsed.error());
      clean = false;
      continue;
    }
    if (!elapsed->has_value()) continue;
    if (auto valid = identity.validate_program_path(executable); !valid) {
      errors.push_back(valid.error());
      clean = false;
      continue;
    }
    if (auto stopped = force ? identity.force_stop() : identity.stop(); !stopped) {
      errors.push_back(stopped.error());
      clean = false;
    }
  }
  return clean;
}

// What one force-stop worker is given and what it hands back.
struct ForceWork {
  std::array<fs::path, 2> records;
  fs::path data_root;
  fs::path executable;
  std::optional<Generation> generation;
  layout::Slot slot = layout::Slot::a;
};

struct ForceResult {
  std::vector<std::string> errors;
  std::optional<Generation> generation;
  layout::Slot slot = layout::Slot::a;
  bool remove_records = false;
};

ForceResult force_stop_slot(ForceWork work) {
  ForceResult result;
  result.slot = work.slot;
  if (work.generation && work.generation->channel) {
    if (auto stopped = work.generation->stop(StopMode::force); !stopped) result.errors.push_back(stopped.error());
    if (!work.generation->channel) {
      result.remove_records = true;
      return result;
    }
  }
  if (stop_recorded(work.records, work.data_root, work.executable, true, result.errors)) {
    result.remove_records = true;
  } else {
    result.generation = std::move(work.generation);
  }
  return result;
}

constexpr std::array<std::string_view, 2> force_worker_names = {"force-stop-a", "force-stop-b"};

}  // namespace

Status Supervisor::stop(StopMode mode) {
  const StatusOperation operation = begin_status_operation();
  return mode == StopMode::force ? stop_force() : stop_in_order(mode);
}

Status Supervisor::stop_force() {
  // Both slots at once, so that quitting waits only for the slower one.
  std::array<ForceWork, 2> work;
  for (std::size_t i = 0; i < layout::slots.size(); ++i) {
    const layout::Slot slot = layout::slots[i];
    work[i].records = record_paths(paths_.data_root, slot);
    work[i].data_root = paths_.data_root;
    work[i].executable = paths_for_slot(slot).agent_executable;
    work[i].slot = slot;
    if (auto it = generations_.find(slot); it != generations_.end()) {
      work[i].generation.emplace(std::move(it->second));
      generations_.erase(it);
    }
  }
  // A worker that panics leaves no result and is reported as failed.
  std::array<std::optional<ForceResult>, 2> results;
  std::vector<bool> completed;
  {
    kestrune::FanOut workers;
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto taken = std::make_shared<ForceWork>(std::move(work[i]));
      auto started = workers.start(std::string(force_worker_names[i]),
                                   [&result = results[i], taken] { result = force_stop_slot(std::move(*taken)); });
      if (!started) {
        (void)workers.join();
        panic(started.error());
      }
    }
    completed = workers.join();
  }

  std::vector<std::string> errors;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (!completed[i]) {
      errors.emplace_back(text_worker_panicked);
      continue;
    }
    if (!results[i]) panic("threads should not terminate unexpectedly");
    ForceResult& result = *results[i];
    errors.insert(errors.end(), result.errors.begin(), result.errors.end());
    if (result.generation) generations_.insert_or_assign(result.slot, std::move(*result.generation));
    if (result.remove_records) {
      if (auto removed = remove_slot_identity_records(result.slot); !removed) errors.push_back(removed.error());
    }
  }
  if (errors.empty()) {
    generations_.clear();
    return {};
  }
  return fail(kestrune::join_failures(errors));
}

Status Supervisor::stop_in_order(StopMode mode) {
  std::vector<std::string> errors;
  auto drop_slot = [&](layout::Slot slot) {
    if (auto it = generations_.find(slot); it != generations_.end()) generations_.erase(it);
    if (auto removed = remove_slot_identity_records(slot); !removed) errors.push_back(removed.error());
  };
  for (layout::Slot slot : layout::slots) {
    if (Generation* held = generation(slot); held != nullptr && held->channel) {
      if (auto stopped = held->stop(mode); !stopped) errors.push_back(stopped.error());
      if (!held->channel) {
        drop_slot(slot);
        continue;
      }
    }
    if (stop_recorded(record_paths(paths_.data_root, slot), paths_.data_root, paths_for_slot(slot).agent_executable,
                      false, errors))
      drop_slot(slot);
  }
  if (errors.empty()) {
    generations_.clear();
    return {};
  }
  return fail(kestrune::join_failures(errors));
}

Status Supervisor::forget_dead_slot(std::string_view slot) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return forget_dead_slot(*parsed);
}

Status Supervisor::forget_dead_slot(layout::Slot slot) {
  if (Generation* held = generation(slot); held != nullptr && held->channel) {
    auto exited = held->channel->try_wait();
    if (!exited) return fail(exited.error());
    if (!*exited) return fail(std::string(text_not_exited));
  }
  for (const fs::path& record_path : slot_files(slot).records) {
    // Only here does the slot's Agent have to be known gone: a record kept
    // beside it is judged anew, and goes as stale once no Agent of the slot runs.
    auto read = read_slot_record(record_path, paths_.data_root, slot_executable(slot), KeptRecordLook::asked_again);
    if (!read) return fail(read.error());
    // An Agent of the slot runs and its record cannot say which one it is.
    if (read->malformed_kept) return fail(std::string(text_not_exited));
    if (!read->record) continue;
    auto elapsed = read->record->identity.live_elapsed();
    if (!elapsed) return fail(elapsed.error());
    if (elapsed->has_value()) return fail(std::string(text_not_exited));
  }
  const StatusOperation operation = begin_status_operation();
  if (auto removed = remove_slot_identity_records(slot); !removed) return removed;
  if (auto it = generations_.find(slot); it != generations_.end()) generations_.erase(it);
  return {};
}

}  // namespace supervisor
