#include "notice_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "base/private_file.hpp"
#include "base/unique_fd.hpp"
#include "foundation/layout.hpp"

namespace notice_log {
namespace {

constexpr std::string_view file_name = "desktop.log";
constexpr std::string_view previous_suffix = ".1";
constexpr std::uintmax_t max_log_bytes = 1024 * 1024;
constexpr mode_t log_mode = 0600;

// The log opened for appending: a regular file of ours, never a link.
kestrune::UniqueFd open_log(const std::filesystem::path& file) {
  kestrune::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                               log_mode));
  if (!fd) return fd;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) return {};
  if ((info.st_mode & 07777) != log_mode && ::fchmod(fd.get(), log_mode) != 0) return {};
  return fd;
}

std::uintmax_t size_of(const kestrune::UniqueFd& fd) {
  struct stat info {};
  return ::fstat(fd.get(), &info) == 0 ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

void append(const std::filesystem::path& data_root, std::string_view record) {
  const std::filesystem::path dir = layout::logs_dir(data_root);
  if (!kestrune::create_private_dirs(dir)) return;
  const std::filesystem::path file = path(data_root);
  kestrune::UniqueFd fd = open_log(file);
  if (!fd) return;
  if (size_of(fd) > 0 && size_of(fd) + record.size() > max_log_bytes) {
    // The full file becomes the previous one; the rename moves the name, not
    // whatever a link would point at.
    std::error_code ec;
    std::filesystem::rename(file, std::filesystem::path(file).concat(previous_suffix), ec);
    if (ec) return;
    fd = open_log(file);
    if (!fd) return;
  }
  (void)kestrune::write_all_errno(fd.get(), record);
}

}  // namespace

std::filesystem::path path(const std::filesystem::path& data_root) {
  return layout::logs_dir(data_root) / file_name;
}

void notice(const std::filesystem::path& data_root, service_log::Level level, std::string_view category,
            std::string_view message) noexcept {
  try {
    const std::string line = std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    append(data_root, service_log::record_line(level, category, message));
  } catch (...) {
    // A notice must never end the program that reports it.
  }
}

void print_line(std::string_view prefix, std::string_view text) noexcept {
  try {
    std::string line;
    line.append(prefix).append(text).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    // Out of memory for one line: the line is lost, as a failed write is.
  }
}

}  // namespace notice_log
