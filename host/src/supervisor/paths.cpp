#include "supervisor/paths.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/private_file.hpp"
#include "base/text.hpp"

namespace supervisor {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr std::string_view agent_dir_name = "agent";
constexpr std::string_view current_file_name = "current";
constexpr std::string_view run_dir_name = "run";
constexpr std::string_view agent_executable_name = "kestrune-agent";
constexpr std::string_view config_file_name = "agent.toml";
constexpr std::string_view database_file_name = "kestrune.db";
constexpr mode_t slot_record_mode = 0600;

constexpr std::string_view text_read_current = "failed to read Agent current slot";
constexpr std::string_view text_invalid_current = "invalid Agent current slot record";
constexpr std::string_view text_agent_dir_not_dir = "Agent directory is not a regular directory";
constexpr std::string_view text_cleanup_slot_record = "failed to clean up slot record";
// What the clock reports when it stands before the Unix epoch.
constexpr std::string_view text_clock_before_epoch = "second time provided was later than self";

using kestrune::write_all;

}  // namespace

bool is_slot(std::string_view slot) { return slot == slots[0] || slot == slots[1]; }

Paths Paths::for_data_root(fs::path agent_executable, fs::path data_root) {
  Paths paths;
  paths.agent_config = data_root / config_file_name;
  paths.agent_database = data_root / database_file_name;
  paths.agent_executable = std::move(agent_executable);
  paths.data_root = std::move(data_root);
  return paths;
}

std::array<fs::path, 2> record_paths(const fs::path& data_root, std::string_view slot) {
  const fs::path run = data_root / run_dir_name;
  const std::string stem = "agent-" + std::string(slot) + ".";
  return {run / (stem + "json"), run / (stem + "launch.json")};
}

fs::path control_socket_path(const fs::path& data_root, std::string_view slot) {
  return data_root / run_dir_name / ("agent-" + std::string(slot) + ".control.sock");
}

fs::path slot_executable(const fs::path& data_root, std::string_view slot) {
  return data_root / agent_dir_name / std::string(slot) / agent_executable_name;
}

Result<std::optional<std::string>> read_current_slot(const fs::path& data_root) {
  auto bytes = kestrune::read_file(data_root / agent_dir_name / current_file_name);
  if (!bytes) {
    if (bytes.error() == ENOENT) return std::nullopt;
    return fail(kestrune::sys_failure(text_read_current, bytes.error()));
  }
  if (!kestrune::text::is_utf8(*bytes))
    return fail(kestrune::failure(text_read_current, "stream did not contain valid UTF-8"));
  const std::string_view slot = kestrune::text::trim(*bytes);
  if (!is_slot(slot)) return fail(std::string(text_invalid_current));
  return std::string(slot);
}

Status write_current_slot(const fs::path& data_root, std::string_view slot) {
  const fs::path dir = data_root / agent_dir_name;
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
  const fs::path temp = dir / (".current-" + std::to_string(::getpid()) + "-" + std::to_string(nanos));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, slot_record_mode);
  if (fd < 0) return fail(errno_text(errno));

  Status done = write_all(fd, std::string(slot) + "\n");
  if (done && ::fsync(fd) != 0) done = fail(errno_text(errno));
  ::close(fd);
  if (done && ::rename(temp.c_str(), (dir / current_file_name).c_str()) != 0) done = fail(errno_text(errno));
  if (done) return {};
  if (::unlink(temp.c_str()) != 0)
    return fail(done.error() + "; " + kestrune::sys_failure(text_cleanup_slot_record, errno));
  return done;
}

}  // namespace supervisor
