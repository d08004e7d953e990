// Linux implementation of the platform seam.
#include "platform/platform.hpp"
#include "platform/events.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"

namespace platform {
namespace {

constexpr std::string_view deleted_suffix = " (deleted)";
constexpr std::uint32_t no_audit_session = 4294967295u;
// In the stand-ins' directory: the audit session this process reports.
constexpr std::string_view audit_session_file = "audit-session-id";
// Generous caps for the process's own records under /proc.
constexpr std::size_t max_session_id_bytes = 64;
constexpr std::size_t max_cmdline_bytes = 8 * 1024 * 1024;

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace

kestrune::Result<std::filesystem::path> self_executable() {
  auto link = read_link("/proc/self/exe");
  if (!link) return kestrune::fail(kestrune::errno_text(errno));
  return std::filesystem::path(*link);
}

kestrune::Result<std::filesystem::path> executable_of(pid_t pid) {
  if (pid <= 0) return kestrune::fail(std::string(no_such_process));
  auto link = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!link) {
    if (errno == ENOENT || errno == ESRCH) return kestrune::fail(std::string(no_such_process));
    return kestrune::fail(kestrune::errno_text(errno));
  }
  std::string path = std::move(*link);
  if (path.ends_with(deleted_suffix)) path.resize(path.size() - deleted_suffix.size());
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::filesystem::path(path);
  return canonical;
}

bool executable_runs(const std::filesystem::path& executable) {
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(executable, ec);
  if (ec) return false;
  std::filesystem::directory_iterator it("/proc", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto pid = kestrune::text::parse_decimal(name, INT32_MAX);
    if (!pid || *pid == 0) continue;
    auto path = executable_of(static_cast<pid_t>(*pid));
    if (path && path->compare(wanted) == 0) return true;
  }
  return false;
}

namespace {

// The directory the stand-ins keep their state in, as every stand-in
// tool finds it.
std::filesystem::path standin_dir() {
  if (auto dir = kestrune::env::text("KESTRUNE_STANDIN_DIR")) return *dir;
  return std::filesystem::path(kestrune::env::text("HOME").value_or("")) / ".kestrune-standins";
}

}  // namespace

std::optional<std::uint32_t> audit_session_id() {
  // A machine without audit sessions (a container, most test machines)
  // gives every process "none"; a test that needs the daemon in a session
  // of its own names one in the stand-ins' directory, as it scripts the
  // session type through the launchctl stand-in.
  auto text = kestrune::read_file(standin_dir() / audit_session_file, max_session_id_bytes);
  if (!text) text = kestrune::read_file("/proc/self/sessionid", max_session_id_bytes);
  if (!text) return std::nullopt;
  const std::string_view trimmed = kestrune::text::trim(*text);
  auto value = kestrune::text::parse_decimal(trimmed, UINT32_MAX);
  if (!value || *value == no_audit_session) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

kestrune::Status rename_swap(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return kestrune::fail(kestrune::errno_text(errno));
  return {};
}

kestrune::Result<std::optional<FileStamp>> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileStamp>();
    return kestrune::fail(kestrune::errno_text(errno));
  }
  constexpr std::int64_t ns_per_s = 1'000'000'000;
  const auto ns = [](const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * ns_per_s + static_cast<std::int64_t>(t.tv_nsec);
  };
  return std::optional<FileStamp>(FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                                            .inode = static_cast<std::uint64_t>(st.st_ino),
                                            .size = static_cast<std::int64_t>(st.st_size),
                                            .modified_ns = ns(st.st_mtim),
                                            .changed_ns = ns(st.st_ctim)});
}

bool is_native_executable(const std::filesystem::path& path) {
  // Never wait on a FIFO planted at the path; only a regular file can be one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  std::array<unsigned char, 4> magic{};
  const ssize_t n = ::read(fd, magic.data(), magic.size());
  ::close(fd);
  if (n != 4) return false;
  const std::uint32_t be = (std::uint32_t{magic[0]} << 24) | (std::uint32_t{magic[1]} << 16) |
                           (std::uint32_t{magic[2]} << 8) | std::uint32_t{magic[3]};
  constexpr std::uint32_t elf = 0x7F454C46;
  // Mach-O in file byte order: thin 32- and 64-bit, then universal 32- and
  // 64-bit, each in both byte orders.
  constexpr std::array<std::uint32_t, 8> macho = {0xFEEDFACE, 0xFEEDFACF, 0xCEFAEDFE, 0xCFFAEDFE,
                                                  0xCAFEBABE, 0xCAFEBABF, 0xBEBAFECA, 0xBFBAFECA};
  if (be == elf) return true;
  for (std::uint32_t m : macho)
    if (be == m) return true;
  return false;
}

}  // namespace platform

namespace platform {

std::vector<std::string> process_arguments() {
  std::vector<std::string> args;
  auto raw = kestrune::read_file("/proc/self/cmdline", max_cmdline_bytes);
  if (!raw) return args;
  std::string_view rest = *raw;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

void set_current_thread_name(std::string_view name) {
  // Linux keeps at most 15 bytes of a thread name plus its terminator.
  constexpr std::size_t max_thread_name_bytes = 15;
  const std::string shortened(name.substr(0, max_thread_name_bytes));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

int socket_cloexec(int domain, int type, int protocol) { return ::socket(domain, type | SOCK_CLOEXEC, protocol); }

int accept_cloexec(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

int pipe_cloexec(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

ssize_t send_nosignal(int fd, const void* data, std::size_t size) { return ::send(fd, data, size, MSG_NOSIGNAL); }

ssize_t send_nosignal_nowait(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

kestrune::Status raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kestrune::fail(kestrune::errno_text(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return kestrune::fail(kestrune::errno_text(errno));
  return {};
}

kestrune::Result<WakeUp> WakeUp::create() {
  kestrune::UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return kestrune::fail(kestrune::errno_text(errno));
  return WakeUp(std::move(fd));
}

void WakeUp::notify_fd(int fd) {
  const std::uint64_t one = 1;
  // Only fails when the counter is full, and then the descriptor is
  // readable already.
  (void)!::write(fd, &one, sizeof one);
}

void WakeUp::clear() const {
  std::uint64_t count = 0;
  // Non-blocking: nothing to take back reads as EAGAIN.
  (void)!::read(fd_.get(), &count, sizeof count);
}

kestrune::Result<ProcessExit> ProcessExit::watch(pid_t pid) {
  kestrune::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return kestrune::fail(kestrune::errno_text(errno));
  // A pidfd is opened close-on-exec.
  return ProcessExit(std::move(fd));
}

bool ProcessExit::exited() const {
  pollfd ready{fd_.get(), POLLIN, 0};
  return ::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
}

}  // namespace platform
