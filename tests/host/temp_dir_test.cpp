// A test ends what still runs on its temporary folder, however far from the
// test that was started, and nothing else.
#include <csignal>
#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts `sleep` with HOME=`home` in a session of its own, as a launchd job's
// program or a daemon the desktop application started would run: the shell
// that started it exits at once, so the test does not know it as a child.
pid_t detached_sleep(const fs::path& home) {
  const testsupport::RunResult ran = testsupport::run_program(
      {"/bin/sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $!"}, {"HOME=" + home.string()});
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  return static_cast<pid_t>(std::stol(ran.out));
}

TEST(TempDir, ends_what_runs_naming_a_path_inside_it_and_leaves_a_neighbour_alone) {
  testsupport::TempDir dir;
  const pid_t inside = detached_sleep(dir / "home");
  // A sibling whose name starts with this one's is another folder.
  const pid_t beside = detached_sleep(dir.path().string() + "x/home");
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::processes_naming(dir.path()) == std::vector<pid_t>{inside}; }, 10s));
  EXPECT_TRUE(testsupport::end_processes_naming(dir.path(), 10s));
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(inside); }, 10s));
  EXPECT_FALSE(testsupport::reaped(beside));
  ::kill(beside, SIGKILL);
}

}  // namespace
