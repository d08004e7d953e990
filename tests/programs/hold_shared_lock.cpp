// Holds a shared advisory lock on a file, as a second daemon writing a log
// file would: prints "locked" once the lock is held and keeps it until its
// standard input closes.
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_shared_lock <file>\n");
    return 2;
  }
  const int fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_SH) != 0) {
    std::perror("hold_shared_lock");
    return 1;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  ::close(fd);
  return 0;
}
