#include "supervisor/paths.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_file.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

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
