// The server side of gui.sock: one line holding one word per connection.
// "ping" is answered with who this copy is; "show", "quit" and "relaunch"
// are acknowledged and then carried out; anything else gets no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/connection_cap.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "desktop/application.hpp"
#include "platform/platform.hpp"

namespace desktop {

// A line is read through a buffer of this size and within this time, the
// clients' own time-out: a longer or slower line gets no reply, so a local
// process cannot hold a connection thread for ever.
inline constexpr std::size_t gui_line_max_bytes = 8192;
inline constexpr std::chrono::milliseconds gui_line_timeout{750};
// A failed accept (out of descriptors, say) is tried again after this long.
inline constexpr std::chrono::milliseconds gui_accept_retry_pause{100};

enum class GuiWord { ping, show, quit, relaunch };

// The word a line holds, compared exactly after trimming white space; none
// for anything else.
std::optional<GuiWord> parse_gui_word(std::string_view line);

// Reads one line (up to and including its newline, or to the end of the
// stream) from a connected socket; none when the line is too long, too slow
// or the read fails.
std::optional<std::string> read_gui_line(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout);

// The "ping" reply of this copy, without its newline.
std::string gui_ping_line(bool window_visible);

// How the listener bounds its connections and gets them and their threads.
// The defaults are the application's own; a test narrows the numbers or
// makes accepting or a thread start fail.
struct GuiListenerOptions {
  // Connections served at once; past it the one idle the longest gives way.
  std::size_t max_connections = kestrune::max_served_connections;
  std::chrono::milliseconds line_timeout = gui_line_timeout;
  std::chrono::milliseconds accept_retry_pause = gui_accept_retry_pause;
  // Accepts one connection on the listener: its descriptor, or -1 with errno.
  std::function<int(int listener)> accept = platform::accept_cloexec;
  // Starts a connection's thread; the system's refusal as the failure.
  std::function<kestrune::Status(Application& app, std::string name, std::function<void()> body)> start_thread =
      [](Application& app, std::string name, std::function<void()> body) {
        return app.try_spawn(std::move(name), std::move(body));
      };
};

// Starts the thread that accepts connections on `listener` until the
// application stops, each served on a thread of its own.
void start_gui_listener(Application& app, kestrune::UniqueFd listener, GuiListenerOptions options = {});

// Quits the service and ends the application with code 0 whatever the
// quit's outcome, on a thread of its own.
void spawn_external_quit(Application& app);

}  // namespace desktop
