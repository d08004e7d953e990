// gui.sock served by the application against the recording shell: the
// words, their acknowledgement, and lines that get no reply.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include "app/desktop/desktop_harness.hpp"
#include "base/connection_cap.hpp"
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

class GuiListener : public ::testing::Test {
 protected:
  GuiListener() {
    // Named threads, so that a test can find the listener's and count the
    // connections' in the process listing.
    kestrune::set_thread_hooks({.name_current = platform::set_current_thread_name});
    auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
    lock_.emplace(std::move(**lock));
    auto listener = lock_->bind(layout::gui_socket(root_.path()));
    harness_ = std::make_unique<DesktopHarness>(root_.path(), false);
    desktop::start_gui_listener(harness_->app(), std::move(*listener));
  }

  ~GuiListener() override {
    harness_.reset();
    kestrune::set_thread_hooks({});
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
  std::optional<instance::InstanceLock> lock_;
  std::unique_ptr<DesktopHarness> harness_;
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

// The threads of this process whose name is `name`.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

TEST_F(GuiListener, idle_connections_past_the_cap_give_way_and_a_new_ping_is_answered) {
  // More idle clients than the cap, faster than their line time-out: the
  // listener never serves more than the cap at once, the oldest give way.
  constexpr std::size_t clients = kestrune::max_served_connections + 250;
  // A woken connection's thread may still be ending when the next one starts.
  constexpr std::size_t ending_slack = 32;
  // Looks at the threads this many times once every client is connected.
  constexpr int looks = 20;
  std::vector<kestrune::UniqueFd> idle;
  for (std::size_t i = 0; i < clients; ++i) {
    auto fd = kestrune::unix_socket::connect(layout::gui_socket(root_.path()));
    ASSERT_TRUE(fd) << i;
    idle.push_back(std::move(*fd));
  }
  std::size_t most = 0;
  for (int i = 0; i < looks; ++i) most = std::max(most, threads_named("gui-connection"));
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, kestrune::max_served_connections + ending_slack);
  // The first one gave way (or timed out): either way it sees the end.
  (void)kestrune::unix_socket::set_read_timeout(idle.front(), 10s);
  char byte = 0;
  EXPECT_EQ(::read(idle.front().get(), &byte, 1), 0);
  EXPECT_EQ(exchange("ping\n", false), desktop::gui_ping_line(true) + "\n");
}

}  // namespace
