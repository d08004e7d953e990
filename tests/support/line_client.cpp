/*
 * Connects to a server that may still be starting, then sends raw bytes and takes replies through
 * one reader that both reading methods share.
 */
#include "support/line_client.hpp"

#include <limits>
#include <stdexcept>

#include "support/test_support.hpp"

namespace testsupport {

namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

LineClient::LineClient(const std::filesystem::path& socket, std::chrono::milliseconds deadline) {
  wait_until(
      [&] {
        auto fd = us::connect(socket);
        if (!fd) return false;
        fd_ = std::move(*fd);
        return true;
      },
      deadline);
  // A descriptor still invalid here means that no attempt connected before the deadline.
  if (!fd_.valid()) throw std::runtime_error("cannot connect to " + socket.string());
  (void)us::set_read_timeout(fd_, 10s);
  reader_.emplace(fd_.get());
}

bool LineClient::send(std::string_view bytes) { return us::write_all(fd_, bytes).has_value(); }

std::optional<std::string> LineClient::read_line() {
  auto read = reader_->read_line(std::numeric_limits<std::size_t>::max());
  if (read.outcome != us::LineReader::Outcome::line) return std::nullopt;
  if (read.line.ends_with('\n')) read.line.pop_back();
  return read.line;
}

bool LineClient::closed_by_peer() {
  // This consumes input: a line still waiting is read and dropped, and the answer is false.
  auto read = reader_->read_line(std::numeric_limits<std::size_t>::max());
  // A time-out means a silent peer, not a closed one, so only other errors count as closed.
  return read.outcome == us::LineReader::Outcome::end ||
         (read.outcome == us::LineReader::Outcome::error && !us::is_timeout(read.err));
}

}  // namespace testsupport
