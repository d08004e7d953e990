#include "channel/relay.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "base/guarded.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "platform/unix_socket.hpp"

namespace relay {
namespace {

using kestrune::fail;
using kestrune::UniqueFd;

constexpr std::string_view early_end_text = "failed to fill whole buffer";
constexpr std::string_view slots_text = "relay bridge must connect two distinct fixed Agent slots";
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

// Reads what the source holds, up to `size` bytes; an end of stream is an
// error, since a bridge side never closes between frames on purpose.
kestrune::Result<std::size_t> read_some(int fd, char* out, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, out, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return fail(std::string(early_end_text));
    if (errno != EINTR) return fail(kestrune::errno_text(errno));
  }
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

// What the bytes held from the first one not yet forwarded amount to: a run
// of whole, valid frames, then either the failure of the frame after them or
// the size that frame will have once it is whole (the length field's size
// while even that is incomplete).
struct Scan {
  std::size_t whole = 0;
  std::optional<std::string> failure;
  std::size_t pending = length_field_bytes;
};

Scan scan_frames(const char* bytes, std::size_t size, std::uint8_t direction) {
  Scan scan;
  while (size - scan.whole >= length_field_bytes) {
    const char* frame = bytes + scan.whole;
    const auto length = frame_length(frame);
    if (!length) {
      scan.failure = length.error();
      return scan;
    }
    scan.pending = length_field_bytes + *length;
    if (size - scan.whole < scan.pending) return scan;
    const auto header = frame_header(frame + length_field_bytes);
    if (!header) {
      scan.failure = header.error();
      return scan;
    }
    if (header->route_id == 0 || header->direction != direction) {
      scan.failure = std::string(mismatch_text);
      return scan;
    }
    scan.whole += scan.pending;
    scan.pending = length_field_bytes;
  }
  return scan;
}

// Copies frames from `source` to `destination` until a side fails or a frame
// is refused; returns why. Each read takes whatever the source holds, and all
// the whole frames then held go out in one write, so small frames cost a
// fraction of a system call each. A frame is forwarded only once it is whole
// and checked; the buffer holds the largest frame, and no more, so a
// direction never holds more than one frame's worth of memory.
std::string copy_frames(int source, int destination, std::uint8_t direction) {
  // Not zero-filled: only bytes read from the source are ever looked at.
  const auto buffer = std::make_unique_for_overwrite<char[]>(max_wire_frame_bytes);
  std::size_t begin = 0;  // the first byte not yet forwarded
  std::size_t end = 0;    // one past the last byte read
  for (;;) {
    const auto read = read_some(source, buffer.get() + end, max_wire_frame_bytes - end);
    if (!read) return read.error();
    end += *read;
    const Scan scan = scan_frames(buffer.get() + begin, end - begin, direction);
    if (scan.whole > 0) {
      if (auto written = send_all(destination, std::string_view(buffer.get() + begin, scan.whole)); !written)
        return written.error();
      begin += scan.whole;
    }
    if (scan.failure) return *scan.failure;
    if (begin == end) {
      begin = end = 0;
    } else if (begin + scan.pending > max_wire_frame_bytes) {
      // The incomplete frame would run past the buffer: move it to the front.
      std::memmove(buffer.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
  }
}

void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

// What the copy threads share with the bridge: the first failure, and
// whether a thread ended abnormally.
struct Bridge::Shared {
  kestrune::Guarded<std::optional<std::string>> failure;
  std::array<std::atomic<bool>, 2> panicked{};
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
                                                          std::string_view old_slot, std::string_view new_slot) {
  const auto old_parsed = layout::parse_slot(old_slot);
  const auto new_parsed = layout::parse_slot(new_slot);
  if (!old_parsed || !new_parsed || *old_parsed == *new_parsed) return fail(std::string(slots_text));
  auto old_stream = kestrune::unix_socket::connect(layout::agent_relay_socket(data_root, *old_parsed));
  if (!old_stream) return fail(kestrune::sys_failure("failed to connect to old relay socket", old_stream.error()));
  auto new_stream = kestrune::unix_socket::connect(layout::agent_relay_socket(data_root, *new_parsed));
  if (!new_stream) return fail(kestrune::sys_failure("failed to connect to new relay socket", new_stream.error()));
  std::unique_ptr<Bridge> bridge(new Bridge(std::move(*old_stream), std::move(*new_stream)));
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
  threads_.emplace_back([src = std::move(*src), dst = std::move(*dst), direction, shared = shared_]() mutable {
    try {
      std::string failure_text = copy_frames(src.get(), dst.get(), direction);
      {
        auto failure = shared->failure.lock();
        if (failure.poisoned()) throw std::runtime_error("relay failure");
        // The first direction to stop names the cause; the other side then
        // only sees the shut-down socket.
        if (!failure->has_value()) *failure = std::move(failure_text);
      }
    } catch (...) {
      shared->panicked[direction] = true;
    }
    shut_down(src.get());
    shut_down(dst.get());
  });
  return {};
}

std::optional<std::string> Bridge::failure() const {
  auto failure = shared_->failure.lock();
  if (failure.poisoned()) return std::string("relay failure");
  return *failure;
}

Bridge::~Bridge() {
  shut_down(old_stream_.get());
  shut_down(new_stream_.get());
  for (std::size_t i = 0; i < threads_.size(); ++i) {
    threads_[i].join();
    if (shared_->panicked[i]) service_log::emit(service_log::Level::warn, "relay", "Service relay thread panicked");
  }
}

}  // namespace relay
