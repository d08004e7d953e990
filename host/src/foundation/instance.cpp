/*
 * Lets one process at a time own an instance, by a file lock, and gives the owner its control
 * socket. acquire() must succeed first, because bind() deletes an existing socket file and relies
 * on the lock to know that nobody is serving it.
 */
#include "foundation/instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "platform/platform.hpp"

namespace instance {
namespace {

using kestrune::fail;
using kestrune::sys_failure;
using kestrune::UniqueFd;

constexpr int listen_backlog = SOMAXCONN;

kestrune::Result<UniqueFd> listen_at(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& raw = path.native();
  // The path and its terminating null must both fit, so a path exactly as long as sun_path is
  // refused.
  if (raw.size() >= sizeof addr.sun_path) return fail(sys_failure("failed to bind control socket", ENAMETOOLONG));
  std::memcpy(addr.sun_path, raw.c_str(), raw.size() + 1);
  UniqueFd fd(platform::socket_cloexec(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return fail(sys_failure("failed to bind control socket", errno));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), listen_backlog) != 0)
    return fail(sys_failure("failed to bind control socket", errno));
  return fd;
}

}  // namespace

kestrune::Result<std::optional<InstanceLock>> InstanceLock::acquire(const std::filesystem::path& path) {
  // Never through a link: the mode change below must not reach a file
  // someone else pointed the lock's name at.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(sys_failure("failed to open instance lock", errno));
  // The mode given to open applies only to a file it creates, so this also tightens a lock file
  // that already existed.
  if (::fchmod(fd.get(), 0600) != 0) return fail(sys_failure("failed to secure instance lock", errno));
  // LOCK_NB makes a held lock return at once. That case is a success with an empty optional, not a
  // failure.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return fail(sys_failure("failed to acquire instance lock", errno));
  }
  return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
}

kestrune::Result<UniqueFd> InstanceLock::bind(const std::filesystem::path& socket_path) const {
  struct stat st {};
  // lstat does not follow links, so a link at this path is refused even if it leads to a socket.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return fail("control socket path is not a socket; refusing to remove");
    // Holding the lock proves no live holder owns this socket.
    if (::unlink(socket_path.c_str()) != 0) return fail(sys_failure("failed to remove stale control socket", errno));
  } else if (errno != ENOENT) {
    return fail(sys_failure("failed to inspect control socket", errno));
  }
  // The old file had to go first, since bind fails on a path that exists.
  auto listener = listen_at(socket_path);
  if (!listener) return listener;
  if (::chmod(socket_path.c_str(), 0600) != 0) return fail(sys_failure("failed to secure control socket", errno));
  return listener;
}

}  // namespace instance
