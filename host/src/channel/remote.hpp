// The clients of the host daemon's control socket hostd.sock and of another
// running copy of the desktop application.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/unix_socket.hpp"
#include "foundation/status_document.hpp"
#include "process/process_identity.hpp"
#include "channel/control_wire.hpp"
#include "channel/rpc.hpp"

namespace remote {

// The desktop application's time-outs: the "ping" that proves the daemon,
// and each ordinary call after it.
inline constexpr std::chrono::milliseconds desktop_connect_timeout{2'000};
inline constexpr std::chrono::milliseconds desktop_call_timeout{30'000};

// What a quit request achieved.
struct QuitOutcome {
  // The failures met on the way, joined with "; "; absent when none.
  std::optional<std::string> message;
  // The service is known to be down: the daemon confirmed the stop and let
  // go of service.lock, or the Agents were stopped here and the lock is free.
  bool stopped = false;

  bool operator==(const QuitOutcome&) const = default;
};

// Why a connection to the daemon failed: the text, and whether the socket
// took the connection but "ping" was not answered within the connect
// time-out (a daemon that may only be slow, where one that refuses the
// connection, or has no socket, is gone).
struct ConnectFailure {
  std::string text;
  bool unanswered = false;
};

// One connection to the daemon, proven by "ping" to be the daemon. Owned by
// one caller at a time; requests go one at a time, each with its own
// time-out.
class HostClient {
 public:
  // Connects to <data root>/hostd.sock, pings with the connect time-out and
  // then uses the call time-out for ordinary requests.
  static kestrune::Result<HostClient> connect_with_timeouts(const std::filesystem::path& data_root,
                                                            std::chrono::milliseconds connect_timeout,
                                                            std::chrono::milliseconds call_timeout);
  // The same, telling an unanswered "ping" apart from the other failures.
  static std::expected<HostClient, ConnectFailure> try_connect(const std::filesystem::path& data_root,
                                                               std::chrono::milliseconds connect_timeout,
                                                               std::chrono::milliseconds call_timeout);
  // connect_with_timeouts with the desktop application's time-outs.
  static kestrune::Result<HostClient> connect(const std::filesystem::path& data_root);

  // ---- the desktop application's calls ----

  // "status": the status document with activity; an unreadable reply is
  // "failed to parse background host status: {error}".
  kestrune::Result<supervisor::HostSnapshot> snapshot();
  // "status.tray": the light status document, read as `snapshot` reads.
  kestrune::Result<supervisor::HostSnapshot> tray_snapshot();
  // "bind" with the token; `reauthorize_confirmed` is sent only when given.
  kestrune::Status bind_with_confirmation(std::string_view token, std::optional<bool> reauthorize_confirmed);
  // "quit", then, when the daemon reports its stop, waits up to 15 s for it
  // to let go of service.lock and boots its launchd job out.
  QuitOutcome quit_outcome();
  // "agent.update.force_apply", always confirmed: callers ask the user first.
  kestrune::Result<kestrune::json::Value> agent_update_force_apply(std::string_view target_commit);
  // "update.check": the raw reply, for the caller to read; a key given twice
  // in it fails with the record reader's text naming the key.
  kestrune::Result<kestrune::json::Value> update_check();
  // "gui.launch" now.
  kestrune::Result<kestrune::json::Value> gui_launch(bool background);
  // "gui.launch" once the process `exiting` (the caller) has gone.
  kestrune::Result<kestrune::json::Value> gui_launch_after_exit(bool background,
                                                                const process_identity::ProcessIdentity& exiting);

  // One request with the time-out its method needs.
  ControlResult call_control(std::string_view method, const kestrune::json::Value& params);
  // The same with the failure as its text.
  kestrune::Result<kestrune::json::Value> call(std::string_view method, const kestrune::json::Value& params);
  // One request under a temporary time-out; the call time-out is restored
  // afterwards, and a failed restore breaks the client for good.
  ControlResult call_long(std::string_view method, const kestrune::json::Value& params,
                          std::chrono::milliseconds timeout);
  // Writes one request and reads its reply under the current time-outs.
  ControlResult exchange(std::string_view method, const kestrune::json::Value& params);
  // Sets the read and write time-outs of the connection.
  kestrune::Status set_timeout(std::chrono::milliseconds timeout);

 private:
  HostClient(std::filesystem::path data_root, kestrune::unix_socket::Fd reader, kestrune::unix_socket::Fd writer,
             std::chrono::milliseconds call_timeout);

  kestrune::Result<supervisor::HostSnapshot> status_call(std::string_view method);

  std::filesystem::path data_root_;
  std::optional<std::string> broken_;
  // The last status or update-check reply held a key twice: the parser's
  // text naming it.
  std::optional<std::string> repeated_key_;
  std::chrono::milliseconds call_timeout_;
  std::chrono::milliseconds long_timeout_;
  kestrune::unix_socket::Fd reader_fd_;
  kestrune::unix_socket::LineReader reader_;
  std::uint64_t next_id_ = 0;
  kestrune::unix_socket::Fd writer_;
  // The last exchange failed because its time-out passed.
  bool timed_out_ = false;
};

// One look at service.lock without waiting: free (taken and released at
// once), held by another process, or failed with the lock file's text.
struct ServiceLockCheck {
  enum class State { free, held, failed };
  State state = State::failed;
  std::string error;
};
ServiceLockCheck check_service_lock(const std::filesystem::path& data_root);

// The outcome of a quit: the failures joined with "; " (absent when none).
QuitOutcome outcome_of(const std::vector<std::string>& failures, bool stopped);

// Asks the desktop application already running on the data root to show
// its window; succeeds once it acknowledged.
kestrune::Status show_existing_window(const std::filesystem::path& data_root);

}  // namespace remote
