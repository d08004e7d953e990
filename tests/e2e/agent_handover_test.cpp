// The real daemon hands its Agent over from release X to release Y, both
// test Agent releases fetched from the loopback download server: side by
// side with relayed traffic flowing, exclusively, for an unbound Agent,
// through detach failures, and across a daemon killed in the middle.
#include <csignal>

#include <algorithm>
#include <thread>

#include "process/process_identity.hpp"
#include "support/release_daemon_fixture.hpp"
#include "support/time_zone.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace testsupport;

constexpr const char* x_commit = "0aaa111bbb2222";
constexpr const char* y_commit = "0ccc333ddd4444";

class AgentHandover : public ReleaseDaemonFixture {
 protected:
  json call(const std::string& method, std::chrono::seconds timeout = 30s) const {
    return json::parse(ask(json{{"id", 1}, {"method", method}, {"params", json::object()}}.dump(), timeout));
  }

  // X published and serving in slot "a", scripted by `script_a`; Agents
  // that start in slot "b" follow `script_b`.
  void serve_x(const json& script_a, const json& script_b = json::object()) {
    agent_.script("a", script_a);
    agent_.script("b", script_b);
    x_.publish(server_.www());
    launch();
    ASSERT_EQ(call("start", 240s), json({{"id", 1}, {"result", {{"started", true}}}}));
  }
  // Y published and an Agent check asked for.
  void publish_y() {
    const AgentRelease y(releases_ / "y", y_commit, "2030-02-02 03:04:05", y_options_);
    y.publish(server_.www());
    ASSERT_TRUE(call("agent.update").contains("result"));
  }

  [[nodiscard]] json status() const {
    const json reply = json::parse(ask(R"({"id":2,"method":"status"})", 30s));
    return reply.value("result", json::object());
  }
  [[nodiscard]] static std::string phase_of(const json& status) {
    return status.contains("agent_upgrade") ? status["agent_upgrade"].value("phase", "") : "";
  }
  // Polls the status until `done` holds for it (at most `deadline`); the
  // phases seen, each change once, are kept in `phases_`.
  bool watch_until(const std::function<bool(const json&)>& done, std::chrono::seconds deadline = 120s) {
    return wait_until(
        [&] {
          const json now = status();
          const std::string phase = phase_of(now);
          if (!phase.empty() && (phases_.empty() || phases_.back() != phase)) phases_.push_back(phase);
          return done(now);
        },
        deadline, 50ms);
  }
  // Y serves alone from slot "b" and no hand-over is under way.
  [[nodiscard]] bool handed_over(const json& status) const {
    if (phase_of(status) != "idle") return false;
    const json generations = status.value("generations", json::array());
    return generations.size() == 1 && generations[0].value("slot", "") == "b" &&
           read_file(root_ / "agent" / "current") == "b\n";
  }
  [[nodiscard]] std::vector<json> relayed(const std::string& file) const {
    return read_jsonl(agent_.dir() / file);
  }
  [[nodiscard]] std::size_t index_of(const std::string& slot, const std::string& method, const json& params) const {
    const auto calls = agent_.calls(slot);
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i]["method"] == method && calls[i]["params"] == params) return i;
    return SIZE_MAX;
  }
  [[nodiscard]] std::size_t count_of(const std::string& slot, const std::string& method) const {
    const auto methods = agent_.methods(slot);
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }
  [[nodiscard]] pid_t x_pid() const { return agent_.starts("a").front()["pid"].get<pid_t>(); }

  AgentRelease x_{releases_ / "x", x_commit, "2030-01-02 03:04:05"};
  AgentRelease::Options y_options_;
  std::vector<std::string> phases_;
};

TEST_F(AgentHandover, release_y_takes_over_from_x_session_by_session_with_no_relayed_frame_lost) {
  const json sessions = json::array({{{"id", "claude:s1"}, {"busy", 1}}, {{"id", "codex:s2"}, {"busy", 3}}});
  serve_x({{"handover", {{"sessions", sessions}, {"acknowledge_after", 4}}},
           {"relay_send", {{"count", 60}, {"interval_ms", 5}, {"direction", 0}}}},
          {{"relay_send", {{"count", 30}, {"interval_ms", 5}, {"direction", 1}}}});
  const pid_t old_pid = x_pid();
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); }))
      << status().dump() << "\nphases: " << json(phases_).dump();

  // The status is polled, so a phase that lasts less than one status call
  // on a loaded machine can pass unseen (the hand-over's unit tests see each
  // one on a manual clock); what is seen comes in the hand-over's order, and
  // the phases that last while sessions are busy are always seen.
  const std::vector<std::string> order{"idle", "preparing", "coexisting", "detaching", "finishing", "idle"};
  auto next = order.begin();
  for (const std::string& phase : phases_) next = std::find(next, order.end(), phase);
  EXPECT_NE(next, order.end()) << "phases out of order: " << json(phases_).dump();
  EXPECT_EQ(phases_.front(), "idle");
  EXPECT_EQ(phases_.back(), "idle");
  for (const char* lasting : {"coexisting", "detaching"})
    EXPECT_NE(std::find(phases_.begin(), phases_.end(), lasting), phases_.end()) << json(phases_).dump();
  EXPECT_TRUE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid)));
  // Every frame crossed the bridge, in order, both ways.
  const auto to_new = relayed("relay-received-b.jsonl");
  const auto to_old = relayed("relay-received-a.jsonl");
  ASSERT_EQ(to_new.size(), 60u);
  ASSERT_EQ(to_old.size(), 30u);
  for (std::size_t i = 0; i < to_new.size(); ++i) EXPECT_EQ(to_new[i]["route"], i + 1);
  for (std::size_t i = 0; i < to_old.size(); ++i) EXPECT_EQ(to_old[i]["route"], i + 1);
  // X's sessions were released one by one, then it detached.
  const auto s1 = index_of("a", "routing.release.apply", {{"session_id", "claude:s1"}});
  const auto s2 = index_of("a", "routing.release.apply", {{"session_id", "codex:s2"}});
  ASSERT_NE(s1, SIZE_MAX);
  ASSERT_NE(s2, SIZE_MAX);
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, index_of("a", "detach.begin", json::object()));
  EXPECT_EQ(count_of("b", "cloud.connect"), 1u + 1u) << "the hand-off and the final take-over";
}

TEST_F(AgentHandover, an_agent_that_cannot_coexist_hands_over_exclusively) {
  // Y runs only beside Agents built after X.
  y_options_.minimum_coexisting_version = "2030-01-15 00:00:00";
  serve_x(json::object());
  const pid_t old_pid = x_pid();
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  // X detaching alone can take a single coordinator tick, too short for a
  // status poll to be sure to see; X's record of the requests it got shows
  // it: asked whether it is idle, then its detach begun, idle asked again
  // once acknowledged, and finished, with no routing frozen, no session
  // released and no cloud connection handed over.
  std::vector<std::string> steps;
  for (const std::string& method : agent_.methods("a"))
    if (method.starts_with("upgrade.") || method.starts_with("routing.") || method.starts_with("detach.") ||
        method.starts_with("cloud."))
      if (method != "routing.state" && method != "detach.state") steps.push_back(method);
  EXPECT_EQ(steps, (std::vector<std::string>{"upgrade.idle", "detach.begin", "upgrade.idle", "detach.finish"}))
      << json(agent_.methods("a")).dump();
  EXPECT_EQ(count_of("b", "cloud.connect"), 1u) << "the take-over's own connect alone, nothing handed over";
  // Y started once, and no request it got found X still running.
  EXPECT_EQ(agent_.starts("b").size(), 1u);
  for (const json& call : agent_.calls("b"))
    EXPECT_EQ(std::ranges::count(call["alive_agents"], json(old_pid)), 0) << call.dump();
  // What the polls saw came in the hand-over's order.
  const std::vector<std::string> order{"idle", "preparing", "coexisting", "detaching", "finishing", "idle"};
  auto next = order.begin();
  for (const std::string& phase : phases_) next = std::find(next, order.end(), phase);
  EXPECT_NE(next, order.end()) << "phases out of order: " << json(phases_).dump();
}

TEST_F(AgentHandover, an_unbound_agent_is_stopped_and_replaced) {
  serve_x({{"handover", {{"pristine_unbound", true}}}});
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  EXPECT_EQ(count_of("a", "upgrade.unbound.stop"), 1u);
  EXPECT_EQ(count_of("a", "detach.begin"), 0u);
}

TEST_F(AgentHandover, failed_detach_hand_offs_show_their_backoff_in_the_status) {
  const json busy = {{"error", {{"code", -1}, {"message", "busy"}}}};
  serve_x({{"methods", {{"detach.begin", {busy, busy, {{"default", true}}}}}}});
  publish_y();
  // From the first refusal until the begin that is accepted, through both
  // back-offs, every status poll shows the refusal.
  const std::string refused = "promote_failed: detach_begin: busy (code -1)";
  ASSERT_TRUE(watch_until([&](const json& s) { return s.value("error", json()) == refused; })) << status().dump();
  json seen;
  std::vector<json> shown;
  for (;;) {
    const json now = status();
    // Read after the poll: the accepted begin cannot have cleared what it
    // showed.
    if (count_of("a", "detach.begin") >= 3) break;
    shown.push_back(now.value("error", json()));
    if (seen.is_null() && now.contains("agent_upgrade") && now["agent_upgrade"].value("detach_retry_count", 0) == 2)
      seen = now["agent_upgrade"];
    ASSERT_LT(shown.size(), 1200u) << "the third begin within 120 s";
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(shown.size(), 10u) << "polled through both back-offs";
  EXPECT_EQ(std::ranges::count(shown, json(refused)), std::ssize(shown)) << json(shown).dump();
  // Logged and told to X once, its summary the hand-off's last error.
  const std::string summary = "old Agent failed to begin detach";
  std::size_t told = 0;
  for (const auto& c : agent_.calls("a"))
    if (c["method"] == "upgrade.failure" && c["params"].value("summary", "") == summary) ++told;
  EXPECT_EQ(told, 1u);
  const std::string log = read_file(root_ / "logs" / "service.log");
  const std::string line = "Agent auto-upgrade failed: " + summary;
  std::size_t logged = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + line.size())) ++logged;
  EXPECT_EQ(logged, 1u) << log;
  ASSERT_FALSE(seen.is_null());
  EXPECT_EQ(seen["last_detach_error"], summary);
  EXPECT_EQ(seen["blocking_reason"], "detach_retry_backoff");
  ASSERT_TRUE(seen["next_retry_seconds"].is_number());
  EXPECT_LE(seen["next_retry_seconds"].get<int>(), 4);
  EXPECT_GE(seen["next_retry_seconds"].get<int>(), 3) << "the second failure waits 4 s";
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  // The ledger's times: each retry waited out its back-off.
  std::vector<std::int64_t> begins;
  for (const auto& c : agent_.calls("a"))
    if (c["method"] == "detach.begin") begins.push_back(c["at_ns"].get<std::int64_t>());
  ASSERT_EQ(begins.size(), 3u);
  EXPECT_GE(begins[1] - begins[0], 2'000'000'000);
  EXPECT_GE(begins[2] - begins[1], 4'000'000'000);
}

TEST_F(AgentHandover, a_daemon_killed_mid_coexistence_rebuilds_it_on_restart_and_finishes) {
  serve_x({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 3}}})}}}});
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return phase_of(s) == "coexisting"; })) << status().dump();
  daemon_->kill(SIGKILL);
  (void)daemon_->wait();
  daemon_.reset();
  fs::remove(socket());
  launch();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  EXPECT_EQ(agent_.starts("a").size(), 1u) << "X was never restarted";
  EXPECT_EQ(agent_.starts("b").size(), 1u) << "nor Y";
  EXPECT_NE(index_of("a", "routing.forward.pause", {{"paused", true}}), SIZE_MAX) << "the rebuilt hand-over";
}

TEST_F(AgentHandover, a_hand_over_under_way_completes_after_the_time_zone_changed) {
  // The daemon and both Agents read their zone from one file; every start
  // time recorded before the change reads as another text after it.
  const fs::path zone = root_ / "zone";
  write_time_zone(zone, 2h);
  ScopedEnv tz("TZ", ":" + zone.string());
  serve_x({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 3}}})}}}});
  const pid_t old_pid = x_pid();
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return phase_of(s) == "coexisting"; })) << status().dump();
  write_time_zone(zone, -(9h + 30min));
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  EXPECT_TRUE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid)));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  ASSERT_EQ(agent_.starts("b").size(), 1u) << "Y started once and kept";
  const auto new_pid = agent_.starts("b").front()["pid"].get<std::uint32_t>();
  EXPECT_EQ(call("start"), json({{"id", 1}, {"result", {{"started", true}}}}));
  EXPECT_EQ(call("quit"), json({{"id", 1}, {"result", {{"stop_error", nullptr}, {"stopped", true}}}}));
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  daemon_.reset();
  EXPECT_TRUE(process_identity::exited_process(new_pid)) << "quit left Y running";
}

TEST_F(AgentHandover, a_hand_over_finishes_after_the_old_generations_record_was_emptied) {
  serve_x({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 3}}})}}}});
  const pid_t old_pid = x_pid();
  // X's own record left empty while X runs: the daemon knows X from its
  // launch record until X has gone.
  const fs::path record = root_ / "run" / "agent-a.json";
  write_file(record, "");
  ::chmod(record.c_str(), 0600);
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  EXPECT_TRUE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid)));
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(root_ / "run" / "agent-a.launch.json"));
  EXPECT_NE(service_log_line(root_.path(), "removed stale Agent process record " + record.string()), "");
  // The take-over ran once: Y's one self-check beside X, then one each for
  // becoming the only Agent.
  EXPECT_EQ(count_of("b", "self.check"), 2u);
  EXPECT_EQ(count_of("b", "relay.retire"), 1u);
  EXPECT_EQ(count_of("b", "recover.previous"), 1u);
  EXPECT_EQ(agent_.starts("b").size(), 1u);
}

TEST_F(AgentHandover, a_service_detach_mid_coexistence_leaves_both_generations_to_the_next_daemon) {
  serve_x({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 3}}})}}}});
  publish_y();
  ASSERT_TRUE(watch_until([&](const json& s) { return phase_of(s) == "coexisting"; })) << status().dump();
  const json reply = call("service.detach", 240s);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  const json agents = reply["result"]["agents"];
  ASSERT_EQ(agents.size(), 2u) << "both generations, old slot first";
  EXPECT_EQ(agents[0]["pid"], x_pid());
  EXPECT_EQ(agents[1]["pid"], agent_.starts("b").front()["pid"]);
  ASSERT_TRUE(daemon_->wait_for(15s).has_value());
  daemon_.reset();
  for (const auto& agent : agents)
    EXPECT_FALSE(process_identity::exited_process(agent["pid"].get<std::uint32_t>())) << "left running";
  launch();
  ASSERT_TRUE(watch_until([&](const json& s) { return handed_over(s); })) << status().dump();
  EXPECT_EQ(agent_.starts("b").size(), 1u);
}

TEST_F(AgentHandover, a_broken_channel_is_reconnected_by_the_next_probe) {
  // X drops its control connection after one answer and lives on.
  serve_x({{"methods",
            {{"device.auth.status", {{{"result", {{"first", true}}}, {"close", true}}, {{"result", {{"again", true}}}}}}}}});
  EXPECT_EQ(call("device.auth.status")["result"], json({{"first", true}}));
  ASSERT_TRUE(wait_until([&] { return call("device.auth.status").value("result", json()) == json({{"again", true}}); },
                         30s, 100ms));
  EXPECT_EQ(agent_.starts("a").size(), 1u) << "reconnected, not restarted";
}

}  // namespace
