// The desktop application's word protocol on `gui.sock` (clients and the
// identity record), and starting the desktop application from its bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "process/owned_command.hpp"
#include "process/process_identity.hpp"

namespace gui_launch {

// The desktop application's product identity on its socket.
inline constexpr std::string_view gui_product = "kestrune-service-gui";

// Time-out of each read and each write of the "ping" and "show" exchanges.
inline constexpr std::chrono::milliseconds ping_io_timeout{750};
inline constexpr std::chrono::milliseconds show_io_timeout{750};
// Time-out of each read and each write of the "relaunch" exchange.
inline constexpr std::chrono::milliseconds relaunch_io_timeout{2000};

// The "ping" reply: who the running desktop application is.
struct GuiPing {
  std::string product;
  std::uint32_t pid = 0;
  std::string version;
  std::string commit;
  bool window_visible = false;

  bool operator==(const GuiPing&) const = default;
};

// Reads a "ping" reply line: `product` and `pid` required, the others
// optional, unknown keys ignored, a repeated key refused.
kestrune::Result<GuiPing> parse_gui_ping(std::string_view line);

// The record as one compact JSON object, keys sorted, no line feed.
std::string render_gui_ping(const GuiPing& ping);

// Why one word exchange on `gui.sock` failed.
struct WordExchangeError {
  bool connecting = false;  // the connection itself could not be made
  std::string text;         // the operating system's error text
};

// Connects to `gui.sock` in the data root, sends `word` and a line feed and
// reads one line back (without its line feed); every read and write, and
// the connect, give up after `io_timeout`.
std::expected<std::string, WordExchangeError> exchange_word(const std::filesystem::path& data_root,
                                                            std::string_view word,
                                                            std::chrono::milliseconds io_timeout);

// Asks the running desktop application who it is.
kestrune::Result<GuiPing> ping_gui(const std::filesystem::path& data_root);

// Asks the running desktop application to replace itself with a fresh copy.
kestrune::Status request_gui_relaunch(const std::filesystem::path& data_root);

// True when another process holds `gui.lock` in the data root; never
// creates the lock file.
kestrune::Result<bool> is_gui_running(const std::filesystem::path& data_root);

// Whether a desktop application runs on a data root, and who it is when it
// says so. One that holds `gui.lock` without answering "ping" (busy, hung,
// or too old to know the word) runs all the same: every caller that must not
// pull a bundle from under a running application asks this one question.
struct RunningGui {
  std::optional<GuiPing> answered;
  bool lock_held = false;
  // The process that answered, when it could be observed.
  std::optional<process_identity::ProcessIdentity> holder;

  [[nodiscard]] bool running() const { return answered.has_value() || lock_held; }
};

// Asks "ping" (no answer counts as none) and tests `gui.lock` (a failure
// counts as not held).
RunningGui observe_running_gui(const std::filesystem::path& data_root);

// The executable a bundle's Info.plist names in Contents/MacOS, or nullopt
// when it names none or anything but a plain file name.
std::optional<std::filesystem::path> bundle_executable(const std::filesystem::path& bundle);

// True when the bundle should be started through LaunchServices rather than
// by running its executable directly.
bool should_use_launch_services(const std::filesystem::path& bundle, const std::filesystem::path& executable);

// The variables handed to an application started through LaunchServices,
// in their fixed order, with the data root added when not set already.
std::vector<std::pair<std::string, std::string>> collect_launch_services_env(
    const std::optional<std::filesystem::path>& data_root);

// The arguments of `open` that start the bundle with these variables.
std::vector<std::string> build_open_args(const std::filesystem::path& bundle, bool background,
                                         const std::vector<std::pair<std::string, std::string>>& env);

// Starts the bundle through LaunchServices (`open`); the application is not
// a child of the caller.
kestrune::Status spawn_via_launch_services(const std::filesystem::path& bundle, bool background,
                                           const std::optional<std::filesystem::path>& data_root);

// Starts the executable as a child in a session of its own, its standard
// streams on the null device.
kestrune::Result<owned_command::Child> spawn_direct(const std::filesystem::path& executable, bool background);

// How launch_bundle_gui started the application.
struct LaunchOutcome {
  enum class Kind { launch_services, direct };
  Kind kind = Kind::launch_services;
  std::optional<owned_command::Child> child;  // only when started directly: must be reaped
};

// Starts the bundle's desktop application, through LaunchServices when
// should_use_launch_services says so, else directly.
kestrune::Result<LaunchOutcome> launch_bundle_gui(const std::filesystem::path& bundle, bool background,
                                                  const std::optional<std::filesystem::path>& data_root);

// Polls "ping" every 25 ms until a copy other than `previous_pid` answers
// (any copy when it is 0); fails early when `child` exits first, and at the
// time-out.
kestrune::Result<GuiPing> wait_for_gui_takeover(const std::filesystem::path& data_root, std::uint32_t previous_pid,
                                                owned_command::Child* child, std::chrono::milliseconds timeout);

// What wait_for_gui_exit fails with when `stop` ends it.
inline constexpr std::string_view exit_wait_stopped_text = "stopped waiting for previous management window to exit";

// Waits until the previous copy is gone (on its exit, where the system gives
// an event for it) and `gui.lock` is free, or the time-out passes, or `stop`
// is set.
kestrune::Status wait_for_gui_exit(const process_identity::ProcessIdentity& previous,
                                   const std::filesystem::path& data_root, std::chrono::milliseconds timeout,
                                   const kestrune::StopToken* stop = nullptr);

}  // namespace gui_launch
