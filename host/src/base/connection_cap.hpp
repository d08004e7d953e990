// The connections one listening socket serves at once: each accepted
// connection's socket shared between the thread that serves it and the
// accept loop, and a cap at which the connection idle the longest gives way
// to a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Ends a read the serving thread is blocked in; a request it is answering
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

  // For the accept loop only: woken to make room, it no longer counts.
  bool evicted = false;

 private:
  static std::chrono::steady_clock::rep now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

  // Keeps a wake-up from reaching a descriptor number closed and reused.
  std::mutex lock_;
  UniqueFd socket_;
  std::atomic<bool> busy_{false};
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
    made,     // at the cap: the connection idle the longest was woken to end
    none,     // at the cap with every connection busy: refuse the new one
  };
  explicit ConnectionCap(std::size_t max = max_served_connections) : max_(max) {}

  // Forgets the connections that ended and, at the cap, wakes the one idle
  // the longest so that it ends (it no longer counts from then on).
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
