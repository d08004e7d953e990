// "quit" while the daemon's upgrade coordinator is inside a slow Agent step:
// the Agents are stopped from their records while the coordinator holds the
// host lock, the cancel flag ends an Agent start it is in, and once the
// coordinator has ended the daemon removes its socket, stops every Agent
// and exits cleanly.
#include <csignal>

#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::wait_until;

class CoordinatorShutdown : public testsupport::DaemonFixture {
 protected:
  ~CoordinatorShutdown() override {
    daemon_.reset();
    for (const std::string slot : {"a", "b"})
      for (const auto& start : agent_.starts(slot)) {
        const auto pid = start["pid"].get<pid_t>();
        if (!process_identity::exited_process(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
      }
  }

  // Waits until the daemon's first Agent serves in slot "a"; its pid.
  std::uint32_t first_agent() const {
    EXPECT_TRUE(wait_until([&] { return !agent_.starts("a").empty(); }, 20s));
    return agent_.starts("a").empty() ? 0 : agent_.starts("a")[0]["pid"].get<std::uint32_t>();
  }

  // "quit" answers, the daemon exits 0 with its socket gone, and no Agent it
  // ever started is left running.
  void quit_stops_everything() {
    const std::string reply = ask(R"({"id":1,"method":"quit"})", 60s);
    EXPECT_EQ(Value::parse(reply, nullptr, false),
              Value({{"id", 1}, {"result", {{"stop_error", nullptr}, {"stopped", true}}}}))
        << reply;
    EXPECT_EQ(daemon_->wait_for(90s), 0) << testsupport::service_log_text(root_.path());
    daemon_.reset();
    EXPECT_FALSE(fs::exists(socket()));
    for (const std::string slot : {"a", "b"})
      for (const auto& start : agent_.starts(slot))
        EXPECT_TRUE(process_identity::exited_process(start["pid"].get<std::uint32_t>())) << start.dump();
    EXPECT_EQ(testsupport::service_log_text(root_.path()).find("exited unexpectedly"), std::string::npos);
  }
};

TEST_F(CoordinatorShutdown, quit_during_a_slow_agent_answer_to_the_coordinator_stops_everything) {
  // Only the coordinator sends the Service update state; this Agent sits on
  // it for longer than shutdown used to wait for the coordinator.
  const fs::path asked = root_ / "pushed";
  agent_.script("a", Value{{"methods",
                            {{"service.update.status",
                              {{"touch_file", asked.string()}, {"delay_ms", 30'000}, {"result", {{"ok", true}}}}}}}});
  launch_daemon();
  ASSERT_NE(first_agent(), 0U);
  ASSERT_TRUE(wait_until([&] { return fs::exists(asked); }, 30s));
  quit_stops_everything();
}

TEST_F(CoordinatorShutdown, quit_while_the_coordinator_restarts_a_slow_agent_stops_the_one_being_started) {
  launch_daemon();
  const std::uint32_t first = first_agent();
  ASSERT_NE(first, 0U);
  // The coordinator has seen it serve: its first push reached it.
  ASSERT_TRUE(wait_until(
      [&] {
        const auto methods = agent_.methods("a");
        return std::find(methods.begin(), methods.end(), "service.update.status") != methods.end();
      },
      20s));
  // The replacement takes its time to open its socket and ignores TERM.
  agent_.script("a", Value{{"ignore_term", true}, {"socket_delay_ms", 60'000}});
  ASSERT_EQ(::kill(static_cast<pid_t>(first), SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() >= 2; }, 30s))
      << testsupport::service_log_text(root_.path());
  quit_stops_everything();
}

}  // namespace
