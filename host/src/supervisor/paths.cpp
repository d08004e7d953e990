#include "supervisor/paths.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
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

constexpr mode_t slot_record_mode = 0600;

constexpr std::string_view text_agent_dir_not_dir = "Agent directory is not a regular directory";
constexpr std::string_view text_cleanup_slot_record = "failed to clean up slot record";
// What the clock reports when it stands before the Unix epoch.
constexpr std::string_view text_clock_before_epoch = "second time provided was later than self";

using kestrune::write_all;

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

  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (nanos < 0) return fail(std::string(text_clock_before_epoch));
  const fs::path temp = layout::current_slot_temp(data_root, std::to_string(::getpid()) + "-" + std::to_string(nanos));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, slot_record_mode);
  if (fd < 0) return fail(errno_text(errno));

  Status done = write_all(fd, std::string(layout::slot_text(slot)) + "\n");
  if (done && ::fsync(fd) != 0) done = fail(errno_text(errno));
  ::close(fd);
  if (done && ::rename(temp.c_str(), layout::current_slot_record(data_root).c_str()) != 0) done = fail(errno_text(errno));
  if (done) return {};
  if (::unlink(temp.c_str()) != 0)
    return fail(done.error() + "; " + kestrune::sys_failure(text_cleanup_slot_record, errno));
  return done;
}

}  // namespace supervisor
