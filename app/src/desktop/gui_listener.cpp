/*
 * Accepts connections on a listening socket and serves each on its own thread: a line is read,
 * matched to a word, then answered or acted on. The accept loop keeps running through failed
 * accepts and refused threads, pausing only after accept failures that may last. Stopping the
 * application shuts the listening socket down, which ends the blocked accept and with it the loop.
 * Quit and relaunch move on to further threads, so a connection thread does not wait for them.
 */
#include "desktop/gui_listener.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <utility>

#include "base/connection_cap.hpp"
#include "base/text.hpp"
#include "platform/platform.hpp"
#include "desktop/relaunch.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/version.hpp"
#include "platform/unix_socket.hpp"
#include "process/gui_launch.hpp"

namespace desktop {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view quit_failure_prefix = "Kestrune Service quit: ";
constexpr std::size_t read_chunk = 1024;

struct WordName {
  std::string_view text;
  GuiWord word;
};
constexpr std::array<WordName, 4> words{{
    {"ping", GuiWord::ping},
    {"show", GuiWord::show},
    {"quit", GuiWord::quit},
    {"relaunch", GuiWord::relaunch},
}};

bool reply_line(int fd, std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  return kestrune::unix_socket::write_all(fd, out).has_value();
}

void serve_connection(Application& app, kestrune::LiveConnection& live, std::chrono::milliseconds line_timeout) {
  const kestrune::UniqueFd& connection = live.socket();
  (void)kestrune::unix_socket::set_write_timeout(connection, line_timeout);
  const auto line = read_gui_line(connection.get(), gui_line_max_bytes, line_timeout);
  if (!line) return;
  // Marked only once a line has arrived, so a client that connects and sends nothing has no
  // request under way.
  live.request_began();
  const kestrune::AnswersOne answering{&live};
  const auto word = parse_gui_word(*line);
  if (!word) return;
  if (*word == GuiWord::ping) {
    (void)reply_line(connection.get(), gui_ping_line(app.window_visible()));
    return;
  }
  // The others act only once the client has its acknowledgement.
  if (!reply_line(connection.get(), gui_launch::gui_product)) return;
  // Closed before the action starts, so the client sees the end of the stream without waiting for
  // it.
  live.close();
  switch (*word) {
    case GuiWord::show: app.apply_presentation(shown_presentation); break;
    case GuiWord::quit: spawn_external_quit(app); break;
    case GuiWord::relaunch: relaunch_for_external_upgrade(app); break;
    // Not reached, since ping returned above; it keeps the switch complete for the enumeration.
    case GuiWord::ping: break;
  }
}

// Writes a line to standard error once per run of the same trouble.
class BurstNote {
 public:
  explicit BurstNote(std::string_view message) : message_(message) {}
  void occurred(std::string_view cause) {
    // The exchange sets the flag and yields its old value, so the first failure prints and later
    // ones stay silent until ended() clears it. Three failures, a success and another failure give
    // two lines.
    if (std::exchange(in_burst_, true)) return;
    std::string line(message_);
    line.append(": ").append(cause).push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  void ended() { in_burst_ = false; }

 private:
  std::string_view message_;
  bool in_burst_ = false;
};

void accept_loop(Application& app, const std::shared_ptr<kestrune::UniqueFd>& listener,
                 const GuiListenerOptions& options) {
  kestrune::ConnectionCap connections(options.max_connections);
  BurstNote accept_failed{"Kestrune Service: failed to accept GUI connection; retrying"};
  BurstNote no_thread{"Kestrune Service: failed to start a GUI connection thread; refusing the connection"};
  while (!app.stopping()) {
    kestrune::UniqueFd connection(options.accept(listener->get()));
    if (!connection.valid()) {
      // Saved first, because later calls may overwrite errno.
      const int err = errno;
      // Both errors concern this one attempt, not the listener, so the loop tries again without a
      // pause or a note.
      if (err == EINTR || err == ECONNABORTED) continue;
      // The shutdown at stop also makes accept fail; checking here keeps that expected failure out
      // of the error output.
      if (app.stopping()) break;
      // Out of descriptors the listener stays ready and a new try would fail
      // at once: wait for the shortage to pass, or for the stop.
      accept_failed.occurred(kestrune::errno_text(err));
      (void)app.wait_for_stop(options.accept_retry_pause);
      continue;
    }
    accept_failed.ended();
    // At the cap the connection idle the longest gives way; with every one
    // busy the new one is closed at once.
    if (connections.make_room() == kestrune::ConnectionCap::Room::none) continue;
    // Shared because the connection's thread and the cap each keep a reference, and either may let
    // go last.
    auto live = std::make_shared<kestrune::LiveConnection>(std::move(connection));
    // The time-out is copied into the closure, since the thread may outlive this loop and its
    // options.
    auto started = options.start_thread(app, "gui-connection", [&app, live, line_timeout = options.line_timeout] {
      // Closed however the thread ends, so that the client sees the end.
      struct ClosesOnExit {
        kestrune::LiveConnection& live;
        ~ClosesOnExit() { live.close(); }
      } closes{*live};
      serve_connection(app, *live, line_timeout);
    });
    if (!started) {
      // That one connection is refused; the next may find a thread again.
      no_thread.occurred(started.error());
      continue;
    }
    no_thread.ended();
    // Added only after the thread has started, so a refused connection takes no place under the
    // cap.
    connections.add(std::move(live));
  }
  connections.wake_all();
}

}  // namespace

std::optional<GuiWord> parse_gui_word(std::string_view line) {
  // Surrounding blanks and the newline are dropped, but case counts: " show\n" matches, "Show"
  // does not.
  const std::string_view trimmed = kestrune::text::trim(line);
  for (const auto& [text, word] : words)
    if (trimmed == text) return word;
  return std::nullopt;
}

// Peeks at the waiting bytes first and then consumes only through the newline, leaving later bytes
// in the socket. With "ping\nxyz" waiting, the newline is at index 4, so 5 bytes are taken.
std::optional<std::string> read_gui_line(int fd, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  // One deadline covers the whole line, so a client sending a byte at a time cannot extend it.
  const auto deadline = Clock::now() + timeout;
  std::string line;
  std::array<char, read_chunk> chunk{};
  while (line.empty() || line.back() != '\n') {
    // The cast truncates, so less than one millisecond left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd wait{.fd = fd, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    // An interrupted wait starts over with the time left computed afresh.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // Never past the line's limit: a byte beyond it would only be refused.
    const std::size_t room = std::min(chunk.size(), max_bytes - line.size());
    const ssize_t got = ::recv(fd, chunk.data(), room, MSG_PEEK);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    // The line may then lack a newline or be empty; an empty one matches no word.
    if (got == 0) return line;  // the end of the stream ends the line
    const std::string_view peeked(chunk.data(), static_cast<std::size_t>(got));
    const std::size_t newline = peeked.find('\n');
    const std::size_t take = newline == std::string_view::npos ? peeked.size() : newline + 1;
    // The peeked bytes are already buffered and only this thread reads them, so a short count is
    // treated as a failure.
    if (::recv(fd, chunk.data(), take, 0) != static_cast<ssize_t>(take)) return std::nullopt;
    line.append(chunk.data(), take);
    // Besides enforcing the limit, this keeps the next read's room above zero; a read of zero
    // bytes would look like the end of the stream. With a limit of 8192, a line whose 8192nd byte
    // is the newline passes, and one without a newline by then is refused.
    if (line.back() != '\n' && line.size() >= max_bytes) return std::nullopt;
  }
  return line;
}

std::string gui_ping_line(bool window_visible) {
  return gui_launch::render_gui_ping({.product = std::string(gui_launch::gui_product),
                                      .pid = static_cast<std::uint32_t>(::getpid()),
                                      .version = std::string(version::number()),
                                      .commit = std::string(version::commit()),
                                      .window_visible = window_visible});
}

void start_gui_listener(Application& app, kestrune::UniqueFd listener, GuiListenerOptions options) {
  // The stop callback and the thread share the descriptor, so it stays open while either may still
  // use it. Sharing also makes both closures copyable, as std::function requires.
  auto shared = std::make_shared<kestrune::UniqueFd>(std::move(listener));
  // Shutting the listening socket down wakes the blocked accept.
  app.on_stop([shared] { ::shutdown(shared->get(), SHUT_RDWR); });
  app.spawn("gui-listener",
            [&app, shared, options = std::move(options)] { accept_loop(app, shared, options); });
}

void spawn_external_quit(Application& app) {
  app.spawn("gui-quit", [&app] {
    if (auto quit = app.state().quit_product(); !quit) {
      std::string line(quit_failure_prefix);
      line.append(quit.error()).push_back('\n');
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    // Reached on both paths: a failed quit is only printed.
    app.exit(0);
  });
}

}  // namespace desktop
