#include "supervisor/paths.hpp"

#include <cerrno>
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

}  // namespace

Result<std::optional<process_identity::AgentProcessRecord>> read_slot_record(const fs::path& record_path,
                                                                            const fs::path& data_root,
                                                                            const fs::path& executable) {
  auto read = process_identity::AgentProcessRecord::read_detailed(record_path, data_root);
  if (read) return std::move(*read);
  if (!read.error().malformed) return fail(std::move(read.error().message));
  const std::string why = "malformed record (" + read.error().message + ")";
  if (platform::executable_runs(executable)) {
    service_log::emit(service_log::Level::warn, log_category,
                      "ignoring Agent process record " + record_path.string() + ": " + why +
                          "; an Agent of the slot is running, the record is left in place");
  } else {
    remove_stale_record(record_path, why + " and no Agent of the slot is running");
  }
  return std::nullopt;
}

Result<std::optional<process_identity::ProcessIdentity>> live_record_before_start(const fs::path& record_path,
                                                                                const fs::path& data_root,
                                                                                const fs::path& executable) {
  auto record = read_slot_record(record_path, data_root, executable);
  if (!record) return fail(record.error());
  if (!record->has_value()) return std::nullopt;
  const process_identity::ProcessIdentity& identity = (*record)->identity;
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
