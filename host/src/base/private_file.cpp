/*
 * Writes a file through a temporary sibling, reads one back under a size cap, and creates
 * directories, all with direct system calls. Write errors travel as a step plus errno, and
 * `private_write_failure` turns them into text. Until the commit the work touches only the
 * temporary name, so the target changes in a single `rename` or `link`. The name helpers build
 * temporary names from the process id, with or without the clock.
 */
#include "base/private_file.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <utility>

#include "base/unique_fd.hpp"

namespace kestrune {
std::expected<void, int> write_all_errno(int fd, std::string_view bytes) {
  return write_whole(bytes, [fd](const char* data, std::size_t size) { return ::write(fd, data, size); });
}

Status write_all(int fd, std::string_view bytes) {
  if (auto written = write_all_errno(fd, bytes); !written) return fail(errno_text(written.error()));
  return {};
}

std::string private_temp_name(std::string_view name) {
  return "." + std::string(name) + ".tmp." + std::to_string(::getpid());
}

std::string private_write_failure(const PrivateWriteError& error, std::string_view cleanup_what) {
  if (error.cleanup_err == 0) return errno_text(error.err);
  return join_failures({errno_text(error.err), sys_failure(cleanup_what, error.cleanup_err)});
}

Result<std::uint64_t> epoch_nanoseconds(const TimeSource& time) {
  const auto since_epoch = time.wall().time_since_epoch();
  if (since_epoch.count() < 0) return fail(std::string(clock_before_epoch_text));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

Result<std::string> unique_temp_tag(const TimeSource& time) {
  auto nanos = epoch_nanoseconds(time);
  if (!nanos) return fail(nanos.error());
  return std::to_string(::getpid()) + "-" + std::to_string(*nanos);
}

std::expected<void, PrivateWriteError> write_private_file(const std::filesystem::path& target,
                                                          std::string_view temp_name, std::string_view bytes,
                                                          PrivateWriteOptions options) {
  const std::filesystem::path temp = target.parent_path() / std::string(temp_name);
  // `O_EXCL` makes the open fail on any existing name, a symbolic link included, so the bytes go
  // only into a file created here.
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0600);
  // There is one retry only: if the name is taken again after the unlink, the second open's error
  // is reported.
  if (fd < 0 && errno == EEXIST && options.replace_stale_temporary) {
    // Left by a crashed writer of the same pid; unlink never follows a link.
    ::unlink(temp.c_str());
    fd = ::open(temp.c_str(), flags, 0600);
  }
  if (fd < 0) return std::unexpected(PrivateWriteError{PrivateWriteStep::create, errno});
  // Removes the temporary file after a failed step; a failed removal rides
  // along so that callers can report the file left behind.
  auto failed = [&](PrivateWriteStep step, int err) {
    const int cleanup_err = ::unlink(temp.c_str()) != 0 ? errno : 0;
    return std::unexpected(PrivateWriteError{step, err, cleanup_err});
  };
  // `err` arrives by value, so the errno of the failed step is saved before `close` and `unlink`
  // can overwrite it.
  auto abandon = [&](PrivateWriteStep step, int err) {
    ::close(fd);
    return failed(step, err);
  };
  if (auto written = write_all_errno(fd, bytes); !written) return abandon(PrivateWriteStep::write, written.error());
  if (::fsync(fd) != 0) return abandon(PrivateWriteStep::write, errno);
  // The umask may have removed bits from the mode given to `open`; this sets exactly 0600 before
  // the file gets its final name.
  if (::fchmod(fd, 0600) != 0) return abandon(PrivateWriteStep::secure, errno);
  ::close(fd);
  // link() never replaces what is there, and leaves the whole file under
  // both names until the temporary one is dropped.
  const bool keep = options.existing == ExistingTarget::keep;
  // A failure here goes to `failed` rather than `abandon`, because the descriptor is already
  // closed.
  if (keep ? ::link(temp.c_str(), target.c_str()) != 0 : ::rename(temp.c_str(), target.c_str()) != 0)
    return failed(PrivateWriteStep::commit, errno);
  if (keep) ::unlink(temp.c_str());
  return {};
}

std::string ReadError::text() const {
  switch (kind) {
    case Kind::system: return errno_text(err);
    case Kind::not_regular: return "not a regular file";
    case Kind::too_large: return "file is larger than " + std::to_string(max_bytes) + " bytes";
  }
  std::unreachable();
}

std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Kind = ReadError::Kind;
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return std::unexpected(ReadError{Kind::system, errno});
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{Kind::system, errno});
  // Opening a directory read-only can succeed, so EISDIR is produced here by hand.
  if (S_ISDIR(st.st_mode)) return std::unexpected(ReadError{Kind::system, EISDIR});
  if (!S_ISREG(st.st_mode)) return std::unexpected(ReadError{Kind::not_regular});
  const ReadError too_large{Kind::too_large, 0, max_bytes};
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return std::unexpected(too_large);
  // The size is only a hint (files under /proc report 0, a file may grow
  // while read): the cap is enforced on the bytes actually read.
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{Kind::system, errno});
    }
    if (n == 0) return data;
    // `data` never exceeds the cap, so the subtraction cannot wrap; with a cap of 10 and 8 bytes
    // held, a read of 3 fails since 3 > 2, before anything is appended.
    if (static_cast<std::size_t>(n) > max_bytes - data.size()) return std::unexpected(too_large);
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::expected<void, int> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty()) continue;
    // EEXIST also covers a plain file of that name, so it is only passed over here; the `stat`
    // below decides whether the full path is a directory.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(errno);
  if (!S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return {};
}

}  // namespace kestrune
