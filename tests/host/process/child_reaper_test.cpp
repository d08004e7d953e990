/*
 * Hands real child processes to the reaper with adopt: one that exits at once and one that sleeps
 * for 30 seconds. The count from pending shows how many it still holds, and drain lets go of the
 * rest by a deadline. Pids are noted before the hand-over, because the Child objects are moved
 * away and waitpid needs them later.
 */
#include "process/child_reaper.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <chrono>

#include "support/test_support.hpp"

using namespace std::chrono_literals;

namespace {

owned_command::Child spawned(const std::vector<std::string>& args) {
  auto child = owned_command::Command(args.front())
                   .args(std::vector<std::string>(args.begin() + 1, args.end()))
                   .set_stdin(owned_command::Stdio::null)
                   .set_stdout(owned_command::Stdio::null)
                   .set_stderr(owned_command::Stdio::null)
                   .spawn();
  EXPECT_TRUE(child.has_value()) << child.error();
  return std::move(*child);
}

// True once the pid is no child of this process any more (reaped).
bool reaped(pid_t pid) {
  int status = 0;
  // waitpid gives 0 for a child still running and its pid for a zombie, which this very call would
  // collect; -1 with ECHILD means another call got there first.
  return ::waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

}  // namespace

TEST(ChildReaper, reaps_every_child_handed_over_once_it_exits_and_drains_with_children_still_running) {
  auto exiting = spawned({"/bin/sh", "-c", "exit 3"});
  const pid_t exiting_pid = exiting.id();
  auto running = spawned({"/bin/sleep", "30"});
  const pid_t running_pid = running.id();
  ASSERT_TRUE(child_reaper::adopt(std::move(exiting)).has_value());
  ASSERT_TRUE(child_reaper::adopt(std::move(running)).has_value());

  EXPECT_TRUE(testsupport::wait_until([&] { return child_reaper::pending() == 1; }, 10s));
  EXPECT_TRUE(reaped(exiting_pid));

  // Draining does not wait for the child still running.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(child_reaper::drain(before + 5s).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(child_reaper::pending(), 0u);
  ASSERT_EQ(::kill(running_pid, SIGKILL), 0);
  int status = 0;
  // After the drain the sleeper is still a child of this process, so it is killed and collected
  // here.
  EXPECT_EQ(::waitpid(running_pid, &status, 0), running_pid);

  // The reaper starts again for the next child.
  auto later = spawned({"/bin/true"});
  const pid_t later_pid = later.id();
  ASSERT_TRUE(child_reaper::adopt(std::move(later)).has_value());
  EXPECT_TRUE(testsupport::wait_until([&] { return child_reaper::pending() == 0 && reaped(later_pid); }, 10s));
}
