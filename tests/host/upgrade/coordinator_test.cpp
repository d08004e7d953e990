// The upgrade coordinator's reporting and its restarts of a dead Agent, on
// its own thread and a manual clock, against real test Agents in slot "a":
// whether a failed restart counts towards a restart loop depends on what the
// status probe of the serving Agent says about its cloud connection.
#include "upgrade/coordinator.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "process/process_identity.hpp"
#include "supervisor/supervisor.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/download_server.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using layout::Slot;
using testsupport::wait_until;

// The coordinator over a supervisor whose Agent executable is the test
// Agent; a check falls due every second of the manual clock, and with it a
// restart of a dead Agent.
class CoordinatorOverAgents : public testsupport::AgentFixture, protected testsupport::CoordinatorState {
 protected:
  CoordinatorOverAgents() {
    context_.timing = {.tick = 1ms, .startup_poll = 1ms, .first_check = 1s, .check_interval = 1s};
    context_.upgrade_held = [this] {
      ++turns_;
      std::unique_lock lock(hold_mutex_);
      if (hold_when_ && hold_when_()) {
        held_ = true;
        hold_changed_.notify_all();
        hold_changed_.wait(lock, [&] { return !hold_when_; });
        held_ = false;
      }
      return false;
    };
  }
  ~CoordinatorOverAgents() override {
    release();
    stop_.request_stop();
    thread_.join();
    auto sup = host_.supervisor.lock();
    (void)sup->stop(supervisor::StopMode::force);
  }

  void start_coordinator() {
    auto thread = kestrune::OwnedThread::start("coordinator-under-test",
                                               [this] { upgrade::run_coordinator(context_, stop_); });
    ASSERT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
  }
  // The longest a turn that restarts an Agent may take: the supervisor gives
  // a standby a minute to open its socket and 45 s to pass its self-check.
  static constexpr std::chrono::seconds restart_turn{120};

  // Waits until the coordinator has begun two more turns, so that one whole
  // turn ran after whatever the test changed.
  void await_a_whole_turn() {
    const int from = turns_.load();
    ASSERT_TRUE(wait_until([&] { return turns_.load() >= from + 2; }, restart_turn));
  }
  // The coordinator waits at the start of the first turn where `when`
  // holds, so that what the turn before left stays in place, until
  // `release`.
  void hold_before_turn_when(std::function<bool()> when) {
    const std::scoped_lock lock(hold_mutex_);
    hold_when_ = std::move(when);
  }
  [[nodiscard]] bool await_held() {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, restart_turn, [&] { return held_; });
  }
  void release() {
    const std::scoped_lock lock(hold_mutex_);
    hold_when_ = nullptr;
    hold_changed_.notify_all();
  }
  [[nodiscard]] long faults(const std::string& code) {
    const auto recent = monitor_.recent_faults();
    return std::ranges::count_if(recent, [&](const diagnostics::Fault& f) { return f.code == code; });
  }
  [[nodiscard]] std::string log() const { return testsupport::service_log_text(root_.path()); }

  kestrune::ManualTime time_;
  supervisor::Host host_{supervisor::Paths::for_data_root(testsupport::test_agent_program(), root_.path())};
  std::atomic<int> turns_{0};
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  std::function<bool()> hold_when_;
  bool held_ = false;
  kestrune::StopToken stop_;
  kestrune::OwnedThread thread_;
  upgrade::CoordinatorContext context_{coordinator_context(host_, root_.path(), "2.3.4", time_)};
};

// What the Agents started in slot "a" from now on do.
const Value self_check_fails = {
    {"methods", {{"self.check", {{"error", {{"code", -3}, {"message", "new Agent exited"}}}}}}}};
const Value cloud_connected = {
    {"methods", {{"status.get", {{"result", {{"agent", {{"cloud", {{"state", "connected"}}}}}}}}}}}};
const Value cloud_unknown = Value::object();

// A dead Agent in slot "a" is restarted as a standby that must pass its
// self-check before it serves; the test decides how each start goes.
class CoordinatorReports : public CoordinatorOverAgents {
 protected:
  void SetUp() override {
    // The Agent of slot "a" ran and died: its record names a dead process.
    {
      auto sup = host_.supervisor.lock();
      ASSERT_EQ(sup->start_slot(Slot::a, "2.3.4", ""), kestrune::Status());
    }
    kill_serving_agent();
    // The supervisor learns of its child's exit on its own watch, which may
    // lag behind what the test sees: the coordinator starts once it has, or
    // its first tick would count the Agent as running and restart it at once
    // on the next, before any check.
    ASSERT_TRUE(wait_until(
        [&] {
          auto live = host_.supervisor.lock()->live_slots();
          return live.has_value() && live->empty();
        },
        10s));
    start_coordinator();
    // The check schedule starts on the coordinator's first turn.
    await_a_whole_turn();
  }

  // The next check restarts the Agent, whose self-check fails.
  void restart_fails() {
    agent_.script("a", self_check_fails);
    const long before = faults("self_check_failed");
    time_.advance(1s);
    await_the_failed_tick(before);
  }
  // The same, the coordinator then held before its next turn: the first
  // tick without an error clears the error the failure shows.
  void restart_fails_and_is_held() {
    agent_.script("a", self_check_fails);
    const long before = faults("self_check_failed");
    hold_before_turn_when([this, before] { return faults("self_check_failed") > before; });
    time_.advance(1s);
    ASSERT_TRUE(await_held()) << log();
    EXPECT_EQ(faults("self_check_failed"), before + 1);
  }
  // Waits for the tick that records one more failed self-check to end: the
  // restart loop it may make is recorded after that fault.
  void await_the_failed_tick(long before) {
    ASSERT_TRUE(wait_until([&] { return faults("self_check_failed") == before + 1; }, restart_turn)) << log();
    await_a_whole_turn();
  }
  // The next check restarts the Agent, which then serves, its cloud
  // connection as `script` says; the ticks after it have no error.
  void restart_succeeds(const Value& script) {
    agent_.script("a", script);
    const std::size_t before = agent_.starts("a").size();
    time_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() == before + 1; }, restart_turn)) << log();
    ASSERT_TRUE(wait_until([&] { return startup_error_.lock()->has_value() == false; }, restart_turn)) << log();
    await_a_whole_turn();
  }
  void kill_serving_agent() {
    const auto pid = agent_.starts("a").back()["pid"].get<pid_t>();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_identity::exited_process(static_cast<std::uint32_t>(pid)); }, 10s));
  }
  // The serving Agent dies; the next tick restarts it at once, and its
  // self-check fails.
  void serving_agent_dies_and_its_restart_fails() {
    agent_.script("a", self_check_fails);
    const long before = faults("self_check_failed");
    kill_serving_agent();
    await_the_failed_tick(before);
  }
};

TEST_F(CoordinatorReports, a_tick_without_error_once_an_agent_is_connected_starts_the_restart_count_afresh) {
  // Three failed restarts with no Agent connected make a restart loop.
  for (int attempt = 0; attempt < 3; ++attempt) restart_fails();
  EXPECT_EQ(faults("restart_loop_detected"), 1);
  // Then a restart succeeds and its Agent is connected: the count is over.
  restart_succeeds(cloud_connected);
  EXPECT_TRUE(wait_until([&] { return !monitor_.has_restart_attempts(); }, 60s));
  // The two failures after it count from one again, so they make no second
  // loop, and stay counted.
  serving_agent_dies_and_its_restart_fails();
  restart_fails_and_is_held();
  EXPECT_EQ(faults("restart_loop_detected"), 1);
  EXPECT_TRUE(monitor_.has_restart_attempts());
  // The last tick's error is the daemon's last Agent error.
  const auto shown = *startup_error_.lock();
  ASSERT_TRUE(shown.has_value());
  EXPECT_TRUE(shown->starts_with("self_check_failed: ")) << *shown;
  EXPECT_NE(shown->find("new Agent exited"), std::string::npos) << *shown;
  release();
}

TEST_F(CoordinatorReports, an_error_free_tick_keeps_the_restart_count_while_no_agent_is_connected) {
  restart_fails();
  restart_fails();
  // The restart succeeds, but its Agent is not connected: no recovery, and
  // the next failure is the third attempt.
  restart_succeeds(cloud_unknown);
  EXPECT_EQ(faults("restart_loop_detected"), 0);
  serving_agent_dies_and_its_restart_fails();
  EXPECT_EQ(faults("restart_loop_detected"), 1);
}

TEST_F(CoordinatorOverAgents, promotion_faults_while_the_serving_agent_is_connected_are_no_restart_attempts) {
  // The serving Agent is connected and refuses every authorization refresh
  // with a promotion fault: each tick reports it, none counts as a restart.
  agent_.script("a", Value{{"methods",
                            {{"status.get", cloud_connected["methods"]["status.get"]},
                             {"authorization.refresh",
                              {{"error", {{"code", -7}, {"message", "promote_failed: new Agent exited"}}}}}}}});
  {
    auto sup = host_.supervisor.lock();
    ASSERT_EQ(sup->start_slot(Slot::a, "2.3.4", ""), kestrune::Status());
  }
  start_coordinator();
  upgrades_.inbox.post(upgrade::Event::device_bound);
  ASSERT_TRUE(wait_until([&] { return faults("promote_failed") >= 4; }, 20s)) << log();
  EXPECT_EQ(faults("restart_loop_detected"), 0);
  EXPECT_FALSE(monitor_.has_restart_attempts());
}

// The coordinator beside a dead Agent, with the daemon's installation lock
// in the test's hands; the update base is service.toml's, a loopback server
// that has no release, so that each check shows as one request.
class CoordinatorRestarts : public CoordinatorOverAgents {
 protected:
  CoordinatorRestarts() {
    context_.timing = {.tick = 1ms, .startup_poll = 1ms, .first_check = 10s, .check_interval = 3600s};
    // Not the one in force: service.toml names its own.
    context_.default_update_base = "https://127.0.0.1:9";
    testsupport::write_file(root_ / "service.toml", "update_base = \"" + server_.origin() + "\"\n");
    // A restart fails: the Agent exits before it serves.
    agent_.script("a", Value{{"exit_before_socket", 3}});
  }
  [[nodiscard]] std::size_t checks() const {
    const auto paths = server_.requested();
    return static_cast<std::size_t>(
        std::ranges::count_if(paths, [](const std::string& path) { return path.starts_with("/agent/"); }));
  }
  [[nodiscard]] std::size_t restarts() const { return agent_.starts("a").size(); }

  testsupport::DownloadServer server_;
  testsupport::ScopedEnv ca_{"CURL_CA_BUNDLE", server_.ca_bundle().string()};
};

TEST_F(CoordinatorRestarts, a_check_made_while_the_installation_lock_was_held_still_restarts_the_dead_agent) {
  start_coordinator();
  await_a_whole_turn();
  EXPECT_EQ(restarts(), 0u) << "no check, no earlier start: the dead Agent is left alone";
  {
    // A capability install holds the lock while the first check falls due.
    auto installing = host_.installation_lock.lock();
    time_.advance(10s);
    ASSERT_TRUE(wait_until([&] { return checks() == 1; }, 20s)) << log();
    await_a_whole_turn();
    EXPECT_EQ(restarts(), 0u) << "nothing is started while the lock is held";
  }
  ASSERT_TRUE(wait_until([&] { return restarts() == 1; }, 20s))
      << "the check made during the install is answered once the lock is free";
  await_a_whole_turn();
  EXPECT_EQ(restarts(), 1u) << "and only once";
  EXPECT_EQ(checks(), 1u);
}

}  // namespace
