// The daemon keeps one Agent when the time zone differs or changes: an
// Agent started in another zone than the daemon that adopts it, and a zone
// that changes under a running daemon. Either way `ps` prints the Agent's
// start time as another text than its records hold.
#include <csignal>

#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using process_identity::AgentProcessRecord;
using process_identity::ProcessIdentity;

class AgentTimeZone : public testsupport::DaemonFixture {
 protected:
  inline static const Value started = {{"id", 1}, {"result", {{"started", true}}}};
  inline static const Value quit_ok = {{"id", 1}, {"result", {{"stop_error", nullptr}, {"stopped", true}}}};

  ~AgentTimeZone() override {
    for (const auto& start : agent_.starts("a")) {
      const auto pid = start["pid"].get<pid_t>();
      if (!testsupport::gone(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
    }
  }
  [[nodiscard]] const fs::path& root() const { return root_.path(); }
  // Starts a daemon, owned by the test, over a socket an earlier one left.
  std::unique_ptr<testsupport::Child> start_daemon(const std::vector<std::string>& extra_env) {
    fs::remove(socket());
    auto daemon = spawn_daemon(extra_env);
    EXPECT_TRUE(daemon_listens());
    return daemon;
  }
  [[nodiscard]] Value call(const std::string& method) const {
    return Value::parse(ask(Value{{"id", 1}, {"method", method}}.dump(), 30s));
  }
  // The first Agent of slot "a" is up, recorded and routed to.
  [[nodiscard]] bool agent_serves() const {
    return testsupport::wait_until(
        [&] {
          return !agent_.calls("a").empty() && fs::exists(root() / "agent" / "current") &&
                 fs::exists(root() / "run" / "agent-a.json") && fs::exists(root() / "run" / "agent-a.launch.json");
        },
        20s);
  }
  [[nodiscard]] std::uint32_t agent_pid() const { return agent_.starts("a").at(0)["pid"].get<std::uint32_t>(); }
  // The start time of `pid` as `ps` prints it under the zone `tz`.
  static std::string start_text(std::uint32_t pid, const std::string& tz) {
    testsupport::ScopedEnv zone("TZ", tz);
    auto identity = ProcessIdentity::observe(pid);
    return identity ? identity->started_at : identity.error();
  }
  [[nodiscard]] std::string recorded_start(const std::string& name) const {
    auto record = AgentProcessRecord::read(root() / "run" / name, root());
    return record && record->has_value() ? (*record)->identity.started_at : std::string();
  }
  // The status names the Agent as the one generation, alive, with no error.
  void expect_status_shows(std::uint32_t pid) const {
    const Value status = call("status");
    ASSERT_TRUE(status.contains("result")) << status;
    const Value& generations = status["result"]["generations"];
    ASSERT_EQ(generations.size(), 1u) << status;
    EXPECT_EQ(generations[0]["pid"], pid) << status;
    EXPECT_TRUE(generations[0]["uptime_seconds"].is_number()) << status;
    EXPECT_TRUE(generations[0]["error"].is_null()) << status;
  }
};

TEST_F(AgentTimeZone, a_daemon_in_another_zone_than_its_agent_readopts_serves_and_stops_it) {
  const std::string agent_zone = "UTC-5:45";
  const std::string daemon_zone = "UTC+12";
  auto first = start_daemon({"TZ=" + agent_zone});
  ASSERT_TRUE(agent_serves());
  const std::uint32_t pid = agent_pid();
  const std::string recorded = recorded_start("agent-a.json");
  ASSERT_EQ(recorded, start_text(pid, agent_zone)) << "the Agent reads its start in its own zone";
  ASSERT_NE(recorded, start_text(pid, daemon_zone));
  const std::string launch_recorded = recorded_start("agent-a.launch.json");
  first->kill(SIGKILL);
  (void)first->wait();

  // The next daemon runs 17 h 45 min behind the Agent's zone.
  auto second = start_daemon({"TZ=" + daemon_zone});
  EXPECT_EQ(call("start"), started);
  expect_status_shows(pid);
  EXPECT_EQ(call("start"), started);
  EXPECT_EQ(agent_.starts("a").size(), 1u) << "one Agent throughout";
  EXPECT_EQ(recorded_start("agent-a.json"), recorded) << "its records stay as written";
  EXPECT_EQ(recorded_start("agent-a.launch.json"), launch_recorded);

  EXPECT_EQ(call("quit"), quit_ok);
  EXPECT_EQ(second->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid)) << "quit left the Agent running";
  EXPECT_EQ(agent_.starts("a").size(), 1u);
}

TEST_F(AgentTimeZone, a_zone_change_under_a_running_daemon_keeps_its_agent) {
  const fs::path zone = root() / "zone";
  testsupport::write_time_zone(zone, 1h);
  auto daemon = start_daemon({testsupport::time_zone_env(zone)});
  ASSERT_TRUE(agent_serves());
  EXPECT_EQ(call("start"), started);
  const std::uint32_t pid = agent_pid();
  const std::string before = start_text(pid, ":" + zone.string());
  ASSERT_EQ(recorded_start("agent-a.json"), before);

  // The laptop travels: the daemon and the Agent now read another zone.
  testsupport::write_time_zone(zone, -(7h + 30min));
  ASSERT_NE(start_text(pid, ":" + zone.string()), before);
  EXPECT_EQ(call("start"), started);
  expect_status_shows(pid);
  EXPECT_EQ(agent_.starts("a").size(), 1u) << "one Agent throughout";

  EXPECT_EQ(call("quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid)) << "quit left the Agent running";
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.json"));
}

}  // namespace
