// A raw line client for Unix-domain stream sockets, for tests that must see
// the exact bytes a server writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unix_socket.hpp"

namespace testsupport {

class LineClient {
 public:
  // Connects (retrying until `deadline`, for a server still starting).
  explicit LineClient(const std::filesystem::path& socket,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Writes the bytes as they are; false when the peer is gone.
  bool send(std::string_view bytes);
  // One line without its newline; nullopt at end of stream, on an error or
  // after the read time-out (10 s).
  std::optional<std::string> read_line();
  // True when the peer has closed the connection (nothing more to read).
  bool closed_by_peer();
  [[nodiscard]] const kestrune::unix_socket::Fd& fd() const { return fd_; }

 private:
  kestrune::unix_socket::Fd fd_;
  std::optional<kestrune::unix_socket::LineReader> reader_;
};

}  // namespace testsupport
