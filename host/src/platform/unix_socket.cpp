/*
 * Opens Unix-domain stream connections and reads newline-terminated lines from them, reporting
 * failures as errno values. A connect that would have to wait is left pending on a non-blocking
 * socket, and finish_connect retries it with the same path and then makes it blocking. The line
 * reader keeps bytes that arrived after a newline for its next call. It asks the memory budget
 * before its buffer grows and settles the share again once a line has been taken out.
 */
#include "platform/unix_socket.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/poll.hpp"
#include "base/private_file.hpp"
#include "platform/platform.hpp"

namespace kestrune::unix_socket {
namespace {

constexpr std::size_t read_chunk_bytes = 8192;
// A buffer holding more than this many times the memory its bytes need
// gives the rest back.
constexpr std::size_t slack_factor = 2;

// The heap memory a buffer holds: none while its bytes fit inside it.
std::size_t held_bytes(const std::string& buffer) {
  // An empty string's capacity is the room inside the string object itself, so only a larger
  // capacity means heap memory. Where that room is 15 bytes, a capacity of 15 counts as 0 and one
  // of 30 counts as 30.
  static const std::size_t inline_capacity = std::string().capacity();
  return buffer.capacity() > inline_capacity ? buffer.capacity() : 0;
}
constexpr std::chrono::microseconds smallest_timeout{1};

std::expected<void, int> set_timeout(const Fd& fd, int option, std::chrono::microseconds timeout) {
  // Negative durations are raised too, not just zero.
  if (timeout < smallest_timeout) timeout = smallest_timeout;
  timeval tv{};
  // The system wants whole seconds and a remainder below one million: 2,500,000 microseconds
  // become tv_sec 2 and tv_usec 500,000.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1'000'000);
  if (::setsockopt(fd.get(), SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(errno);
  return {};
}

}  // namespace

namespace {

std::expected<sockaddr_un, int> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& native = path.native();
  // A path exactly as long as sun_path is refused as well, because the copy below includes the
  // terminating null byte.
  if (native.size() >= sizeof addr.sun_path) return std::unexpected(ENAMETOOLONG);
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);
  return addr;
}

// One connect attempt; 0 when connected, else the errno.
int connect_once(int fd, const sockaddr_un& addr) {
  while (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // An interrupted attempt may still have gone through, and the retry then reports EISCONN,
    // which counts as connected.
    if (errno != EINTR) return errno == EISCONN ? 0 : errno;
  }
  return 0;
}

// The errno values of a connect that waits for the peer to make room.
bool connect_would_wait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY; }

int set_blocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return errno;
  // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
  // O_NONBLOCK is changed.
  const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  if (wanted != flags && ::fcntl(fd, F_SETFL, wanted) != 0) return errno;
  return 0;
}

}  // namespace

std::expected<Fd, int> connect(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(platform::socket_cloexec(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return std::unexpected(errno);
  if (const int err = connect_once(fd.get(), *addr); err != 0) return std::unexpected(err);
  return fd;
}

std::expected<Connecting, int> connect_nowait(const std::filesystem::path& path) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  Fd fd(platform::socket_cloexec(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return std::unexpected(errno);
  // This has to come before the connect: on a blocking socket a peer with a full queue would hold
  // the caller here.
  if (const int err = set_blocking(fd.get(), false); err != 0) return std::unexpected(err);
  const int err = connect_once(fd.get(), *addr);
  if (err != 0 && !connect_would_wait(err)) return std::unexpected(err);
  // Only a finished connection goes back to blocking. A pending one stays non-blocking, so that
  // each later attempt in finish_connect returns at once.
  if (err == 0) {
    if (const int unset = set_blocking(fd.get(), true); unset != 0) return std::unexpected(unset);
  }
  return Connecting{std::move(fd), err != 0};
}

std::expected<void, int> finish_connect(int fd, const std::filesystem::path& path,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds step, const std::function<bool()>& stop) {
  auto addr = address_of(path);
  if (!addr) return std::unexpected(addr.error());
  // This value stands if the polling ends at the deadline without the lambda having settled on
  // another outcome.
  int outcome = ETIMEDOUT;
  kestrune::poll_until(deadline, step, [&] {
    // Asked before each attempt, so a stop request wins over a connection that would have
    // succeeded in the same step. `stop` must hold a callable, as an empty std::function throws
    // when called.
    if (stop()) {
      outcome = ECANCELED;
      return true;
    }
    const int err = connect_once(fd, *addr);
    if (connect_would_wait(err)) return false;
    outcome = err;
    return true;
  });
  if (outcome != 0) return std::unexpected(outcome);
  if (const int err = set_blocking(fd, true); err != 0) return std::unexpected(err);
  return {};
}

std::expected<Fd, int> duplicate(const Fd& fd) {
  // The 0 is the lowest descriptor number the copy may get. Both descriptors share one open
  // socket, so time-outs and the blocking mode set through either apply to both.
  const int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(errno);
  return Fd(copy);
}

std::expected<void, int> set_read_timeout(const Fd& fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_RCVTIMEO, timeout);
}

std::expected<void, int> set_write_timeout(const Fd& fd, std::chrono::microseconds timeout) {
  return set_timeout(fd, SO_SNDTIMEO, timeout);
}

std::expected<void, int> write_all(int fd, std::string_view bytes) {
  return kestrune::write_whole(
      bytes, [fd](const char* data, std::size_t size) { return platform::send_nosignal(fd, data, size); });
}

std::expected<void, int> write_all(const Fd& fd, std::string_view bytes) { return write_all(fd.get(), bytes); }

// A read or write that runs into its socket time-out fails with EAGAIN, while finish_connect
// reports its deadline as ETIMEDOUT.
bool is_timeout(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

bool LineReader::make_room(std::size_t more) {
  const std::size_t needed = buffer_.size() + more;
  if (needed > buffer_.capacity()) {
    // Doubling keeps appending linear; the budget pays for the whole step.
    const std::size_t target = std::max(needed, slack_factor * buffer_.capacity());
    // The budget is asked before anything is allocated, so a refusal leaves the buffer as it was.
    // With capacity 10,000, 9,000 bytes held and 8,192 more to come, 17,192 are needed and 20,000
    // are requested.
    if (!share_.resize(target)) return false;
    buffer_.reserve(target);
  }
  // reserve may allocate more than it was asked for, so the share is set to the real capacity.
  return share_.resize(held_bytes(buffer_));
}

void LineReader::release_room() {
  // A capacity of 20,000 is cut down when 9,000 bytes remain but kept when 12,000 do, which avoids
  // reallocating after every short line.
  if (buffer_.capacity() > slack_factor * buffer_.size()) buffer_.shrink_to_fit();
  (void)share_.resize(held_bytes(buffer_));
}

LineReader::Read LineReader::read_line(std::size_t max_bytes) {
  // Bytes before this offset are known to hold no newline, so a long line arriving in many chunks
  // is not searched from its start each time.
  std::size_t scanned = 0;
  for (;;) {
    const std::size_t nl = buffer_.find('\n', scanned);
    if (nl != std::string::npos) {
      // The newline counts: with a limit of 5, "abcd\n" passes and "abcde\n" does not. A refused
      // line stays in the buffer, so another call with the same limit refuses it again.
      if (nl + 1 > max_bytes) return {Outcome::too_large, {}, 0};
      share_.set_waiting(false);
      Read read{Outcome::line, buffer_.substr(0, nl + 1), 0};
      buffer_.erase(0, nl + 1);
      release_room();
      return read;
    }
    // Exactly `max_bytes` without a newline is still allowed, because the stream may end there and
    // make it a valid final line.
    if (buffer_.size() > max_bytes) return {Outcome::too_large, {}, 0};
    scanned = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return {Outcome::end, {}, 0};
      // This empties the buffer, so the next call reports the end of the stream.
      Read read{Outcome::line, std::exchange(buffer_, {}), 0};
      (void)share_.resize(0);
      return read;
    }
    char chunk[read_chunk_bytes];
    share_.set_waiting(true);
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The part of a line already buffered is kept, so after a time-out another call can carry on
      // with it.
      return {Outcome::error, {}, errno};
    }
    if (n == 0) {
      eof_ = true;
      continue;
    }
    // The chunk has already left the socket and is not kept on refusal, so the line cannot be
    // resumed after ENOBUFS.
    if (!make_room(static_cast<std::size_t>(n))) return {Outcome::error, {}, ENOBUFS};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace kestrune::unix_socket
