// Private state files: written whole to a temporary sibling, then renamed.
#pragma once

#include <cstdint>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace kestrune {

// Which step of a private-file write failed, so that callers can word the
// failure their own way.
enum class PrivateWriteStep { create, write, secure, commit };

struct PrivateWriteError {
  PrivateWriteStep step;
  int err;              // errno
  int cleanup_err = 0;  // errno of removing the temporary file, when that failed as well
};

// What the final step does to a target that already exists: replace it, or
// keep it and fail with EEXIST (a file written once and never rewritten).
enum class ExistingTarget { replace, keep };

struct PrivateWriteOptions {
  // Remove a temporary file left under the same name by an earlier crash
  // before creating it. Writers whose temporary names never repeat turn this
  // off: a name that exists then is not theirs.
  bool replace_stale_temporary = true;
  ExistingTarget existing = ExistingTarget::replace;
};

// Writes `bytes` to `target` atomically with mode 0600: the temporary sibling
// `temp_name` (in the target's directory) is created exclusively and never
// through a symbolic link, written in full, given mode 0600, flushed to disk
// and renamed over the target, or with `ExistingTarget::keep` linked in
// beside nothing (anything at the target, a dangling link included, stays and
// the commit fails with EEXIST). On failure the target is untouched and the
// temporary file removed; a reader never sees a partly written target.
std::expected<void, PrivateWriteError> write_private_file(const std::filesystem::path& target,
                                                          std::string_view temp_name, std::string_view bytes,
                                                          PrivateWriteOptions options = {});

// The failed step's errno text, joined with failure(cleanup_what, ...) when
// the temporary file could not be removed either.
std::string private_write_failure(const PrivateWriteError& error, std::string_view cleanup_what);

// The conventional temporary sibling name ".<name>.tmp.<pid>".
std::string private_temp_name(std::string_view name);

// What a temporary name that carries the wall clock fails with when the
// clock stands before the Unix epoch.
inline constexpr std::string_view clock_before_epoch_text = "system clock is before the Unix epoch";

// Nanoseconds since the Unix epoch on the wall clock of `time`, the part of
// a name that orders and separates writers. Fails with
// clock_before_epoch_text.
Result<std::uint64_t> epoch_nanoseconds(const TimeSource& time = real_time());

// "<pid>-<nanoseconds since the Unix epoch>", the part of a temporary name
// that no other writer picks. Fails with clock_before_epoch_text.
Result<std::string> unique_temp_tag(const TimeSource& time = real_time());

// The one whole-write loop: hands the unwritten rest to `write_some(data,
// size)` (a write or a send, returning what the system call returns) until
// every byte is written, retrying interrupted and short writes. The errno of
// the failing call.
template <class WriteSome>
std::expected<void, int> write_whole(std::string_view bytes, WriteSome&& write_some) {
  while (!bytes.empty()) {
    const auto n = write_some(bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes every byte to a descriptor with write(2). The errno of the failing
// call.
std::expected<void, int> write_all_errno(int fd, std::string_view bytes);

// The same, with the failure as the platform's error text.
Status write_all(int fd, std::string_view bytes);

// Why a whole-file read gave nothing: a system call failed (a directory is
// EISDIR), or the file is not a regular file, or it holds more than the
// caller's cap.
struct ReadError {
  enum class Kind { system, not_regular, too_large };
  Kind kind = Kind::system;
  int err = 0;                // errno, for Kind::system
  std::size_t max_bytes = 0;  // the cap, for Kind::too_large

  // The file does not exist, which most callers do not count as a failure.
  bool missing() const { return kind == Kind::system && err == ENOENT; }
  // The cause, for "what failed: cause".
  std::string text() const;
};

// Reads a whole regular file of at most `max_bytes` bytes. The open never
// waits (a FIFO without a writer cannot stop the caller), never makes a
// terminal the controlling one, and anything that is not a regular file once
// opened (a FIFO, a device, a socket) is refused before a byte is read, so
// neither a pipe nor a link to an endless device can hang or exhaust the
// reader.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Creates a directory and its missing parents with mode 0700 for the ones it
// creates; an existing directory is left as it is.
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir);

}  // namespace kestrune
