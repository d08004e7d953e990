// gui.sock served by the application against the recording shell: the
// words, their acknowledgement, and lines that get no reply.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "app/desktop/desktop_harness.hpp"
#include "base/thread.hpp"
#include "desktop/gui_listener.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "platform/platform.hpp"
#include "platform/unix_socket.hpp"
#include "process/gui_launch.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopHarness;
using testsupport::RecordingShell;

TEST(GuiWords, only_the_four_words_alone_on_their_line) {
  struct Case {
    std::string line;
    std::optional<desktop::GuiWord> word;
  };
  const Case cases[] = {
      {"ping\n", desktop::GuiWord::ping},     {"ping\r\n", desktop::GuiWord::ping},
      {"   ping", desktop::GuiWord::ping},    {"\u3000show\u00a0\n", desktop::GuiWord::show},
      {"quit", desktop::GuiWord::quit},       {"relaunch\n", desktop::GuiWord::relaunch},
      {"PING\n", std::nullopt},               {"ping pong\n", std::nullopt},
      {"\n", std::nullopt},                   {"", std::nullopt},
      {"pin", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop::parse_gui_word(c.line), c.word) << c.line;
}

// The application with gui.sock bound on a fresh data root; the listener
// starts with the options a test gives.
class GuiListenerBase : public ::testing::Test {
 protected:
  GuiListenerBase() {
    auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
    lock_.emplace(std::move(**lock));
    harness_ = std::make_unique<DesktopHarness>(root_.path(), false);
  }

  ~GuiListenerBase() override { harness_.reset(); }

  void start(desktop::GuiListenerOptions options = {}) {
    auto listener = lock_->bind(layout::gui_socket(root_.path()));
    ASSERT_TRUE(listener);
    desktop::start_gui_listener(harness_->app(), std::move(*listener), std::move(options));
  }

  kestrune::UniqueFd connect() {
    auto fd = kestrune::unix_socket::connect(layout::gui_socket(root_.path()));
    EXPECT_TRUE(fd);
    return fd ? std::move(*fd) : kestrune::UniqueFd();
  }

  // Sends `bytes`, optionally closes the sending side, and reads whatever
  // comes back until the server closes the connection.
  std::string exchange(const std::string& bytes, bool close_write) {
    auto fd = kestrune::unix_socket::connect(layout::gui_socket(root_.path()));
    EXPECT_TRUE(fd);
    if (!fd) return "(no connection)";
    (void)kestrune::unix_socket::set_read_timeout(*fd, 10s);
    EXPECT_TRUE(kestrune::unix_socket::write_all(*fd, bytes));
    if (close_write) ::shutdown(fd->get(), SHUT_WR);
    std::string reply;
    char buffer[512];
    for (ssize_t got; (got = ::read(fd->get(), buffer, sizeof buffer)) > 0;) reply.append(buffer, static_cast<std::size_t>(got));
    return reply;
  }

  testsupport::TempDir root_;
  // The application's home and the launchctl stand-in it asks, inside the
  // root.
  testsupport::ScopedEnv home_env_{"HOME", (root_ / "home").string()};
  testsupport::ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
  std::optional<instance::InstanceLock> lock_;
  std::unique_ptr<DesktopHarness> harness_;
};

class GuiListener : public GuiListenerBase {
 protected:
  GuiListener() { start(); }
};

TEST_F(GuiListener, ping_is_answered_with_the_identity_however_the_word_is_framed) {
  for (const auto& [bytes, close_write] : std::vector<std::pair<std::string, bool>>{
           {"ping\r\n", false}, {"   ping\n", false}, {"ping", true}}) {
    const std::string reply = exchange(bytes, close_write);
    ASSERT_FALSE(reply.empty()) << bytes;
    ASSERT_EQ(reply.back(), '\n');
    auto ping = gui_launch::parse_gui_ping(reply.substr(0, reply.size() - 1));
    ASSERT_TRUE(ping) << reply;
    EXPECT_EQ(ping->product, "kestrune-service-gui");
    EXPECT_EQ(ping->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(ping->version, "2.3.4");
    EXPECT_TRUE(ping->window_visible);
    EXPECT_EQ(reply, desktop::gui_ping_line(true) + "\n");
  }
}

TEST_F(GuiListener, other_lines_get_no_reply) {
  for (const std::string& bytes : {std::string("PING\n"), std::string("ping pong\n"), std::string("\n"),
                                   std::string(desktop::gui_line_max_bytes, ' ') + "ping\n"})
    EXPECT_EQ(exchange(bytes, false), "") << bytes.size();
}

TEST_F(GuiListener, a_line_that_never_ends_is_dropped_after_the_read_time_out) {
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange("pi", false), "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, desktop::gui_line_timeout);
}

TEST_F(GuiListener, show_is_acknowledged_then_shows_the_window_with_the_dock_icon) {
  harness_->shell().request_close();
  ASSERT_TRUE(harness_->shell().wait_for([](RecordingShell& s) { return s.logged("hide_window"); }));
  EXPECT_EQ(exchange("show\n", false), "kestrune-service-gui\n");
  ASSERT_TRUE(harness_->shell().wait_for([](RecordingShell& s) { return s.logged("show_window"); }));
  EXPECT_TRUE(harness_->shell().logged("policy:regular"));
  EXPECT_EQ(harness_->app().activation_policy(), desktop::ActivationPolicy::regular);
}

TEST_F(GuiListener, quit_is_acknowledged_and_ends_the_application_with_0_without_a_daemon) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(exchange("quit\n", false), "kestrune-service-gui\n");
  EXPECT_EQ(harness_->finished(), 0);
  // No daemon answered and no Agent ran: the local stop found nothing to do.
  (void)testing::internal::GetCapturedStderr();
}

// How a client's read ended: what came before, and whether the server
// closed the connection (rather than the read timing out).
struct Ending {
  std::string reply;
  bool closed = false;
};

Ending read_to_end(const kestrune::UniqueFd& fd, std::chrono::seconds bound) {
  (void)kestrune::unix_socket::set_read_timeout(fd, bound);
  Ending ending;
  char buffer[512];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      ending.reply.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    // A server that closes without reading what was sent resets the stream.
    ending.closed = got == 0 || errno == ECONNRESET;
    return ending;
  }
}

// Whether the server has ended this connection already, without waiting.
bool ended_now(const kestrune::UniqueFd& fd) {
  pollfd ready{.fd = fd.get(), .events = POLLIN, .revents = 0};
  return ::poll(&ready, 1, 0) > 0;
}

std::size_t count_of(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Calls made by the listener through a test's seam, each with when it came,
// for a test to wait on.
class Calls {
 public:
  // Records a call; its number, from 1.
  std::size_t record() {
    std::lock_guard guard(lock_);
    times_.push_back(std::chrono::steady_clock::now());
    changed_.notify_all();
    return times_.size();
  }
  // Waits until at least `count` calls came; false when they did not in 10 s.
  bool wait_for(std::size_t count) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return times_.size() >= count; });
  }
  std::size_t count() {
    std::lock_guard guard(lock_);
    return times_.size();
  }
  std::chrono::steady_clock::duration between(std::size_t first, std::size_t last) {
    std::lock_guard guard(lock_);
    return times_.at(last - 1) - times_.at(first - 1);
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

using GuiListenerWithOptions = GuiListenerBase;

// Long enough that no connection of these tests ends by timing out: an end
// they see was the listener's doing.
constexpr std::chrono::milliseconds patient_line_timeout = 5min;
// How long a client waits for an end the listener owes it at once.
constexpr std::chrono::seconds owed_end_bound = 10s;

TEST_F(GuiListenerWithOptions, past_the_cap_the_connection_idle_the_longest_gives_way_to_a_new_one) {
  constexpr std::size_t cap = 3;
  start({.max_connections = cap, .line_timeout = patient_line_timeout});
  std::vector<kestrune::UniqueFd> idle;
  for (std::size_t i = 0; i < cap + 1; ++i) idle.push_back(connect());

  // The one over the cap takes the place of the first.
  const Ending first = read_to_end(idle[0], owed_end_bound);
  EXPECT_TRUE(first.closed);
  EXPECT_EQ(first.reply, "");
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_FALSE(ended_now(idle[i])) << i;

  // A ping on a new one is answered in the place of the next oldest.
  EXPECT_EQ(exchange("ping\n", false), desktop::gui_ping_line(true) + "\n");
  EXPECT_TRUE(read_to_end(idle[1], owed_end_bound).closed);
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_FALSE(ended_now(idle[i])) << i;
}

TEST_F(GuiListenerWithOptions, a_refused_thread_start_refuses_that_connection_only) {
  // Which thread starts the system refuses, in order; the connections come
  // one after the other, so start N serves connection N.
  constexpr std::array<bool, 5> refused{true, true, false, true, false};
  auto starts = std::make_shared<Calls>();
  testing::internal::CaptureStderr();
  start({.start_thread = [starts, refused](desktop::Application& app, std::string name,
                                           std::function<void()> body) -> kestrune::Status {
    const std::size_t call = starts->record();
    if (call <= refused.size() && refused.at(call - 1)) return kestrune::fail(std::string(kestrune::text_spawn_failed));
    return app.try_spawn(std::move(name), std::move(body));
  }});
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto client = connect();
    // A refused connection may be closed before the word is even sent.
    (void)kestrune::unix_socket::write_all(client, "ping\n");
    const Ending ending = read_to_end(client, owed_end_bound);
    EXPECT_TRUE(ending.closed) << i;
    EXPECT_EQ(ending.reply, refused.at(i) ? "" : desktop::gui_ping_line(true) + "\n") << i;
  }
  harness_.reset();
  // Once per run of refusals: a start that succeeds ends the run.
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(),
                     "Kestrune Service: failed to start a GUI connection thread; refusing the connection: "
                     "failed to spawn thread\n"),
            2u);
}

std::string accept_note(int err) {
  return "Kestrune Service: failed to accept GUI connection; retrying: " + kestrune::errno_text(err) + "\n";
}

TEST_F(GuiListenerWithOptions, a_failing_accept_is_tried_again_after_a_pause_and_noted_once_per_run) {
  // Out of descriptors for three tries, then a connection, then out again.
  auto accepts = std::make_shared<Calls>();
  testing::internal::CaptureStderr();
  start({.accept = [accepts](int listener) {
    const std::size_t call = accepts->record();
    if (call == 4) return platform::accept_cloexec(listener);
    errno = EMFILE;
    return -1;
  }});
  ASSERT_TRUE(accepts->wait_for(4));
  // However slowly the machine runs, the tries are never closer than the pause.
  EXPECT_GE(accepts->between(1, 4), 3 * desktop::gui_accept_retry_pause);
  EXPECT_EQ(exchange("ping\n", false), desktop::gui_ping_line(true) + "\n");
  ASSERT_TRUE(accepts->wait_for(6));
  EXPECT_GE(accepts->between(5, 6), desktop::gui_accept_retry_pause);
  harness_.reset();
  EXPECT_EQ(count_of(testing::internal::GetCapturedStderr(), accept_note(EMFILE)), 2u);
}

// Standard error led into a pipe for as long as it lives, so that a test can
// wait for a line the listener writes.
class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(platform::pipe_cloexec(fds), 0);
    read_end_ = kestrune::UniqueFd(fds[0]);
    std::fflush(stderr);
    saved_ = kestrune::UniqueFd(::dup(STDERR_FILENO));
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;
  ~StderrPipe() { ::dup2(saved_.get(), STDERR_FILENO); }

  // Waits up to 10 s for `line` (newline included) among what was written.
  bool wait_for(std::string_view line) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (text_.find(line) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{.fd = read_end_.get(), .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      const ssize_t got = ::read(read_end_.get(), buffer, sizeof buffer);
      if (got <= 0) return false;
      text_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

 private:
  kestrune::UniqueFd read_end_;
  kestrune::UniqueFd saved_;
  std::string text_;
};

TEST_F(GuiListenerWithOptions, the_stop_ends_the_pause_after_a_failed_accept) {
  // A socket that does not listen: every accept fails at once (EINVAL).
  kestrune::UniqueFd not_listening(platform::socket_cloexec(AF_UNIX, SOCK_STREAM, 0));
  ASSERT_TRUE(not_listening.valid());
  auto accepts = std::make_shared<Calls>();
  StderrPipe stderr_pipe;
  desktop::start_gui_listener(harness_->app(), std::move(not_listening),
                              {.accept_retry_pause = 1h, .accept = [accepts](int listener) {
                                 accepts->record();
                                 return platform::accept_cloexec(listener);
                               }});
  // Written just before the listener begins its pause.
  ASSERT_TRUE(stderr_pipe.wait_for(accept_note(EINVAL)));
  // The listener's thread ends by this deadline only if the stop cut its
  // hour-long pause short.
  EXPECT_THAT(harness_->app().stop_threads(std::chrono::steady_clock::now() + owed_end_bound), testsupport::Succeeded());
  EXPECT_EQ(accepts->count(), 1u);
}

}  // namespace
