// The seam to the operating system: everything platform-specific that the
// host library needs, behind one interface.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"

namespace platform {

// The running program's own executable path, or the platform's text for
// why it cannot be read.
kestrune::Result<std::filesystem::path> self_executable();

// The failure text of executable_of when the pid names no process.
inline constexpr std::string_view no_such_process = "no such process";

// The canonical executable path of a live process; `no_such_process` when
// the pid names none.
kestrune::Result<std::filesystem::path> executable_of(pid_t pid);

// The audit session id of this process, or nullopt when it has none. On
// Linux the kernel's audit session; a test names another in the file
// "audit-session-id" of the stand-ins' directory ($KESTRUNE_STANDIN_DIR,
// else ~/.kestrune-standins).
std::optional<std::uint32_t> audit_session_id();

// True when a live process of the current user runs this executable
// (compared after canonicalisation); processes the system does not let us
// inspect do not count.
bool executable_runs(const std::filesystem::path& executable);

// Atomically swaps two paths (both must exist).
kestrune::Status rename_swap(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the file starts with the magic bytes of a native executable.
bool is_native_executable(const std::filesystem::path& path);

// What tells one state of a file from another without reading it: which
// file it is (device and inode), its size and its modification and change
// times to the nanosecond. A file replaced by a rename or written in place
// gets another stamp.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (links followed); nullopt when nothing is
// there, the system's text for any other failure.
kestrune::Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path);

}  // namespace platform

namespace platform {

// Descriptors that are close-on-exec from the moment they exist, so that no
// child started by another thread inherits them, and socket writes that
// never raise SIGPIPE. Each returns -1 with errno set on failure, as the
// system calls do.

// A socket (socket(2) arguments without flags).
int socket_cloexec(int domain, int type, int protocol);

// Accepts a connection on a listener.
int accept_cloexec(int listener);

// A pipe: fds[0] the read end, fds[1] the write end.
int pipe_cloexec(int fds[2]);

// Sends on a stream socket; a closed peer gives EPIPE instead of a signal.
ssize_t send_nosignal(int fd, const void* data, std::size_t size);
// The same without waiting: EAGAIN when the socket cannot take a byte now.
ssize_t send_nosignal_nowait(int fd, const void* data, std::size_t size);

// The running process's command line, program name first.
std::vector<std::string> process_arguments();

// Names the calling thread for debuggers and process listings; a name longer
// than the platform allows is shortened.
void set_current_thread_name(std::string_view name);

// Raises this process's soft limit of open descriptors to its hard limit, so
// that many clients at once do not run it out of descriptors early.
kestrune::Status raise_descriptor_limit();

// A descriptor that one thread polls beside the ones it waits on and any
// thread can make readable, so that such a wait also ends when asked to,
// without a timer. Once notified it stays readable.
class WakeUp {
 public:
  static kestrune::Result<WakeUp> create();
  // The descriptor to poll for input.
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Makes the descriptor readable; never blocks, safe from any thread.
  void notify() const { notify_fd(fd()); }
  // The same for the descriptor number of a wake-up still open.
  static void notify_fd(int fd);
  // Takes back the notifications so far: the descriptor is quiet again
  // until the next one. For the one thread that waits on it.
  void clear() const;

 private:
  explicit WakeUp(kestrune::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrune::UniqueFd fd_;
};

}  // namespace platform
