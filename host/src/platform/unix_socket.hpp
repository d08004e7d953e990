// Unix-domain stream sockets: connecting, time-outs, whole writes and a
// bounded line reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/byte_budget.hpp"
#include "base/unique_fd.hpp"

namespace kestrune::unix_socket {

using Fd = kestrune::UniqueFd;

// Connects a blocking stream socket to the path; the errno on failure.
std::expected<Fd, int> connect(const std::filesystem::path& path);

// A connect that did not wait for a peer whose queue of connections is
// full: `pending` until `finish_connect` completes it.
struct Connecting {
  Fd fd;
  bool pending = false;
};

// Connects a stream socket to the path without waiting: a peer that takes
// no connection now leaves the socket pending; the errno on any other
// failure. A socket connected here is blocking.
std::expected<Connecting, int> connect_nowait(const std::filesystem::path& path);

// Completes a pending connect to the same path, trying again every `step`
// until it succeeds, fails, `stop` answers true (ECANCELED) or the deadline
// passes (ETIMEDOUT). The socket is blocking once connected.
std::expected<void, int> finish_connect(int fd, const std::filesystem::path& path,
                                        std::chrono::steady_clock::time_point deadline,
                                        std::chrono::milliseconds step, const std::function<bool()>& stop);

// A second descriptor on the same socket (close-on-exec); the errno on failure.
std::expected<Fd, int> duplicate(const Fd& fd);

// Read and write time-outs; a zero duration is raised to the smallest the
// system accepts, since zero would mean "wait for ever".
std::expected<void, int> set_read_timeout(const Fd& fd, std::chrono::microseconds timeout);
std::expected<void, int> set_write_timeout(const Fd& fd, std::chrono::microseconds timeout);

// Writes every byte, never raising SIGPIPE; the errno of the failing call.
std::expected<void, int> write_all(int fd, std::string_view bytes);
std::expected<void, int> write_all(const Fd& fd, std::string_view bytes);

// True for the errno values that mean a socket time-out passed.
bool is_timeout(int err);

// Reads newline-terminated lines through an 8 KiB buffer.
class LineReader {
 public:
  enum class Outcome { line, end, too_large, error };
  struct Read {
    Outcome outcome;
    std::string line;  // the bytes read, newline included when present
    int err = 0;       // for Outcome::error
  };

  explicit LineReader(int fd) : fd_(fd) {}
  // A reader whose buffer's memory counts against `budget`: a read that
  // would take it past its limit fails with ENOBUFS instead.
  LineReader(int fd, ByteBudget& budget) : fd_(fd), share_(budget) {}
  // The same, and when the budget runs short while this reader holds the
  // most of it without a whole line, `give_way` is called (from another
  // thread) to end this reader's connection, so that others can go on.
  LineReader(int fd, ByteBudget& budget, std::function<void()> give_way)
      : fd_(fd), share_(budget, std::move(give_way)) {}
  // Reads one line. A final line without a newline is returned as a line at
  // end of stream. When more than `max_bytes` bytes (newline included) would
  // form the line, stops reading and reports too_large.
  Read read_line(std::size_t max_bytes);

 private:
  int fd_;
  // Takes from the budget the memory `more` bytes appended would hold;
  // false when the budget cannot give it.
  bool make_room(std::size_t more);
  // Lets the buffer hold no more memory than its bytes need, and gives the
  // rest back to the budget.
  void release_room();

  std::string buffer_;
  // The budget's share of `buffer_`, kept equal to the memory it holds (its
  // capacity), not its length: a buffer grows in steps that double.
  ByteBudget::Share share_;
  bool eof_ = false;
};

}  // namespace kestrune::unix_socket
