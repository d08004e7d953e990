// The Supervisor's slots: slot executables, the routing owner, the recorded
// identities and the process records.
#include <cerrno>
#include <unistd.h>

#include "process/launchd_host.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using layout::Slot;
using process_identity::ProcessIdentity;

// Also the answer when a slot name does not parse, so the text alone does not tell a caller of
// set_current a bad name from an empty slot.
constexpr std::string_view text_no_verified_agent = "no verified Agent in target slot";
constexpr std::string_view text_record_mismatch = "Agent record does not match slot executable path";

}  // namespace

// slot_files_ is built from the member paths_, because the parameter has been moved from by then;
// paths_ must therefore stay declared before slot_files_ in the class.
Supervisor::Supervisor(Paths paths)
    : paths_(std::move(paths)),
      slot_files_{SlotFiles{layout::slot_executable(paths_.data_root, Slot::a), record_paths(paths_.data_root, Slot::a)},
                  SlotFiles{layout::slot_executable(paths_.data_root, Slot::b), record_paths(paths_.data_root, Slot::b)}},
      host_audit_session_id_(launchd_host::current_aqua_audit_session_id()),
      status_revision_(std::make_shared<StatusRevision>()),
      cancel_(std::make_shared<kestrune::RenewableStop>()) {}

Supervisor Supervisor::without_connections(Paths paths) { return Supervisor(std::move(paths)); }

// Runs recover() before the object is handed out; without_connections leaves that step out.
Supervisor Supervisor::create(Paths paths) {
  Supervisor supervisor(std::move(paths));
  supervisor.recover();
  return supervisor;
}

// The pointer leads into generations_, so a change made through it changes the held generation;
// nullptr means the slot holds none.
Generation* Supervisor::generation(Slot slot) {
  auto it = generations_.find(slot);
  return it == generations_.end() ? nullptr : &it->second;
}

const Generation* Supervisor::generation(Slot slot) const {
  auto it = generations_.find(slot);
  return it == generations_.end() ? nullptr : &it->second;
}

// Builds the generation without adding it to generations_, which is left to the caller.
Generation Supervisor::new_generation(Slot slot) const {
  Generation built(paths_for_slot(slot));
  built.slot = slot;
  built.cancel = cancel_;
  built.audit_session_id = host_audit_session_id_;
  return built;
}

StatusOperation Supervisor::begin_status_operation() {
  status_revision_->remember_sources(status::SnapshotSources::capture(*this));
  return StatusRevision::begin(status_revision_);
}

// The executable alone differs between the slots; data root, configuration and database are the
// same for both.
Paths Supervisor::paths_for_slot(Slot slot) const {
  Paths slot_paths = paths_;
  slot_paths.agent_executable = slot_executable(slot);
  return slot_paths;
}

// For slot "a" the file is looked up anew at each call, so the answer changes once an executable
// appears in the slot directory; a failed lookup counts as absent. Slot "b" gets its own path even
// when nothing is there.
const fs::path& Supervisor::slot_executable(Slot slot) const {
  const fs::path& own = slot_files(slot).executable;
  std::error_code ec;
  // Only slot "a" falls back to the default executable: a fresh install has
  // its Agent outside the slot directories until the first upgrade.
  if (slot == Slot::b || fs::exists(own, ec)) return own;
  return paths_.agent_executable;
}

Status Supervisor::set_current(Slot slot) {
  if (generation(slot) == nullptr) return fail(std::string(text_no_verified_agent));
  const StatusOperation operation = begin_status_operation();
  // The disk goes first: when the write fails, current_slot_ keeps its old value and no new status
  // sources are remembered.
  if (auto written = write_current_slot(paths_.data_root, slot); !written) return written;
  current_slot_ = slot;
  remember_status_sources();
  return {};
}

Status Supervisor::set_current(std::string_view slot) {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(std::string(text_no_verified_agent));
  return set_current(*parsed);
}

// Passes the parser's own error on, unlike set_current, which replaces it.
Result<std::optional<ProcessIdentity>> Supervisor::identity_for_slot(std::string_view slot) const {
  auto parsed = layout::parse_slot(slot);
  if (!parsed) return fail(parsed.error());
  return identity_for_slot(*parsed);
}

// Tries the Agent's own record, then the launch record; the first one that can be read decides,
// and a mismatch there is an error rather than a reason to try the next.
Result<std::optional<ProcessIdentity>> Supervisor::identity_for_slot(Slot slot) const {
  const fs::path& executable = slot_executable(slot);
  bool unreadable_beside_agent = false;
  for (const fs::path& record_path : slot_files(slot).records) {
    auto read = read_slot_record(record_path, paths_.data_root, executable, KeptRecordLook::remembered);
    if (!read) return fail(read.error());
    unreadable_beside_agent = unreadable_beside_agent || read->malformed_kept;
    if (!read->record) continue;
    std::error_code ec;
    // The recorded path is compared with the resolved one, so a symbolic link in the data root
    // does not count as a mismatch. This runs after a record was found: a slot without records
    // needs no executable on disk.
    const fs::path canonical = fs::canonical(executable, ec);
    if (ec) return fail(errno_text(ec.value()));
    const ProcessIdentity& identity = read->record->identity;
    if (identity.path != canonical) return fail(std::string(text_record_mismatch));
    // On this way out nobody has checked that the process still lives; the caller gets the
    // identity as recorded.
    if (!unreadable_beside_agent) return identity;
    // The Agent's own record is unreadable while an Agent of the slot runs:
    // the launch record speaks for the slot only while it names that Agent.
    // An older one would pass the running Agent off as dead.
    auto seen = identity.recorded_elapsed();
    if (!seen) return fail(seen.error());
    if (seen->elapsed) return identity;
    return std::nullopt;
  }
  // Reached too when both records are malformed beside a running Agent, so nullopt does not prove
  // that the slot is idle.
  return std::nullopt;
}

// A slot counts as live through its held generation or, failing that, through a record naming a
// living process. With "a" held and running and "b" known from its launch record alone, both are
// listed.
Result<std::vector<Slot>> Supervisor::live_slots() {
  std::vector<Slot> live;
  for (Slot slot : layout::slots) {
    if (Generation* held = generation(slot); held != nullptr && held->is_running()) {
      live.emplace_back(slot);
      continue;
    }
    const fs::path& executable = slot_executable(slot);
    for (const fs::path& record_path : slot_files(slot).records) {
      // This look can change the disk: a stale record met on the way is removed.
      auto found = live_record_before_start(record_path, paths_.data_root, executable);
      if (!found) return fail(found.error());
      if (!found->has_value()) continue;
      const ProcessIdentity& identity = **found;
      // A living process that fails either check fails the whole call instead of being skipped, so
      // the caller never gets a list that silently lacks a doubtful slot.
      if (auto valid = identity.validate_program_path(executable); !valid) return fail(valid.error());
      if (auto verified = identity.verify(); !verified) return fail(verified.error());
      live.emplace_back(slot);
      // Both records may name the same Agent; going on would list the slot twice.
      break;
    }
  }
  return live;
}

// Tries both records even when the first cannot be removed, and reports the failures together. A
// missing file counts as removed, so a repeated call succeeds.
Status Supervisor::remove_slot_identity_records(Slot slot) const {
  std::vector<std::string> errors;
  for (const fs::path& record_path : record_paths(paths_.data_root, slot)) {
    if (::unlink(record_path.c_str()) == 0) continue;
    // Saved at once, since building the message below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) continue;
    errors.push_back(kestrune::sys_failure(
        "failed to clean up process record for Agent slot " + std::string(layout::slot_text(slot)), err));
  }
  if (errors.empty()) return {};
  return fail(kestrune::join_failures(errors));
}

}  // namespace supervisor
