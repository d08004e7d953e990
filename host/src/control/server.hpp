// The control server's connections: the accept loop, the registry of the
// threads that serve accepted connections, and reading requests and writing
// replies on each.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "base/connection_cap.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "control/reloading.hpp"
#include "control/state.hpp"

namespace control {

// A request line on hostd.sock, newline included, may be at most this long;
// the largest real request (a diagnostic report) is far below it.
inline constexpr std::size_t max_request_bytes = 1'048'576;

// Reads and answers requests on one accepted connection until it ends.
// A reply that the client does not take within a few seconds ends the
// connection.
void handle_connection(kestrune::UniqueFd connection, std::shared_ptr<HostdState> state,
                       std::shared_ptr<ReloadingFlag> reloading);
// The same on a socket the caller keeps (and closes afterwards).
void serve_connection(const kestrune::UniqueFd& connection, HostdState& state, ReloadingFlag& reloading);

// Writes one reply line. `id` is the request's id as JSON text, written as
// it stands.
kestrune::Status write_response(const kestrune::UniqueFd& writer, std::string_view id, const Outcome& outcome);

// The threads that serve accepted connections: started by the accept loop,
// finished ones joined as new ones come, the rest woken and joined at
// shutdown. Used by the accept loop's thread and then by shutdown, never by
// both at once.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::shared_ptr<ReloadingFlag> reloading);
  ConnectionThreads(const ConnectionThreads&) = delete;
  ConnectionThreads& operator=(const ConnectionThreads&) = delete;
  ~ConnectionThreads();

  // Serves an accepted connection on a thread of its own. At the cap a
  // connection whose reply waits for its client to read gives way to it, or
  // else the one idle the longest (waiting for a request, not answering
  // one); with none of either it is closed at once. A thread that
  // cannot be started is a passing shortage: the connection waits and the
  // start is tried again until the daemon reloads.
  void admit(kestrune::UniqueFd connection, const std::shared_ptr<HostdState>& state);

  // Ends the read every connection waits in, so that each thread finishes
  // the request it runs and ends; then joins them by `deadline`.
  kestrune::Status wake_and_join(std::chrono::steady_clock::time_point deadline);

 private:
  struct BurstLogs;
  // Forgets the connections that ended and, at the cap, wakes a stalled or
  // the longest idle one so that it ends; false when every connection is
  // busy answering.
  bool make_room();

  const std::shared_ptr<ReloadingFlag> reloading_;
  kestrune::ConnectionCap cap_;
  kestrune::ThreadGroup threads_;
  std::unique_ptr<BurstLogs> logs_;
};

// Accepts connections on the non-blocking `listener` until the reloading
// flag is set, waiting for a connection and for the flag together.
kestrune::Status accept_loop(const kestrune::UniqueFd& listener, const std::shared_ptr<HostdState>& state,
                             const ReloadingFlag& reloading, ConnectionThreads& connections);

}  // namespace control
