// Reaching the daemon around the swap: its connection when it is slow to
// answer, and the wait for the detached daemon to let go of service.lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "foundation/layout.hpp"
#include "support/test_support.hpp"
#include "update/recovery.hpp"
#include "update/service_handover.hpp"
#include "update/shell_update_helper.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

kestrune::Result<service_update::AgentIdentities> no_live_agents(const fs::path&) {
  return service_update::AgentIdentities{};
}

// A stand-in daemon on the data root that answers the requests of its first
// `late_connections` connections only once their client has hung up, as a
// daemon on a loaded machine may; it writes each method it got, and whether
// it answered it late, to calls.txt.
class SlowDaemon : public ::testing::Test {
 protected:
  void start(int late_connections) {
    fs::remove(layout::hostd_socket(root_.path()));
    daemon_.emplace(std::vector<std::string>{python(), stand_in_daemon_script(), "hesitant",
                                             std::to_string(late_connections), "aaaaaaa"},
                    std::vector<std::string>{"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string()});
    ASSERT_TRUE(wait_until([&] { return fs::exists(layout::hostd_socket(root_.path())); }, 30s));
  }
  [[nodiscard]] std::string calls() const { return read_file(root_ / "calls.txt"); }

  TempDir root_;
  std::optional<Child> daemon_;
};

// The stop hook, the recovery's stop step, the resume step and the helper's
// restore of a detached daemon all reach a daemon that let two tries of
// "ping" pass unanswered, and send it their request: an update that has
// come this far does not fail because the daemon was slow once.
TEST_F(SlowDaemon, every_step_that_reaches_the_daemon_asks_one_that_was_slow_to_answer_again) {
  struct Case {
    std::string name;
    std::function<kestrune::Status(const fs::path& root)> step;
    std::string request;
  };
  const Case cases[] = {
      {"stop hook",
       [](const fs::path& root) -> kestrune::Status {
         auto detached = service_update::detach(root, &no_live_agents);
         if (!detached) return kestrune::fail(detached.error());
         return {};
       },
       "service.detach"},
      {"recovery stop step", [](const fs::path& root) { return update::stop_step(root)(); }, "service.detach"},
      {"resume step", [](const fs::path& root) { return service_update::resume(root); }, "service.resume"},
      {"restore of the detached daemon",
       [](const fs::path& root) -> kestrune::Status {
         const std::string text = service_update::restore_previous(root, root / "no bundle", {}, "aaaaaaa", "E");
         if (text != "E") return kestrune::fail(text);
         return {};
       },
       "service.resume"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "calls.txt");
    start(2);
    EXPECT_THAT(c.step(root_.path()), Succeeded());
    EXPECT_EQ(calls(), "ping late\nping late\nping\n" + c.request + "\n");
    daemon_.reset();
  }
}

// A daemon that never answers fails the step once the window has passed,
// with the failure of the last try; one that is gone fails it at once.
TEST_F(SlowDaemon, a_daemon_that_never_answers_or_is_gone_fails_the_step) {
  start(1'000'000);
  const auto started = std::chrono::steady_clock::now();
  const std::string silent = error_of(service_update::resume(root_.path()));
  EXPECT_GE(std::chrono::steady_clock::now() - started, service_update::control_answer_window);
  EXPECT_TRUE(silent.starts_with("background host did not respond: ping timed out (failed to read control response): "))
      << silent;
  daemon_.reset();

  // The socket of a daemon that died is left behind: nobody takes its
  // connections.
  ASSERT_TRUE(fs::exists(layout::hostd_socket(root_.path())));
  const auto refused_at = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(service_update::resume(root_.path())),
            "failed to connect to background host: Connection refused (os error 111)");
  EXPECT_LT(std::chrono::steady_clock::now() - refused_at, service_update::control_answer_window);
}

// A free lock is taken and given back at once; one that another process
// keeps holding makes the wait give up after 15 s with the Agent still
// running.
TEST(ServiceHandover, waiting_for_an_absent_daemon_ends_when_service_lock_is_free_or_after_15s) {
  TempDir root;
  EXPECT_THAT(service_update::wait_absent(root.path()), Succeeded());
  {
    Child holder({test_program("hold_lock").string(), layout::service_lock(root.path()).string()});
    ASSERT_EQ(holder.read_line(), "held");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(service_update::wait_absent(root.path())),
              "Service did not release the management lock within timeout; Agent remains running");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 15s);
  }
  // Once its holder is gone the lock is free again.
  EXPECT_THAT(service_update::wait_absent(root.path()), Succeeded());
}

}  // namespace
