#include "channel/relay.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/guarded.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"
#include "platform/unix_socket.hpp"

namespace relay {
namespace {

using kestrune::fail;
using kestrune::UniqueFd;

constexpr std::string_view early_end_text = "failed to fill whole buffer";
constexpr std::string_view slots_text = "relay bridge must connect two distinct fixed Agent slots";
constexpr std::string_view old_connect_text = "failed to connect to old relay socket";
constexpr std::string_view new_connect_text = "failed to connect to new relay socket";
constexpr std::string_view mismatch_text = "relay route identity/direction mismatch";
constexpr std::uint8_t old_to_new = 0;
constexpr std::uint8_t new_to_old = 1;
constexpr std::size_t length_field_bytes = 4;
constexpr std::size_t route_id_bytes = 8;
// The largest frame on the wire, its length field included.
constexpr std::size_t max_wire_frame_bytes = length_field_bytes + max_frame_length;

kestrune::Status read_exact(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kestrune::errno_text(errno));
    }
    if (n == 0) return fail(std::string(early_end_text));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes every byte; a closed peer is an error text, never SIGPIPE.
kestrune::Status send_all(int fd, std::string_view bytes) {
  if (auto sent = kestrune::unix_socket::write_all(fd, bytes); !sent) return fail(kestrune::errno_text(sent.error()));
  return {};
}

std::uint64_t load_be(const char* bytes, std::size_t size) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void store_be(char* out, std::uint64_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) out[size - 1 - i] = static_cast<char>((value >> (8 * i)) & 0xFFu);
}

// The value of a length field, checked.
kestrune::Result<std::uint32_t> frame_length(const char* field) {
  const auto length = static_cast<std::uint32_t>(load_be(field, length_field_bytes));
  if (length < frame_header_length || length > max_frame_length) return fail("invalid relay frame size");
  return length;
}

struct Header {
  std::uint64_t route_id = 0;
  std::uint8_t direction = 0;
};

// The route id and direction at the start of a whole frame's body, checked.
kestrune::Result<Header> frame_header(const char* body) {
  const Header header{load_be(body, route_id_bytes), static_cast<std::uint8_t>(body[route_id_bytes])};
  if (header.direction != old_to_new && header.direction != new_to_old) return fail("invalid relay direction");
  return header;
}

// One largest frame's worth of bytes, used as a ring: `held` bytes from
// `head` on, of which the first `ready` are whole, checked frames waiting to
// be written.
class Ring {
 public:
  static constexpr std::size_t capacity = max_wire_frame_bytes;

  // Not zero-filled: only bytes read from the source are ever looked at.
  Ring() : bytes_(std::make_unique_for_overwrite<char[]>(capacity)) {}

  [[nodiscard]] std::size_t ready() const { return ready_; }
  [[nodiscard]] std::size_t room() const { return capacity - held_; }

  // The free bytes that follow the held ones without wrapping.
  [[nodiscard]] std::span<char> free_run() {
    const std::size_t tail = (head_ + held_) % capacity;
    const std::size_t end = tail >= head_ && held_ < capacity ? capacity : head_;
    return {bytes_.get() + tail, held_ == capacity ? 0 : end - tail};
  }
  // The ready bytes from the head on without wrapping.
  [[nodiscard]] std::string_view ready_run() const {
    return {bytes_.get() + head_, std::min(ready_, capacity - head_)};
  }

  void added(std::size_t size) { held_ += size; }
  void written(std::size_t size) {
    head_ = (head_ + size) % capacity;
    held_ -= size;
    ready_ -= size;
    // An empty ring starts over at the front, so small frames never wrap.
    if (held_ == 0) head_ = 0;
  }

  // Marks every whole frame after the ready ones as ready once it is checked;
  // the failure of the first frame that fails a check.
  std::optional<std::string> check_frames(std::uint8_t direction) {
    std::array<char, length_field_bytes + frame_header_length> header{};
    while (held_ - ready_ >= length_field_bytes) {
      copy_out(ready_, header.data(), length_field_bytes);
      const auto length = frame_length(header.data());
      if (!length) return length.error();
      const std::size_t frame = length_field_bytes + *length;
      if (held_ - ready_ < frame) return std::nullopt;
      copy_out(ready_ + length_field_bytes, header.data() + length_field_bytes, frame_header_length);
      const auto checked = frame_header(header.data() + length_field_bytes);
      if (!checked) return checked.error();
      if (checked->route_id == 0 || checked->direction != direction) return std::string(mismatch_text);
      ready_ += frame;
    }
    return std::nullopt;
  }

 private:
  // Copies `size` held bytes starting `offset` bytes after the head.
  void copy_out(std::size_t offset, char* out, std::size_t size) const {
    const std::size_t at = (head_ + offset) % capacity;
    const std::size_t first = std::min(size, capacity - at);
    std::memcpy(out, bytes_.get() + at, first);
    std::memcpy(out + first, bytes_.get(), size - first);
  }

  std::unique_ptr<char[]> bytes_;
  std::size_t head_ = 0;
  std::size_t held_ = 0;
  std::size_t ready_ = 0;
};

// Writes every ready frame, waiting as long as the destination needs.
kestrune::Status flush(Ring& ring, int destination) {
  while (ring.ready() > 0) {
    const std::string_view run = ring.ready_run();
    if (auto written = send_all(destination, run); !written) return written;
    ring.written(run.size());
  }
  return {};
}

// Writes what the destination takes now; false when it took nothing.
kestrune::Result<bool> write_some_now(Ring& ring, int destination) {
  const std::string_view run = ring.ready_run();
  const ssize_t n = platform::send_nosignal_nowait(destination, run.data(), run.size());
  if (n > 0) {
    ring.written(static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
  return fail(kestrune::errno_text(n < 0 ? errno : EPIPE));
}

// Reads what the source holds now into the ring; false when it held nothing.
kestrune::Result<bool> read_some_now(Ring& ring, int source) {
  const std::span<char> run = ring.free_run();
  const ssize_t n = ::recv(source, run.data(), run.size(), MSG_DONTWAIT);
  if (n > 0) {
    ring.added(static_cast<std::size_t>(n));
    return true;
  }
  if (n == 0) return fail(std::string(early_end_text));
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return fail(kestrune::errno_text(errno));
}

// Waits until one of `fds` is ready for what it asks.
kestrune::Status wait_for(std::span<pollfd> fds) {
  while (::poll(fds.data(), fds.size(), -1) < 0)
    if (errno != EINTR) return fail(kestrune::errno_text(errno));
  return {};
}

// Waits until the destination can take bytes or, when there is room, the
// source has some.
kestrune::Status wait_for_either(int source, int destination, bool room) {
  std::array<pollfd, 2> fds{pollfd{destination, POLLOUT, 0}, pollfd{source, POLLIN, 0}};
  return wait_for(std::span(fds).first(room ? 2 : 1));
}

// Reads what the source holds into the ring, waiting until it holds some.
// The wait is a poll for input, never a blocking read: a thread blocked in
// a read of a socket is also woken by every write-space event of that
// socket, so the idle direction of a bridge would wake, and cost its peer a
// wake-up, each time the peer took in a batch of the other direction.
kestrune::Status read_waiting(Ring& ring, int source) {
  for (;;) {
    const auto read = read_some_now(ring, source);
    if (!read) return fail(read.error());
    if (*read) return {};
    std::array<pollfd, 1> input{pollfd{source, POLLIN, 0}};
    if (auto waited = wait_for(input); !waited) return waited;
  }
}

// Copies frames from `source` to `destination` until a side fails or a frame
// is refused; returns why. A frame is forwarded only once it is whole and
// checked, and the ring holds the largest frame and no more. While frames
// wait to be written, the next ones are read into the room the written bytes
// leave, so a large frame arrives while the one before it leaves instead of
// after it. With nothing to write, each read takes whatever the source holds
// and all the whole frames then held go out in one write, so small frames
// cost a fraction of a system call each. Whole frames read before a refused
// frame or the end of the source are still forwarded.
std::string copy_frames(int source, int destination, std::uint8_t direction) {
  Ring ring;
  for (;;) {
    std::optional<std::string> refused;
    if (ring.ready() == 0) {
      if (auto read = read_waiting(ring, source); !read) return read.error();
      refused = ring.check_frames(direction);
      if (!refused && ring.ready() == 0) continue;
    }
    if (!refused) {
      const auto wrote = write_some_now(ring, destination);
      if (!wrote) return wrote.error();
      if (ring.ready() == 0) continue;
      bool progressed = *wrote;
      if (ring.room() > 0) {
        const auto read = read_some_now(ring, source);
        if (!read) {
          if (auto flushed = flush(ring, destination); !flushed) return flushed.error();
          return read.error();
        }
        if (*read) {
          progressed = true;
          refused = ring.check_frames(direction);
        }
      }
      if (!refused) {
        if (!progressed) {
          if (auto waited = wait_for_either(source, destination, ring.room() > 0); !waited) return waited.error();
        }
        continue;
      }
    }
    if (auto flushed = flush(ring, destination); !flushed) return flushed.error();
    return *refused;
  }
}

void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

// What the copy threads share with the bridge: the first failure.
struct Bridge::Shared {
  kestrune::Guarded<std::optional<std::string>> failure;

  // A connect still to be finished before any frame is copied.
  struct Pending {
    int fd;
    std::filesystem::path path;
    std::string_view what;
  };
  // The first copy thread finishes the pending connects while the other
  // waits for the lock; both then see the same outcome.
  std::mutex connect_lock;
  std::vector<Pending> pending;
  std::optional<std::string> connect_failure;
  std::chrono::steady_clock::time_point connect_deadline;
  // Set when the bridge is dropped, so that a pending connect gives up.
  std::atomic<bool> stopping{false};
  // Both sockets are connected; set before any frame is copied.
  std::atomic<bool> connected{false};

  // The failure of the pending connects, once they are done.
  std::optional<std::string> finish_connects() {
    std::lock_guard<std::mutex> hold(connect_lock);
    for (const Pending& p : pending) {
      auto done = kestrune::unix_socket::finish_connect(p.fd, p.path, connect_deadline, relay_connect_step,
                                                        [this] { return stopping.load(); });
      if (!done) {
        connect_failure = kestrune::sys_failure(p.what, done.error());
        break;
      }
    }
    pending.clear();
    if (!connect_failure) connected = true;
    return connect_failure;
  }
};

kestrune::Result<Frame> read_frame(int fd) {
  std::array<char, length_field_bytes> length_field{};
  if (auto read = read_exact(fd, length_field.data(), length_field.size()); !read) return fail(read.error());
  const auto length = frame_length(length_field.data());
  if (!length) return fail(length.error());
  std::string body(*length, '\0');
  if (auto read = read_exact(fd, body.data(), body.size()); !read) return fail(read.error());
  const auto header = frame_header(body.data());
  if (!header) return fail(header.error());
  body.erase(0, frame_header_length);
  return Frame{std::move(body), header->route_id, header->direction};
}

kestrune::Status write_frame(int fd, const Frame& frame) {
  if ((frame.direction != old_to_new && frame.direction != new_to_old) ||
      frame.payload.size() >= max_frame_length - frame_header_length + 1)
    return fail("invalid relay frame");
  std::array<char, length_field_bytes + frame_header_length> header{};
  store_be(header.data(), frame.payload.size() + frame_header_length, length_field_bytes);
  store_be(header.data() + length_field_bytes, frame.route_id, route_id_bytes);
  header.back() = static_cast<char>(frame.direction);
  if (auto written = send_all(fd, std::string_view(header.data(), header.size())); !written) return written;
  return send_all(fd, frame.payload);
}

Bridge::Bridge(UniqueFd old_stream, UniqueFd new_stream)
    : old_stream_(std::move(old_stream)), new_stream_(std::move(new_stream)), shared_(std::make_shared<Shared>()) {}

kestrune::Result<std::unique_ptr<Bridge>> Bridge::connect(const std::filesystem::path& data_root,
                                                          std::string_view old_slot, std::string_view new_slot,
                                                          std::chrono::milliseconds connect_timeout) {
  const auto old_parsed = layout::parse_slot(old_slot);
  const auto new_parsed = layout::parse_slot(new_slot);
  if (!old_parsed || !new_parsed || *old_parsed == *new_parsed) return fail(std::string(slots_text));
  const auto old_path = layout::agent_relay_socket(data_root, *old_parsed);
  const auto new_path = layout::agent_relay_socket(data_root, *new_parsed);
  auto old_stream = kestrune::unix_socket::connect_nowait(old_path);
  if (!old_stream) return fail(kestrune::sys_failure(old_connect_text, old_stream.error()));
  auto new_stream = kestrune::unix_socket::connect_nowait(new_path);
  if (!new_stream) return fail(kestrune::sys_failure(new_connect_text, new_stream.error()));
  std::unique_ptr<Bridge> bridge(new Bridge(std::move(old_stream->fd), std::move(new_stream->fd)));
  // Waiting here would hold whatever the caller holds: the copy threads wait.
  bridge->shared_->connect_deadline = std::chrono::steady_clock::now() + connect_timeout;
  if (old_stream->pending) bridge->shared_->pending.push_back({bridge->old_stream_.get(), old_path, old_connect_text});
  if (new_stream->pending) bridge->shared_->pending.push_back({bridge->new_stream_.get(), new_path, new_connect_text});
  // Both Agents took the connection at once: the bridge is up before the
  // caller looks.
  if (bridge->shared_->pending.empty()) bridge->shared_->connected = true;
  if (auto started = bridge->start_copy(bridge->old_stream_, bridge->new_stream_, old_to_new); !started)
    return fail(started.error());
  if (auto started = bridge->start_copy(bridge->new_stream_, bridge->old_stream_, new_to_old); !started)
    return fail(started.error());
  return bridge;
}

kestrune::Status Bridge::start_copy(const UniqueFd& source, const UniqueFd& destination, std::uint8_t direction) {
  auto src = kestrune::unix_socket::duplicate(source);
  if (!src) return fail(kestrune::errno_text(src.error()));
  auto dst = kestrune::unix_socket::duplicate(destination);
  if (!dst) return fail(kestrune::errno_text(dst.error()));
  auto ends = std::make_shared<std::pair<UniqueFd, UniqueFd>>(std::move(*src), std::move(*dst));
  return directions_.start(direction == old_to_new ? "relay-old-to-new" : "relay-new-to-old",
                           [ends, direction, shared = shared_] {
                             // Whatever ends the copy, both sockets are shut so the other
                             // direction ends too.
                             struct ShutsDown {
                               const std::pair<UniqueFd, UniqueFd>& ends;
                               ~ShutsDown() {
                                 shut_down(ends.first.get());
                                 shut_down(ends.second.get());
                               }
                             } shuts_down{*ends};
                             auto refused = shared->finish_connects();
                             std::string failure_text =
                                 refused ? *refused : copy_frames(ends->first.get(), ends->second.get(), direction);
                             auto failure = shared->failure.lock();
                             if (failure.poisoned()) throw std::runtime_error("relay failure");
                             // The first direction to stop names the cause; the other side then
                             // only sees the shut-down socket.
                             if (!failure->has_value()) *failure = std::move(failure_text);
                           });
}

std::optional<std::string> Bridge::failure() const {
  auto failure = shared_->failure.lock();
  if (failure.poisoned()) return std::string("relay failure");
  return *failure;
}

Bridge::State Bridge::state() const {
  // Read before the failure: a bridge that failed after it came up is
  // failed, never connecting.
  const bool connected = shared_->connected.load();
  if (failure()) return State::failed;
  return connected ? State::up : State::connecting;
}

bool Bridge::came_up() const { return shared_->connected.load(); }

Bridge::~Bridge() {
  shared_->stopping = true;
  shut_down(old_stream_.get());
  shut_down(new_stream_.get());
  for (bool completed : directions_.join())
    if (!completed) service_log::emit(service_log::Level::warn, "relay", "Service relay thread panicked");
}

}  // namespace relay
