// The relay bridge between the two Agent slots' relay sockets during a
// hand-over: framed messages copied both ways, every frame checked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"

namespace relay {

// Largest value of the length field: route id, direction and payload.
inline constexpr std::uint32_t max_frame_length = 4'194'304;
// Route id (8 bytes) and direction (1 byte).
inline constexpr std::uint32_t frame_header_length = 9;

// How long the bridge waits for an Agent that does not take its relay
// connection at once, and how often it asks again meanwhile.
inline constexpr std::chrono::milliseconds relay_connect_timeout{3'000};
inline constexpr std::chrono::milliseconds relay_connect_step{20};

struct Frame {
  std::string payload;
  std::uint64_t route_id = 0;
  std::uint8_t direction = 0;
  bool operator==(const Frame&) const = default;
};

// Reads one frame; the failure is an I/O error text ("failed to fill whole
// buffer" at an early end of stream, "invalid relay frame size",
// "invalid relay direction").
kestrune::Result<Frame> read_frame(int fd);

// Writes one frame whole; "invalid relay frame" for a frame that cannot be
// sent, before anything is written.
kestrune::Status write_frame(int fd, const Frame& frame);

// A running bridge. Dropping it shuts both sockets down and joins both
// copy threads.
class Bridge {
 public:
  // Where a bridge stands: its connects still under way, both relay sockets
  // connected and frames copied, or stopped (`failure` says why).
  enum class State : std::uint8_t { connecting, up, failed };

  // Connects to both slots' relay sockets and starts copying. A socket whose
  // Agent takes no connection now does not hold the caller: the bridge is
  // `connecting` while its own threads finish that connect within
  // `connect_timeout`, and a connect that does not complete becomes the
  // bridge's failure, with the text a refused connect has here ("failed to
  // connect to new relay socket: Connection timed out (os error 110)").
  static kestrune::Result<std::unique_ptr<Bridge>> connect(
      const std::filesystem::path& data_root, std::string_view old_slot, std::string_view new_slot,
      std::chrono::milliseconds connect_timeout = relay_connect_timeout);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Why the bridge stopped; nullopt while both directions still run.
  [[nodiscard]] std::optional<std::string> failure() const;
  // Failed once stopped, else up once both sockets are connected, else
  // connecting.
  [[nodiscard]] State state() const;
  // Both sockets were connected at some point: a failed bridge that never
  // came up failed to connect.
  [[nodiscard]] bool came_up() const;

  struct Shared;

 private:
  Bridge(kestrune::UniqueFd old_stream, kestrune::UniqueFd new_stream);
  kestrune::Status start_copy(const kestrune::UniqueFd& source, const kestrune::UniqueFd& destination,
                              std::uint8_t direction);

  kestrune::UniqueFd old_stream_;
  kestrune::UniqueFd new_stream_;
  std::shared_ptr<Shared> shared_;
  // The two copy directions, old to new first.
  kestrune::FanOut directions_;
};

}  // namespace relay
