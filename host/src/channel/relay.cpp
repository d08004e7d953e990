#include "channel/relay.hpp"

#include <array>
#include <atomic>
#include <cerrno>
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

void shut_down(int fd) { ::shutdown(fd, SHUT_RDWR); }

}  // namespace

// What the copy threads share with the bridge: the first failure, and
// whether a thread ended abnormally.
struct Bridge::Shared {
  kestrune::Guarded<std::optional<std::string>> failure;
  std::array<std::atomic<bool>, 2> panicked{};
};

kestrune::Result<Frame> read_frame(int fd) {
  std::array<char, 4> length_bytes{};
  if (auto read = read_exact(fd, length_bytes.data(), length_bytes.size()); !read) return fail(read.error());
  const auto length = static_cast<std::uint32_t>(load_be(length_bytes.data(), length_bytes.size()));
  if (length < frame_header_length || length > max_frame_length) return fail("invalid relay frame size");
  std::string body(length, '\0');
  if (auto read = read_exact(fd, body.data(), body.size()); !read) return fail(read.error());
  Frame frame;
  frame.route_id = load_be(body.data(), 8);
  frame.direction = static_cast<std::uint8_t>(body[8]);
  if (frame.direction != old_to_new && frame.direction != new_to_old) return fail("invalid relay direction");
  frame.payload = body.substr(frame_header_length);
  return frame;
}

kestrune::Status write_frame(int fd, const Frame& frame) {
  if ((frame.direction != old_to_new && frame.direction != new_to_old) ||
      frame.payload.size() >= max_frame_length - frame_header_length + 1)
    return fail("invalid relay frame");
  std::array<char, 4 + frame_header_length> header{};
  store_be(header.data(), frame.payload.size() + frame_header_length, 4);
  store_be(header.data() + 4, frame.route_id, 8);
  header[12] = static_cast<char>(frame.direction);
  if (auto written = send_all(fd, std::string_view(header.data(), header.size())); !written) return written;
  return send_all(fd, frame.payload);
  return {};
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
      std::string failure_text;
      for (;;) {
        auto frame = read_frame(src.get());
        if (!frame) {
          failure_text = frame.error();
          break;
        }
        if (frame->route_id == 0 || frame->direction != direction) {
          failure_text = std::string(mismatch_text);
          break;
        }
        if (auto written = write_frame(dst.get(), *frame); !written) {
          failure_text = written.error();
          break;
        }
      }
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
