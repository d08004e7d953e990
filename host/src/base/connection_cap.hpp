// The connections one listening socket serves at once: each accepted
// connection's socket shared between the thread that serves it and the
// accept loop, and a cap at which a connection whose client leaves its
// replies unread, or else the one idle the longest, gives way to a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/unique_fd.hpp"

namespace kestrune {

// At most this many connections of one listener are served at once, so that
// a flood of idle clients cannot run a program out of descriptors or threads.
inline constexpr std::size_t max_served_connections = 256;

// An accepted connection's socket, shared by the thread that serves it and
// the accept loop and shutdown that wake that thread.
class LiveConnection {
 public:
  explicit LiveConnection(UniqueFd socket) : socket_(std::move(socket)), last_used_(now()) {}
  // For the serving thread only, which alone closes it.
  [[nodiscard]] const UniqueFd& socket() const { return socket_; }
  // Called by the serving thread when it is done with the socket.
  void close();
  // Ends a read the serving thread is blocked in, and a reply write it is
  // stalled in (see `reply_stalled`); a request it is answering otherwise
  // still gets its reply.
  void wake();
  // Ends the connection of a client whose unfinished request holds the most
  // of a shared budget; what it sent of it is not to be answered.
  void give_way() {
    gave_way_.store(true, std::memory_order_release);
    wake();
  }
  [[nodiscard]] bool gave_way() const { return gave_way_.load(std::memory_order_acquire); }
  [[nodiscard]] bool closed();

  // The serving thread brackets each request it answers with these. A
  // connection counts as used when a request arrives: the order of arrival
  // is the order clients spoke in, which the end of an answer need not be.
  void request_began() {
    last_used_.store(now(), std::memory_order_release);
    busy_.store(true, std::memory_order_release);
  }
  void request_ended() { busy_.store(false, std::memory_order_release); }
  // When a request last arrived (or the connection was accepted); nothing
  // while it answers one.
  [[nodiscard]] std::optional<std::chrono::steady_clock::rep> idle_since() const {
    if (busy_.load(std::memory_order_acquire)) return std::nullopt;
    return last_used_.load(std::memory_order_acquire);
  }

  // The serving thread brackets a reply write with these when the reply did
  // not fit beside what the client has left unread: a client that does not
  // read its replies would otherwise hold its connection as busy for as long
  // as the write may wait. A stalled connection woken to end cannot write.
  void reply_stalled();
  void reply_flowed() { stalled_since_.store(not_stalled, std::memory_order_release); }
  // When the reply write now waiting for the client to read began to wait.
  [[nodiscard]] std::optional<std::chrono::steady_clock::rep> stalled_since() const {
    const auto since = stalled_since_.load(std::memory_order_acquire);
    if (since == not_stalled) return std::nullopt;
    return since;
  }

  // For the accept loop only: woken to make room, it no longer counts.
  bool evicted = false;

 private:
  static std::chrono::steady_clock::rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  static constexpr auto not_stalled = std::numeric_limits<std::chrono::steady_clock::rep>::min();

  // Keeps a wake-up from reaching a descriptor number closed and reused, and
  // a stall from beginning unseen by a wake-up.
  std::mutex lock_;
  UniqueFd socket_;
  bool woken_ = false;
  std::atomic<bool> busy_{false};
  std::atomic<std::chrono::steady_clock::rep> stalled_since_{not_stalled};
  std::atomic<bool> gave_way_{false};
  std::atomic<std::chrono::steady_clock::rep> last_used_;
};

// Marks the end of a request's answer however it ends.
struct AnswersOne {
  LiveConnection* live;
  ~AnswersOne() {
    if (live != nullptr) live->request_ended();
  }
};

// The live connections of one listener. Used by its accept loop's thread and
// then by shutdown, never by both at once.
class ConnectionCap {
 public:
  enum class Room : std::uint8_t {
    free,     // below the cap
    made,     // at the cap: a stalled or the longest idle connection was woken to end
    none,     // at the cap with every connection busy: refuse the new one
  };
  explicit ConnectionCap(std::size_t max = max_served_connections) : max_(max) {}

  // Forgets the connections that ended and, at the cap, wakes one so that it
  // ends (it no longer counts from then on): the one stalled the longest in
  // a reply its client leaves unread, else the one idle the longest. A
  // client that does not read is the one at fault; one that waits to speak
  // is not.
  Room make_room();
  // Counts a connection now served.
  void add(std::shared_ptr<LiveConnection> live) { live_.push_back(std::move(live)); }
  // Wakes every connection, at shutdown.
  void wake_all();

 private:
  std::size_t max_;
  std::vector<std::shared_ptr<LiveConnection>> live_;
};

}  // namespace kestrune
