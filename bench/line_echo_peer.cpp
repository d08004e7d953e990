// A bare Unix-socket line echo in a process of its own, the floor of a
// request/reply exchange on hostd.sock:
//   line-echo <socket path>
// Like the daemon, it serves each connection on a thread of its own.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>

#include "platform/unix_socket.hpp"

namespace us = kestrune::unix_socket;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: line-echo <socket path>\n");
    return 2;
  }
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 128) != 0) {
    std::perror("line-echo");
    return 1;
  }
  for (;;) {
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // The process is killed at the end of the run; its threads end with it.
    std::thread([conn] {
      us::Fd owned(conn);
      us::LineReader reader(conn);
      for (;;) {
        auto read = reader.read_line(std::numeric_limits<std::size_t>::max());
        if (read.outcome != us::LineReader::Outcome::line || !us::write_all(owned, read.line)) return;
      }
    }).detach();
  }
}
