/*
 * Exercises the lock that admits one holder per file and the control socket that its holder binds.
 * acquire has three outcomes: an error when the file cannot be opened, an empty optional when
 * another holder has it, and a lock; hence the two layers of has_value checks. bind is a member of
 * the lock, so a caller has to win the lock before it can replace a stale socket file. Contention
 * is tried against a second process as well as a second handle in the same one.
 */
#include "foundation/instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using instance::InstanceLock;
using testsupport::TempDir;

namespace {

mode_t mode_of(const fs::path& path) {
  // lstat looks at the path itself, so a link there cannot pass for its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type, so the result compares directly with a mode such as 0600.
  return st.st_mode & 0777;
}

bool connects(const fs::path& path) {
  kestrune::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address is zeroed and one byte is left over, so the path stays terminated; a longer path
  // would be cut short and name another file.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  // False covers a socket file without a listener and a missing file alike.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

}  // namespace

TEST(InstanceLock, contended_by_a_real_second_process) {
  TempDir dir;
  const fs::path lock_path = dir / "service.lock";
  // Content and a loose mode are in place first, to show that taking the lock tightens the mode
  // without truncating the file.
  testsupport::write_file(lock_path, "keep me");
  ::chmod(lock_path.c_str(), 0644);
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), lock_path.string()});
  // Waits until the child holds the lock; without this the acquire below could get there first.
  ASSERT_EQ(holder.read_line(), "held");
  EXPECT_EQ(mode_of(lock_path), 0600u);  // repaired by the holder
  auto busy = InstanceLock::acquire(lock_path);
  ASSERT_TRUE(busy.has_value()) << busy.error();
  // Busy is a success with nothing in it, so callers can tell it from a failure to open the file.
  EXPECT_FALSE(busy->has_value());
  EXPECT_EQ(testsupport::read_file(lock_path), "keep me");
  // The child lets go when its input closes, and waiting for its exit makes sure the lock is free
  // before the next acquire.
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
  auto held = InstanceLock::acquire(lock_path);
  ASSERT_TRUE(held.has_value() && held->has_value());
  // A second handle inside the holding process is busy too.
  auto again = InstanceLock::acquire(lock_path);
  ASSERT_TRUE(again.has_value());
  // A lock owned by the whole process would be granted a second time here.
  EXPECT_FALSE(again->has_value());
  // And so is another process while this one holds it.
  testsupport::Child other({testsupport::test_program("hold_lock").string(), lock_path.string()});
  EXPECT_EQ(other.read_line(), "busy");
}

TEST(InstanceLock, open_failure_is_reported) {
  TempDir dir;
  fs::create_directory(dir / "service.lock");
  auto lock = InstanceLock::acquire(dir / "service.lock");
  ASSERT_FALSE(lock.has_value());
  EXPECT_TRUE(lock.error().starts_with("failed to open instance lock: Is a directory")) << lock.error();
}

TEST(InstanceLock, binds_socket_replacing_only_stale_sockets) {
  TempDir dir;
  auto lock = InstanceLock::acquire(dir / "service.lock");
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  const fs::path sock = dir / "hostd.sock";
  {
    // The inner block ends the listener's life but leaves its socket file behind for the next bind
    // to find.
    auto listener = (*lock)->bind(sock);
    ASSERT_TRUE(listener.has_value()) << listener.error();
    EXPECT_EQ(mode_of(sock), 0600u);
    EXPECT_TRUE(connects(sock));
  }
  // The socket file of a closed listener is stale: replaced.
  EXPECT_FALSE(connects(sock));
  auto again = (*lock)->bind(sock);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(connects(sock));
}

TEST(InstanceLock, refuses_to_remove_what_is_not_a_socket) {
  TempDir dir;
  auto lock = InstanceLock::acquire(dir / "gui.lock");
  ASSERT_TRUE(lock.has_value() && lock->has_value());
  testsupport::write_file(dir / "target", "precious");
  fs::create_directory(dir / "adir");
  testsupport::write_file(dir / "afile", "data");
  fs::create_symlink(dir / "target", dir / "alink");
  // The link is judged as a link: it is refused like the file and the directory, and its target is
  // not looked at in its place.
  for (const char* name : {"afile", "adir", "alink"}) {
    auto bound = (*lock)->bind(dir / name);
    ASSERT_FALSE(bound.has_value()) << name;
    EXPECT_EQ(bound.error(), "control socket path is not a socket; refusing to remove");
  }
  EXPECT_EQ(testsupport::read_file(dir / "afile"), "data");
  EXPECT_TRUE(fs::is_directory(dir / "adir"));
  EXPECT_TRUE(fs::is_symlink(dir / "alink"));
  EXPECT_EQ(testsupport::read_file(dir / "target"), "precious");
  // The parent is a regular file, so the path cannot even be inspected, which is an error and not
  // the same as finding nothing there.
  auto missing_parent = (*lock)->bind(dir / "afile/sock");
  ASSERT_FALSE(missing_parent.has_value());
  EXPECT_TRUE(missing_parent.error().starts_with("failed to inspect control socket: Not a directory")) << missing_parent.error();
  // A Unix socket address has room for 108 bytes of path on Linux, so 120 characters cannot fit.
  // Nothing exists at the path, so the failure comes from binding and not from inspecting.
  auto too_long = (*lock)->bind(dir / std::string(120, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().starts_with("failed to bind control socket: ")) << too_long.error();
}

TEST(InstanceLock, refuses_a_planted_link_and_leaves_its_target_untouched) {
  TempDir dir;
  const fs::path target = dir / "elsewhere";
  testsupport::write_file(target, "someone else's file");
  ::chmod(target.c_str(), 0644);
  const fs::path lock_path = dir / "service.lock";
  fs::create_symlink(target, lock_path);
  auto acquired = InstanceLock::acquire(lock_path);
  ASSERT_FALSE(acquired.has_value());
  // Error 40 is ELOOP, which opening a link with O_NOFOLLOW gives.
  EXPECT_EQ(acquired.error(), "failed to open instance lock: Too many levels of symbolic links (os error 40)");
  // acquire tightens 0644 to 0600 on a file it opens, as the first test shows, so an unchanged
  // mode proves that the link was not followed.
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_EQ(testsupport::read_file(target), "someone else's file");
  EXPECT_TRUE(fs::is_symlink(lock_path));
}
