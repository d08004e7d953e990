// The host daemon's control server: the requests on hostd.sock and the
// daemon's life from start-up to shutdown.
#pragma once

#include <cstddef>
#include <memory>
#include <atomic>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "control/reloading.hpp"
#include "control/state.hpp"
#include "diagnostics/monitor.hpp"

namespace control {

// A request line on hostd.sock, newline included, may be at most this long;
// the largest real request (a diagnostic report) is far below it.
inline constexpr std::size_t max_request_bytes = 1'048'576;

// Logs a warning and records a diagnostic fault when the daemon runs in a
// security session it should not run in (not the graphical session, or with
// remote-login markers).
void audit_host_security_session(diagnostics::Monitor& monitor);

// Serves control connections until a "quit" or "service.detach" reply has
// been delivered, then shuts down. Returns only when the daemon stops.
kestrune::Status serve(DaemonConfig config);

// Reads and answers requests on one accepted connection until it ends.
// A reply that the client does not take within a few seconds ends the
// connection.
void handle_connection(kestrune::UniqueFd connection, std::shared_ptr<HostdState> state,
                       std::shared_ptr<ReloadingFlag> reloading);
// The same on a socket the caller keeps (and closes afterwards).
void serve_connection(const kestrune::UniqueFd& connection, HostdState& state, ReloadingFlag& reloading);

// Writes one reply line: keys sorted, no blanks. `id` is the request's id as
// JSON text, written as it stands.
kestrune::Status write_response(const kestrune::UniqueFd& writer, std::string_view id, const Outcome& outcome);

// Runs a method of the daemon's own table; "unknown control method" for a
// name it does not know.
Outcome dispatch_local(HostdState& state, std::string_view method, const kestrune::json::Value& params);

// True for the management methods that are relayed to the serving Agent.
bool is_forwarded_method(std::string_view method);


}  // namespace control
