// The daemon starting, re-adopting, replacing, stopping and handing over
// real test Agents, driven over hostd.sock.
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>

#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/line_client.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using process_identity::ProcessIdentity;
using testsupport::LineClient;

class AgentLifecycle : public testsupport::DaemonFixture {
 protected:
  ~AgentLifecycle() override {
    // No Agent outlives the test, whichever daemon started it.
    for (const std::string slot : {"a", "b"})
      for (const auto& start : agent_.starts(slot)) {
        const auto pid = start["pid"].get<pid_t>();
        if (!testsupport::gone(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
      }
  }
  [[nodiscard]] const fs::path& root() const { return root_.path(); }
  // Starts one more daemon, owned by the test, over a socket left behind by
  // an earlier one.
  std::unique_ptr<testsupport::Child> start_daemon(const std::vector<std::string>& extra_env = {}) {
    fs::remove(socket());
    auto daemon = spawn_daemon(extra_env);
    EXPECT_TRUE(daemon_listens());
    return daemon;
  }
  // Waits until the slot's Agents received `count` requests in all.
  bool wait_calls(const std::string& slot, std::size_t count, std::chrono::milliseconds deadline = 20s) const {
    return testsupport::wait_until([&] { return agent_.calls(slot).size() >= count; }, deadline);
  }
  // Sends one request on a new connection and returns the reply object.
  static Value call(const fs::path& socket, const std::string& method) {
    LineClient client(socket);
    EXPECT_TRUE(client.send(Value{{"id", 1}, {"method", method}}.dump() + "\n"));
    auto line = client.read_line();
    EXPECT_TRUE(line.has_value()) << method;
    return line ? Value::parse(*line) : Value();
  }
  [[nodiscard]] std::uint32_t pid_of(const std::string& slot, std::size_t start) const {
    return agent_.starts(slot).at(start)["pid"].get<std::uint32_t>();
  }
  // Scripts the slot's next Agent with `standby_script` and kills the serving
  // one, so that the next "start" promotes a replacement standby.
  void kill_serving_agent(const Value& standby_script) {
    agent_.script("a", standby_script);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid_of("a", 0)), SIGKILL), 0);
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::gone(pid_of("a", 0)); }, 5s));
  }
  [[nodiscard]] std::vector<std::string> methods_of(const std::string& slot, std::uint32_t pid) const {
    std::vector<std::string> names;
    for (const auto& c : agent_.calls(slot))
      if (c["pid"] == pid) names.push_back(c["method"].get<std::string>());
    return names;
  }
};

const Value quit_ok = {{"id", 1}, {"result", {{"stop_error", nullptr}, {"stopped", true}}}};

TEST_F(AgentLifecycle, start_up_spawns_the_agent_once_and_quit_stops_it) {
  // The Agent sees only what start-up, "start" and "quit" send: the upgrade
  // coordinator, which would also tell it the routing and update state, is
  // held.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto daemon = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  const std::uint32_t pid = pid_of("a", 0);
  EXPECT_EQ(agent_.methods("a"), std::vector<std::string>{"initialize"});
  EXPECT_EQ(agent_.calls("a")[0]["params"],
            Value({{"host_name", "Kestrune Service"}, {"host_version", "2.3.4"}, {"protocol_version", 2}}));

  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(agent_.methods("a"), std::vector<std::string>{"initialize"});

  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid));
  EXPECT_EQ(agent_.methods("a"), (std::vector<std::string>{"initialize", "service.stop"}));
  EXPECT_EQ(agent_.calls("a").back()["params"], Value({{"mode", "force"}}));
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.json"));
  EXPECT_FALSE(fs::exists(root() / "run" / "agent-a.launch.json"));
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(AgentLifecycle, a_restarted_daemon_readopts_the_running_agent) {
  // Both daemons' upgrade coordinators are held, so that the Agent sees only
  // what start-up and "start" send: a tick of the first daemon before its
  // kill would also tell it the routing and update state.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto first = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  first->kill(SIGKILL);
  first->wait();
  const std::uint32_t pid = pid_of("a", 0);
  ASSERT_FALSE(testsupport::gone(pid));

  auto second = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 2));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(agent_.methods("a"), (std::vector<std::string>{"initialize", "initialize"}));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(second->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid));
}

TEST_F(AgentLifecycle, a_dead_agent_is_replaced_by_a_standby_told_of_its_predecessor) {
  auto daemon = start_daemon();
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  auto dead = process_identity::AgentProcessRecord::read(root() / "run" / "agent-a.json", root());
  ASSERT_TRUE(dead && dead->has_value());
  const ProcessIdentity previous = (*dead)->identity;
  ASSERT_EQ(::kill(static_cast<pid_t>(previous.pid), SIGKILL), 0);
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::gone(previous.pid); }, 5s));
  auto digest = previous.generation();
  ASSERT_TRUE(digest.has_value());

  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  ASSERT_EQ(agent_.starts("a").size(), 2u);
  EXPECT_EQ(agent_.starts("a")[1]["argv"].back(), "--standby");
  const std::uint32_t standby = pid_of("a", 1);
  // The start's own calls; the coordinator's next tick may already have
  // asked the new Agent for more.
  const std::vector<std::string> start_calls{"initialize",    "self.check",           "recover.previous",
                                             "relay.retire",  "cloud.connect",        "cloud.connect.commit",
                                             "role.set",      "provider.upgrades.pause"};
  const auto methods = methods_of("a", standby);
  ASSERT_GE(methods.size(), start_calls.size());
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + std::ssize(start_calls)), start_calls);
  for (const auto& c : agent_.calls("a")) {
    if (c["method"] == "recover.previous") {
      EXPECT_EQ(c["params"], Value({{"generation", *digest}}));
    } else if (c["method"] == "role.set") {
      EXPECT_EQ(c["params"], Value({{"role", "current"}}));
    } else if (c["method"] == "provider.upgrades.pause") {
      EXPECT_EQ(c["params"], Value({{"paused", false}}));
    }
  }
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(standby));
}

TEST_F(AgentLifecycle, a_failed_promotion_stops_the_standby_and_start_reports_why) {
  // Only "start" replaces the dead Agent: the upgrade coordinator is held.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto daemon = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  kill_serving_agent({{"methods", {{"relay.retire", {{"error", {{"code", 1009}, {"message", "relay busy"}}}}}}}});

  EXPECT_EQ(call(socket(), "start"), Value({{"error", "relay busy (code 1009)"}, {"id", 1}}));
  ASSERT_EQ(agent_.starts("a").size(), 2u);
  const std::uint32_t standby = pid_of("a", 1);
  const auto methods = methods_of("a", standby);
  ASSERT_FALSE(methods.empty());
  EXPECT_EQ(methods.back(), "service.stop");
  EXPECT_EQ(agent_.calls("a").back()["params"], Value({{"mode", "cleanup"}}));
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::gone(standby); }, 5s));
  EXPECT_TRUE(call(socket(), "ping").contains("result"));  // still serving
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, a_failed_promotion_keeps_the_note_of_a_standby_that_did_not_confirm_its_stop) {
  // Only "start" replaces the dead Agent: the upgrade coordinator is held.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto daemon = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  // The standby answers "service.stop" only after its 5 s time-out, then ends.
  kill_serving_agent({{"methods",
                       {{"relay.retire", {{"error", {{"code", 1009}, {"message", "relay busy"}}}}},
                        {"service.stop", {{"delay_ms", 5200}, {"result", Value::object()}, {"exit", 0}}}}}});
  EXPECT_EQ(call(socket(), "start"),
            Value({{"error", "relay busy (code 1009); failed to clean up unpromoted Agent: Agent did not confirm stop "
                             "in time; converged by owned process identity"},
                   {"id", 1}}));
  ASSERT_EQ(agent_.starts("a").size(), 2u);
  EXPECT_TRUE(testsupport::gone(pid_of("a", 1)));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, a_force_stop_the_agent_refuses_as_invalid_params_reports_no_stop_error) {
  agent_.script("a", {{"methods", {{"service.stop", {{"error", {{"code", -32602}, {"message", "Invalid params"}}}}}}}});
  // The upgrade coordinator is held: its pushes would race the last call.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto daemon = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  // Once "start" is answered the start-up is done and "quit" stops the
  // generation itself, over its channel.
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(agent_.methods("a").back(), "service.stop");
  EXPECT_TRUE(testsupport::gone(pid_of("a", 0)));
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, a_restarted_daemon_serves_a_lone_standby_in_slot_b_without_starting_slot_a) {
  fs::create_directories(root() / "agent" / "b");
  fs::create_symlink(testsupport::test_agent_program(), root() / "agent" / "b" / "kestrune-agent");
  // What a daemon killed during a hand-over leaves: one standby generation
  // in slot b, and no routing record.
  testsupport::Child standby({(root() / "agent" / "b" / "kestrune-agent").string(), "--config",
                              (root() / "agent.toml").string(), "--managed-socket-slot", "b", "--standby"});
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "run" / "agent-b.json"); }, 10s));

  auto daemon = start_daemon();
  // The recovery under the host lock has begun; "start" waits for it.
  ASSERT_TRUE(wait_calls("b", 1));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid_of("b", 0)));
  EXPECT_TRUE(agent_.starts("a").empty());
}

TEST_F(AgentLifecycle, a_detach_reply_that_cannot_be_written_is_rolled_back) {
  auto daemon = start_daemon();
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  {
    LineClient client(socket());
    // This end reads nothing any more, so the daemon's reply fails to send.
    ASSERT_EQ(::shutdown(client.fd().get(), SHUT_RD), 0);
    ASSERT_TRUE(client.send(R"({"id":1,"method":"service.detach"})" "\n"));
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          return testsupport::service_log_text(root()).find(
                     "failed to write Service detach response; resumed running: ") != std::string::npos;
        },
        20s));
  }
  // Serving again: not reloading, the exit state back to serving ("start"
  // refuses otherwise), the Agent still there.
  EXPECT_TRUE(call(socket(), "ping").contains("result"));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_FALSE(testsupport::gone(pid_of("a", 0)));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid_of("a", 0)));
}

TEST_F(AgentLifecycle, quit_while_a_long_call_holds_the_host_lock_kills_from_the_records) {
  // The Agent reports itself a standby, so the start-up promotes it, and its
  // "cloud.connect" (no cancel flag) keeps the host lock for 20 s.
  agent_.script("a", {{"initialize", {{"role", "standby"}}},
                      {"methods", {{"cloud.connect", {{"delay_ms", 20000}, {"result", {}}}}}}});
  auto daemon = start_daemon();
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto m = agent_.methods("a");
        return !m.empty() && m.back() == "cloud.connect";
      },
      20s));
  const std::uint32_t pid = pid_of("a", 0);
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_TRUE(testsupport::gone(pid));
  // Killed from its records while the lock was busy: never asked to stop.
  const auto methods = agent_.methods("a");
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "service.stop"), 0);
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, detach_leaves_the_agent_running_and_a_new_daemon_readopts_it) {
  auto first = start_daemon();
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  auto record = process_identity::AgentProcessRecord::read(root() / "run" / "agent-a.json", root());
  ASSERT_TRUE(record && record->has_value());
  const Value identity = *(*record)->identity.to_json_value();

  EXPECT_EQ(call(socket(), "service.detach"), Value({{"id", 1}, {"result", {{"agents", Value::array({identity})}}}}));
  EXPECT_EQ(first->wait_for(10s), 0);
  EXPECT_FALSE(fs::exists(socket()));
  const std::uint32_t pid = pid_of("a", 0);
  EXPECT_FALSE(testsupport::gone(pid));
  EXPECT_TRUE(fs::exists(root() / "run" / "agent-a.json"));

  auto second = start_daemon();
  ASSERT_TRUE(wait_calls("a", 2));
  EXPECT_EQ(call(socket(), "service.resume"), Value({{"id", 1}, {"result", {{"resumed", true}}}}));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(second->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid));
}

TEST_F(AgentLifecycle, detach_without_agents_lists_none_and_the_daemon_exits) {
  auto daemon = spawn_daemon({"KESTRUNE_DESKTOP_AGENT_BINARY"});
  ASSERT_TRUE(daemon_listens());
  EXPECT_EQ(call(socket(), "service.detach"), Value({{"id", 1}, {"result", {{"agents", Value::array()}}}}));
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, forced_stop_of_two_agents_that_ignore_the_request_runs_both_at_once) {
  fs::create_directories(root() / "agent" / "b");
  fs::create_symlink(testsupport::test_agent_program(), root() / "agent" / "b" / "kestrune-agent");
  const Value stays = {{"methods", {{"service.stop", {{"result", {}}}}}}};
  agent_.script("a", stays);
  Value standby = stays;
  standby["initialize"] = {{"role", "standby"}};
  agent_.script("b", standby);
  std::vector<std::unique_ptr<testsupport::Child>> agents;
  for (const std::string slot : {"a", "b"}) {
    const fs::path program =
        slot == "a" ? testsupport::test_agent_program() : root() / "agent" / slot / "kestrune-agent";
    agents.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
        program.string(), "--config", (root() / "agent.toml").string(), "--managed-socket-slot", slot}));
  }
  for (const std::string slot : {"a", "b"})
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return fs::exists(root() / "run" / ("agent-" + slot + ".json")); }, 10s));

  // The upgrade coordinator is held: it would settle the two generations
  // itself.
  testsupport::Child helper({"/bin/sleep", "600"});
  auto daemon = start_daemon({owned_by(helper)});
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(wait_calls("b", 1));
  // The start-up's own Agent start writes the owner record last; "start"
  // waits behind it for the installation lock. Once "start" is answered the
  // host lock is free, so "quit" stops the adopted generations itself
  // rather than from the records.
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  const std::uint32_t a = pid_of("a", 0);
  const std::uint32_t b = pid_of("b", 0);
  EXPECT_TRUE(testsupport::gone(a));
  EXPECT_TRUE(testsupport::gone(b));
  // Each Agent got its stop request while the other was still alive: the
  // second slot did not wait for the first one's grace and kill.
  const Value stop_a = agent_.calls("a").back();
  const Value stop_b = agent_.calls("b").back();
  EXPECT_EQ(stop_a["method"], "service.stop");
  EXPECT_EQ(stop_b["method"], "service.stop");
  EXPECT_EQ(stop_a["alive_agents"], Value::array({b}));
  EXPECT_EQ(stop_b["alive_agents"], Value::array({a}));
  EXPECT_EQ(daemon->wait_for(10s), 0);
}

TEST_F(AgentLifecycle, a_record_naming_another_executable_is_never_signalled) {
  testsupport::Child other({"/bin/sleep", "60"});
  auto identity = ProcessIdentity::observe(static_cast<std::uint32_t>(other.pid()));
  ASSERT_TRUE(identity.has_value());
  fs::create_directories(root() / "run");
  testsupport::write_file(root() / "run" / "agent-a.json", *identity->to_json_text());
  ::chmod((root() / "run" / "agent-a.json").c_str(), 0600);

  auto daemon = start_daemon();
  EXPECT_EQ(call(socket(), "start"), Value({{"error", "Agent executable path mismatch"}, {"id", 1}}));
  const Value quit = call(socket(), "quit");
  // A quit that met the start-up still holding the host lock reports the
  // substitute's stop as well; both name the mismatch.
  ASSERT_TRUE(quit["result"]["stop_error"].is_string()) << quit;
  EXPECT_TRUE(quit["result"]["stop_error"].get<std::string>().starts_with("Agent executable path mismatch")) << quit;
  EXPECT_EQ(daemon->wait_for(10s), 1);  // the final stop fails the same way
  EXPECT_FALSE(testsupport::gone(static_cast<std::uint32_t>(other.pid())));
  EXPECT_TRUE(fs::exists(root() / "run" / "agent-a.json"));
  EXPECT_TRUE(agent_.starts("a").empty());
}

TEST_F(AgentLifecycle, an_agent_record_left_empty_by_a_full_disk_blocks_neither_start_nor_quit) {
  // A private copy of the Agent: no other test's Agent runs this executable.
  const fs::path agent = root() / "private-agent" / "kestrune-agent";
  fs::create_directories(agent.parent_path());
  fs::copy_file(testsupport::test_agent_program(), agent);
  const fs::path record = root() / "run" / "agent-a.json";
  {
    // The Agent on a disk that takes no more bytes writes no record at all.
    testsupport::Child full({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" --config \"$1\" --managed-socket-slot a",
                             agent.string(), (root() / "agent.toml").string()});
    const fs::path control = root() / "run" / "agent-a.control.sock";
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(control); }, 10s));
    // It answers only once its record step is behind it.
    LineClient client(control);
    ASSERT_TRUE(client.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})" "\n"));
    ASSERT_TRUE(client.read_line().has_value());
    EXPECT_FALSE(fs::exists(record)) << "record: [" << testsupport::read_file(record) << "]";
  }
  fs::remove_all(root() / "run");
  fs::remove_all(root() / "test-agent");

  // The empty record an Agent that did not check its write leaves behind.
  fs::create_directories(root() / "run");
  testsupport::write_file(record, "");
  ::chmod(record.c_str(), 0600);
  auto daemon = start_daemon({"KESTRUNE_DESKTOP_AGENT_BINARY=" + agent.string()});
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  ASSERT_EQ(agent_.starts("a").size(), 1u);
  const std::uint32_t pid = pid_of("a", 0);
  const std::string log = testsupport::service_log_text(root());
  EXPECT_NE(log.find("removed stale Agent process record " + record.string()), std::string::npos) << log;

  // The same left by a later Agent: "quit" still stops everything.
  testsupport::write_file(record, "");
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid));
  EXPECT_FALSE(fs::exists(record));
}

TEST_F(AgentLifecycle, an_agent_record_emptied_beside_the_live_agent_is_answered_in_the_daemons_words) {
  auto daemon = start_daemon();
  ASSERT_TRUE(wait_calls("a", 1));
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root() / "agent" / "current"); }, 10s));
  EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
  const std::uint32_t pid = pid_of("a", 0);
  const fs::path record = root() / "run" / "agent-a.json";
  const fs::path launch = root() / "run" / "agent-a.launch.json";
  ASSERT_TRUE(fs::exists(launch));
  testsupport::write_file(record, "");
  ::chmod(record.c_str(), 0600);
  // Read from the log files themselves: `service.log` links to the
  // current one.
  auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(root() / "logs")) {
      if (entry.is_symlink()) continue;
      std::istringstream log(testsupport::read_file(entry.path()));
      for (std::string line; std::getline(log, line);)
        if (line.find("ignoring Agent process record " + record.string()) != std::string::npos) found.push_back(line);
    }
    return found;
  };
  // With the launch record, then without it: every "start" answers, and
  // the record stays for the Agent that may be rewriting it.
  for (const bool with_launch_record : {true, false}) {
    SCOPED_TRACE(with_launch_record ? "launch record intact" : "launch record gone");
    if (!with_launch_record) fs::remove(launch);
    for (int request = 0; request < 3; ++request)
      EXPECT_EQ(call(socket(), "start"), Value({{"id", 1}, {"result", {{"started", true}}}}));
    EXPECT_TRUE(fs::exists(record));
  }
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(call(socket(), "quit"), quit_ok);
  EXPECT_EQ(daemon->wait_for(10s), 0);
  EXPECT_TRUE(testsupport::gone(pid));
  const auto warned = warnings();
  EXPECT_EQ(warned.size(), 1u) << "once for the record, however often it was read:\n"
                               << testing::PrintToString(warned);
}

}  // namespace
