/*
 * Exercises waiting on descriptors for three kinds of event: input, a stop request and a deadline.
 * ProcessExit offers a child's exit as a descriptor, StopDescriptor does the same for a stop
 * token, and poll_ready waits on both kinds and says which one ended the wait. The tests use real
 * forked children, a real pipe and a second thread.
 */
#include "platform/events.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

#include "base/stop_token.hpp"
#include "platform/platform.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The child leaves through _exit, so it runs none of the test program's exit handlers and flushes
// no copied output buffers. A failed fork returns -1, which callers must check before using the
// pid.
pid_t start_child(unsigned seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::sleep(seconds);
    ::_exit(3);
  }
  return pid;
}

}  // namespace

TEST(ProcessExit, turns_readable_when_the_child_exits_and_leaves_its_status_to_the_waiter) {
  const pid_t pid = start_child(0);
  ASSERT_GT(pid, 0);
  // The child may be gone already, but its pid stays valid until waitpid collects it, so the watch
  // can still be set up.
  auto exit = platform::ProcessExit::watch(pid);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  // Without a token nothing can request a stop, so only input or the deadline can end the poll.
  auto none = platform::StopDescriptor::watch(nullptr);
  ASSERT_TRUE(none.has_value());
  std::array<pollfd, 1> fds = {pollfd{exit->fd(), POLLIN, 0}};
  auto ready = platform::poll_ready(fds, *none, Clock::now() + 60s);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, platform::Ready::input);
  EXPECT_TRUE(exit->exited());
  int status = 0;
  // WNOHANG returns the pid only if the status is still there to collect, which shows that neither
  // the poll nor exited() reaped the child.
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(ProcessExit, stays_quiet_while_the_child_runs) {
  const pid_t pid = start_child(30);
  ASSERT_GT(pid, 0);
  auto exit = platform::ProcessExit::watch(pid);
  ASSERT_TRUE(exit.has_value()) << exit.error();
  EXPECT_FALSE(exit->exited());
  auto none = platform::StopDescriptor::watch(nullptr);
  ASSERT_TRUE(none.has_value());
  std::array<pollfd, 1> fds = {pollfd{exit->fd(), POLLIN, 0}};
  auto ready = platform::poll_ready(fds, *none, Clock::now() + 30ms);
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, platform::Ready::timed_out);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped by now, and the watch must still report its exit.
  EXPECT_TRUE(exit->exited());
}

TEST(StopDescriptor, a_stop_ends_a_poll_on_other_descriptors_and_wins_over_their_input) {
  int fds_raw[2];
  ASSERT_EQ(platform::pipe_cloexec(fds_raw), 0);
  // The writer stays open and silent, so the reader sees neither data nor end of stream and the
  // first poll can end early only through the stop.
  kestrune::UniqueFd reader(fds_raw[0]), writer(fds_raw[1]);
  kestrune::StopToken stop;
  auto watched = platform::StopDescriptor::watch(&stop);
  ASSERT_TRUE(watched.has_value()) << watched.error();
  // Moving the descriptor keeps it watching.
  platform::StopDescriptor moved = std::move(*watched);
  std::array<pollfd, 1> fds = {pollfd{reader.get(), POLLIN, 0}};
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  auto ready = platform::poll_ready(fds, moved, Clock::now() + 60s);
  // Joined before the assertions, because a failing ASSERT returns at once and destroying a
  // joinable thread terminates the program.
  stopper.join();
  ASSERT_TRUE(ready.has_value()) << ready.error();
  EXPECT_EQ(*ready, platform::Ready::stopped);

  // Now input and stop are both pending; the stop has to win, and it has to be still visible to a
  // second poll.
  ASSERT_EQ(::write(writer.get(), "x", 1), 1);
  ready = platform::poll_ready(fds, moved, Clock::now() + 60s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, platform::Ready::stopped);
  // A token stopped before the watch starts is seen as well.
  auto late = platform::StopDescriptor::watch(&stop);
  ASSERT_TRUE(late.has_value());
  std::array<pollfd, 0> nothing{};
  ready = platform::poll_ready(nothing, *late, Clock::now() + 60s);
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(*ready, platform::Ready::stopped);
}
