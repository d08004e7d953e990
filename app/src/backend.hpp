// The desktop application's handle on the host daemon: one lazily opened
// control connection, attaching to a running daemon or launching one, and
// quitting the service, with the Agents stopped here when no daemon answers.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/remote.hpp"
#include "foundation/status_document.hpp"
#include "process/command.hpp"

namespace remote {

// Used by one thread at a time: the shared one lives under the application
// state's "backend lock", every other one belongs to the call that made it.
class Backend {
 public:
  // Detached: nothing is opened until a call needs it.
  explicit Backend(std::filesystem::path data_root) : data_root_(std::move(data_root)) {}

  [[nodiscard]] const std::filesystem::path& data_root() const { return data_root_; }
  // True while a connection is held.
  [[nodiscard]] bool attached() const { return client_.has_value(); }

  // Connects to a running daemon, replacing any connection held.
  kestrune::Status attach();
  // Attaches, or starts the daemon (as a launchd job in the user's
  // graphical session, else as a child in a session of its own) and waits
  // up to 15 s for it to answer.
  kestrune::Status launch();

  // "status" / "status.tray"; a failed call drops the connection.
  kestrune::Result<supervisor::HostSnapshot> snapshot();
  kestrune::Result<supervisor::HostSnapshot> tray_snapshot();
  // "bind"; the connection is kept whatever the outcome.
  kestrune::Status bind_with_confirmation(std::string_view token, std::optional<bool> reauthorize_confirmed);
  // A request relayed to the Agent; the connection is kept.
  ControlResult management_request(std::string_view method, const kestrune::json::Value& params);
  // Quits through the daemon, or, when none answers, stops the Agents here.
  // A stopped service drops the connection.
  QuitOutcome quit_outcome();

 private:
  // The held connection, opened first when there is none.
  kestrune::Result<HostClient*> client();
  kestrune::Result<supervisor::HostSnapshot> status_call(kestrune::Result<supervisor::HostSnapshot> (HostClient::*call)());
  // Asks a started daemon until it answers, it exits or 15 s pass.
  kestrune::Status await_daemon(std::optional<owned_command::Child> child);
  QuitOutcome quit_locally(const std::string& connect_error);

  std::filesystem::path data_root_;
  std::optional<HostClient> client_;
};

// Creates the data root and makes it the current user's alone (mode 0700)
// before a daemon is started on it: a link, anything but a directory, or
// another user's directory is refused, since it would hand the daemon's
// sockets and Agents to whoever controls it.
kestrune::Status secure_data_root(const std::filesystem::path& root);

}  // namespace remote
