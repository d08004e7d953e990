// The server side of gui.sock: one line holding one word per connection.
// "ping" is answered with who this copy is; "show", "quit" and "relaunch"
// are acknowledged and then carried out; anything else gets no reply.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/unique_fd.hpp"
#include "desktop/application.hpp"

namespace desktop {

// A line is read through a buffer of this size and within this time, the
// clients' own time-out: a longer or slower line gets no reply, so a local
// process cannot hold a connection thread for ever.
inline constexpr std::size_t gui_line_max_bytes = 8192;
inline constexpr std::chrono::milliseconds gui_line_timeout{750};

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

// Starts the thread that accepts connections on `listener` until the
// application stops, each served on a thread of its own.
void start_gui_listener(Application& app, kestrune::UniqueFd listener);

// Quits the service and ends the application with code 0 whatever the
// quit's outcome, on a thread of its own.
void spawn_external_quit(Application& app);

}  // namespace desktop
