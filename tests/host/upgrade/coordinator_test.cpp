// The upgrade coordinator's reporting on its own thread, with the daemon's
// side lent through scripted hooks: a supervisor without Agents, so that
// every tick restarts the Agent and the hook decides how that went.
#include "upgrade/coordinator.hpp"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/thread.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;

// One Agent start as the hook reports it: its outcome, and whether an Agent
// is connected to the cloud afterwards.
struct Start {
  kestrune::Status outcome;
  bool connected = false;
};

class CoordinatorReports : public ::testing::Test, protected testsupport::CoordinatorState {
 protected:
  CoordinatorReports() {
    context_.cloud_base_url = "https://cloud.invalid";
    // A check falls due on every tick, and with it a restart of the dead
    // Agent whatever the previous one gave.
    context_.timing = {.tick = 1ms, .startup_poll = 1ms, .first_check = 1ns, .check_interval = 1ns};
    context_.ensure_agent_started_locked = [this] { return start(); };
    context_.agent_connected = [this] { return connected_.load(); };
  }
  ~CoordinatorReports() override { stop(); }

  // Starts the coordinator; the Agent starts answer `starts` in turn, the
  // last one repeating.
  void run(std::vector<Start> starts) {
    starts_ = std::move(starts);
    thread_ = std::thread([this] { upgrade::run_coordinator(context_, stop_); });
  }
  void stop() {
    stop_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  [[nodiscard]] std::size_t starts_made() {
    std::lock_guard lock(lock_);
    return made_;
  }
  [[nodiscard]] long faults(const std::string& code) {
    const auto recent = monitor_.recent_faults();
    return std::ranges::count_if(recent, [&](const diagnostics::Fault& f) { return f.code == code; });
  }

  kestrune::Status start() {
    std::lock_guard lock(lock_);
    const Start& next = starts_.at(std::min(made_, starts_.size() - 1));
    ++made_;
    connected_ = next.connected;
    return next.outcome;
  }

  testsupport::TempDir root_;
  supervisor::Host host_{supervisor::Paths::for_data_root(root_ / "no-agent", root_.path())};
  std::atomic<bool> connected_{false};
  std::mutex lock_;
  std::vector<Start> starts_;
  std::size_t made_ = 0;
  kestrune::StopToken stop_;
  std::thread thread_;
  upgrade::CoordinatorContext context_{coordinator_context(host_, root_.path(), "2.3.4", kestrune::real_time())};
};

TEST_F(CoordinatorReports, a_tick_without_error_once_an_agent_is_connected_starts_the_restart_count_afresh) {
  const kestrune::Status promote_failed = kestrune::fail(std::string("promote_failed: new Agent exited"));
  // Three failed starts with no Agent connected make a restart loop. Then a
  // start succeeds and the Agent is connected; the two failures after it
  // count from one again, so they make no second loop. The failures after
  // those happen while an Agent is connected, and count nothing.
  run({{promote_failed, false},
       {promote_failed, false},
       {promote_failed, false},
       {{}, true},
       {promote_failed, false},
       {promote_failed, false},
       {promote_failed, true}});
  ASSERT_TRUE(testsupport::wait_until([&] { return starts_made() >= 8; }, 10s));
  stop();

  EXPECT_EQ(faults("restart_loop_detected"), 1);
  EXPECT_GE(faults("promote_failed"), 5);
  // The two attempts since the recovery are still counted.
  EXPECT_TRUE(monitor_.has_restart_attempts());
  // The last tick's error is the daemon's last Agent error.
  EXPECT_EQ(*startup_error_.lock(), std::optional<std::string>("promote_failed: new Agent exited"));
}

TEST_F(CoordinatorReports, an_error_free_tick_keeps_the_restart_count_while_no_agent_is_connected) {
  const kestrune::Status promote_failed = kestrune::fail(std::string("promote_failed: new Agent exited"));
  run({{promote_failed, false}, {promote_failed, false}, {{}, false}, {promote_failed, false}, {promote_failed, true}});
  ASSERT_TRUE(testsupport::wait_until([&] { return starts_made() >= 6; }, 10s));
  stop();
  // Without a connected Agent the success is no recovery: the third
  // failure is the third attempt.
  EXPECT_EQ(faults("restart_loop_detected"), 1);
}

// The coordinator on a manual clock beside a dead Agent, with the daemon's
// installation lock in the test's hands: when it restarts the Agent.
class CoordinatorRestarts : public ::testing::Test, protected testsupport::CoordinatorState {
 protected:
  CoordinatorRestarts() {
    context_.timing = {.tick = 1ms, .startup_poll = 1ms, .first_check = 10s, .check_interval = 3600s};
    // Every check reads the update base first: it counts the checks.
    context_.update_base = [this]() -> kestrune::Result<std::string> {
      ++checks_;
      return kestrune::fail(std::string("no update base in this test"));
    };
    // A restart that fails waits for the next check or start elsewhere.
    context_.ensure_agent_started_locked = [this] {
      ++restarts_;
      return kestrune::Status(kestrune::fail(std::string("the Agent did not come up")));
    };
    context_.upgrade_held = [this] {
      ++turns_;
      return false;
    };
  }
  ~CoordinatorRestarts() override {
    stop_.request_stop();
    thread_.join();
  }
  void start() {
    auto thread = kestrune::OwnedThread::start("coordinator-under-test",
                                               [this] { upgrade::run_coordinator(context_, stop_); });
    ASSERT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
  }
  // Waits until the coordinator has begun two more turns, so that one whole
  // turn ran after whatever the test changed.
  void await_a_whole_turn() {
    const int from = turns_.load();
    ASSERT_TRUE(testsupport::wait_until([&] { return turns_.load() >= from + 2; }, 10s));
  }

  testsupport::TempDir root_;
  supervisor::Host host_{supervisor::Paths::for_data_root(root_ / "no-agent", root_.path())};
  kestrune::ManualTime time_;
  std::atomic<int> checks_{0};
  std::atomic<int> restarts_{0};
  std::atomic<int> turns_{0};
  kestrune::StopToken stop_;
  kestrune::OwnedThread thread_;
  upgrade::CoordinatorContext context_{coordinator_context(host_, root_.path(), "2.3.4", time_)};
};

TEST_F(CoordinatorRestarts, a_check_made_while_the_installation_lock_was_held_still_restarts_the_dead_agent) {
  start();
  await_a_whole_turn();
  EXPECT_EQ(restarts_.load(), 0) << "no check, no earlier start: the dead Agent is left alone";
  {
    // A capability install holds the lock while the first check falls due.
    auto installing = host_.installation_lock.lock();
    time_.advance(10s);
    ASSERT_TRUE(testsupport::wait_until([&] { return checks_.load() == 1; }, 10s));
    await_a_whole_turn();
    EXPECT_EQ(restarts_.load(), 0) << "nothing is started while the lock is held";
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return restarts_.load() == 1; }, 10s))
      << "the check made during the install is answered once the lock is free";
  await_a_whole_turn();
  EXPECT_EQ(restarts_.load(), 1) << "and only once";
  EXPECT_EQ(checks_.load(), 1);
}

}  // namespace
