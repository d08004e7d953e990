#include "supervisor/paths.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_file.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr std::string_view log_category = "supervisor";
constexpr std::string_view text_agent_dir_not_dir = "Agent directory is not a regular directory";
constexpr std::string_view text_cleanup_slot_record = "failed to clean up slot record";
// What the clock reports when it stands before the Unix epoch.
constexpr std::string_view text_clock_before_epoch = "second time provided was later than self";

}  // namespace

Paths Paths::for_data_root(fs::path agent_executable, fs::path data_root) {
  Paths paths;
  paths.agent_config = layout::agent_config(data_root);
  paths.agent_database = layout::agent_database(data_root);
  paths.agent_executable = std::move(agent_executable);
  paths.data_root = std::move(data_root);
  return paths;
}

std::array<fs::path, 2> record_paths(const fs::path& data_root, layout::Slot slot) {
  return {layout::agent_record(data_root, slot), layout::agent_launch_record(data_root, slot)};
}

namespace {

// Removes a record found stale; a failure is logged, the start goes on.
void remove_stale_record(const fs::path& record_path, std::string_view why) {
  std::string message = "removed stale Agent process record " + record_path.string() + ": " + std::string(why);
  if (::unlink(record_path.c_str()) != 0 && errno != ENOENT)
    message = "failed to remove stale Agent process record " + record_path.string() + ": " + errno_text(errno);
  service_log::emit(service_log::Level::warn, log_category, message);
}

// What tells one file from another at one path, and a rewritten file from
// the one seen before.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_s = 0;
  std::int64_t changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{st.st_dev,         st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

// The malformed records left in place beside a running Agent, each with the
// stamp of the file that was judged. While that very file stays it has been
// reported and is not judged again: the judgement scans every process, and
// the daemon looks at the records several times a second. Shared by every
// Supervisor of the process and its stop workers, hence the lock.
class KeptMalformedRecords {
 public:
  bool known(const fs::path& record_path, const FileStamp& stamp) {
    const std::lock_guard lock(mutex_);
    auto it = kept_.find(record_path);
    return it != kept_.end() && it->second == stamp;
  }
  void remember(const fs::path& record_path, const FileStamp& stamp) {
    const std::lock_guard lock(mutex_);
    kept_[record_path] = stamp;
  }
  void forget(const fs::path& record_path) {
    const std::lock_guard lock(mutex_);
    kept_.erase(record_path);
  }

 private:
  std::mutex mutex_;
  std::map<fs::path, FileStamp> kept_;
};

KeptMalformedRecords& kept_malformed_records() {
  static KeptMalformedRecords records;
  return records;
}

}  // namespace

Result<SlotRecord> read_slot_record(const fs::path& record_path, const fs::path& data_root,
                                    const fs::path& executable, KeptRecordLook look) {
  auto read = process_identity::AgentProcessRecord::read_detailed(record_path, data_root);
  KeptMalformedRecords& kept = kept_malformed_records();
  if (read) {
    kept.forget(record_path);
    return SlotRecord{std::move(*read)};
  }
  if (!read.error().malformed) return fail(std::move(read.error().message));
  const auto stamp = stamp_of(record_path);
  // The memory spares the warning and, for the frequent looks, the process
  // scan; it never answers whether the Agent beside the record has ended.
  const bool reported = stamp && kept.known(record_path, *stamp);
  if (reported && look == KeptRecordLook::remembered) return SlotRecord{std::nullopt, true};
  const std::string why = "malformed record (" + read.error().message + ")";
  if (platform::executable_runs(executable)) {
    if (reported) return SlotRecord{std::nullopt, true};
    service_log::emit(service_log::Level::warn, log_category,
                      "ignoring Agent process record " + record_path.string() + ": " + why +
                          "; an Agent of the slot is running, the record is left in place");
    if (stamp) kept.remember(record_path, *stamp);
    return SlotRecord{std::nullopt, true};
  }
  kept.forget(record_path);
  remove_stale_record(record_path, why + " and no Agent of the slot is running");
  return SlotRecord{};
}

Result<std::optional<process_identity::ProcessIdentity>> live_record_before_start(const fs::path& record_path,
                                                                                const fs::path& data_root,
                                                                                const fs::path& executable) {
  auto read = read_slot_record(record_path, data_root, executable, KeptRecordLook::remembered);
  if (!read) return fail(read.error());
  if (!read->record) return std::nullopt;
  const process_identity::ProcessIdentity& identity = read->record->identity;
  auto seen = identity.recorded_elapsed();
  if (!seen) return fail(seen.error());
  if (seen->elapsed) return identity;
  // A reused pid would make every later signal, stop or quit report the
  // mismatch against the other process: the record goes now.
  if (seen->pid_reused)
    remove_stale_record(record_path, "its process is gone and its pid names a process started at another time");
  return std::nullopt;
}

Status write_current_slot(const fs::path& data_root, layout::Slot slot) {
  const fs::path dir = layout::agent_dir(data_root);
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(errno_text(ec.value()));
    if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text(errno));
  }
  if (!S_ISDIR(info.st_mode)) return fail(std::string(text_agent_dir_not_dir));

  auto tag = kestrune::unique_temp_tag();
  if (!tag) return fail(std::string(text_clock_before_epoch));
  // The temporary name is unique, so an existing one is not a stale leftover.
  auto written = kestrune::write_private_file(layout::current_slot_record(data_root),
                                              layout::current_slot_temp(data_root, *tag).filename().native(),
                                              std::string(layout::slot_text(slot)) + "\n",
                                              {.replace_stale_temporary = false});
  if (!written) return fail(kestrune::private_write_failure(written.error(), text_cleanup_slot_record));
  return {};
}

}  // namespace supervisor
