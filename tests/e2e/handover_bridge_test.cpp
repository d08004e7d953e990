// The real daemon hands its Agent over to a new release whose relay socket
// listens but takes no connection, or takes each one and drops it at once or
// half a second later: nothing of the old generation moves while the relay
// bridge is down or has not stayed up for a second, the failed connects show
// and are spaced by their back-off, each is recorded once as a fault while
// the ticks that wait between them ask the Agents nothing, and once the new
// Agent keeps the connection the hand-over completes with every frame sent
// through the bridge arriving.
#include <algorithm>
#include <chrono>
#include <thread>

#include "process/process_identity.hpp"
#include "support/release_daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace testsupport;

constexpr const char* bridge_old_commit = "0aaa555bbb6666";
constexpr const char* bridge_new_commit = "0ccc777ddd8888";
// A connect to the new Agent's relay socket that timed out, as the
// hand-over reports it.
constexpr const char* bridge_timed_out =
    "promote_timeout: failed to connect to new relay socket: Connection timed out (os error 110)";
// A bridge whose new Agent took the connection and closed it at once.
constexpr const char* bridge_dropped =
    "promote_failed: relay bridge failed right after it came up: failed to fill whole buffer";

class HandoverBridge : public ReleaseDaemonFixture {
 protected:
  json call(const std::string& method, std::chrono::seconds timeout = 30s) const {
    return json::parse(ask(json{{"id", 1}, {"method", method}, {"params", json::object()}}.dump(), timeout));
  }
  // The old release serving in slot "a", scripted by `script_a`; Agents
  // that start in slot "b" follow `script_b`.
  void serve_old(const json& script_a, const json& script_b) {
    agent_.script("a", script_a);
    agent_.script("b", script_b);
    old_.publish(server_.www());
    launch();
    ASSERT_EQ(call("start", 240s), json({{"id", 1}, {"result", {{"started", true}}}}));
  }
  void publish_new() {
    const AgentRelease release(releases_ / "new", bridge_new_commit, "2030-02-02 03:04:05");
    release.publish(server_.www());
    ASSERT_TRUE(call("agent.update").contains("result"));
  }
  [[nodiscard]] json status() const {
    const json reply = json::parse(ask(R"({"id":2,"method":"status"})", 30s));
    return reply.value("result", json::object());
  }
  [[nodiscard]] static std::string phase_of(const json& status) {
    return status.contains("agent_upgrade") ? status["agent_upgrade"].value("phase", "") : "";
  }
  [[nodiscard]] bool handed_over(const json& status) const {
    if (phase_of(status) != "idle") return false;
    const json generations = status.value("generations", json::array());
    return generations.size() == 1 && generations[0].value("slot", "") == "b" &&
           read_file(root_ / "agent" / "current") == "b\n";
  }
  [[nodiscard]] std::vector<json> agent_file(const std::string& name) const { return read_jsonl(agent_.dir() / name); }
  // When each relay connection of the slot's Agents was taken.
  [[nodiscard]] std::vector<std::int64_t> relay_taken_at(const std::string& slot) const {
    std::vector<std::int64_t> at;
    for (const json& entry : agent_file("relay-accepted-" + slot + ".jsonl")) at.push_back(entry["at_ns"].get<std::int64_t>());
    return at;
  }
  // The calls of `method` the slot's Agents received.
  [[nodiscard]] std::vector<json> calls_of(const std::string& slot, const std::string& method) const {
    std::vector<json> out;
    for (const json& call : agent_.calls(slot))
      if (call["method"] == method) out.push_back(call);
    return out;
  }
  // How often the service log (the latest one, which `logs/service.log`
  // names) holds `text`.
  [[nodiscard]] std::size_t log_count(const std::string& text) const {
    const std::string log = read_file(root_ / "logs" / "service.log");
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
    return n;
  }
  [[nodiscard]] pid_t old_pid() const { return agent_.starts("a").front()["pid"].get<pid_t>(); }
  // Coexisting, with the bridge up for more than a second: the old Agent's
  // session was polled twice, a release back-off apart.
  void wait_bridge_stayed_up() const {
    ASSERT_TRUE(wait_until([&] { return calls_of("a", "sessions.occupancy.probe").size() >= 2; }, 120s, 50ms))
        << status().dump();
  }
  // Writes `file` (holding `content`), which starts an outage of the new
  // Agent's relay, and waits until the old Agent has taken three more relay
  // connections, the hand-over coexisting and showing `error` then. When
  // each of the three was taken.
  [[nodiscard]] std::vector<std::int64_t> outage_connects(const fs::path& file, const std::string& error,
                                                          const std::string& content = "") const {
    const std::size_t before = relay_taken_at("a").size();
    write_file(file, content);
    EXPECT_TRUE(wait_until([&] { return relay_taken_at("a").size() >= before + 3; }, 90s, 50ms)) << status().dump();
    const json shown = status();
    EXPECT_EQ(shown.value("error", json()), error) << shown.dump();
    EXPECT_EQ(phase_of(shown), "coexisting");
    auto taken = relay_taken_at("a");
    taken.erase(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(before));
    taken.resize(3);
    return taken;
  }
  // How often the error was logged, and reported to the old Agent.
  [[nodiscard]] std::pair<std::size_t, std::size_t> error_told(const std::string& error) const {
    std::size_t reported = 0;
    for (const json& failure : calls_of("a", "upgrade.failure"))
      if (failure["params"].value("summary", "") == error) ++reported;
    return {log_count("Agent auto-upgrade failed: " + error), reported};
  }
  // The "status.get" calls the slot's Agents received from `from` to `to`
  // (the test Agents' monotonic clock).
  [[nodiscard]] std::size_t status_probes_between(const std::string& slot, std::int64_t from, std::int64_t to) const {
    const auto probes = calls_of(slot, "status.get");
    return static_cast<std::size_t>(std::ranges::count_if(probes, [&](const json& call) {
      const auto at = call["at_ns"].get<std::int64_t>();
      return at >= from && at <= to;
    }));
  }
  // How often the daemon's recent faults hold `code`.
  [[nodiscard]] std::size_t faults_of(const std::string& code) const {
    const json preview = call("diagnostics.preview").value("result", json::object());
    const json body = json::parse(preview.value("body", std::string("{}")));
    std::size_t n = 0;
    for (const json& entry : body.value("recent_errors", json::array()))
      if (entry.value("error_code", "") == code) n += entry.value("count", std::size_t{1});
    return n;
  }
  static std::int64_t monotonic_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Both generations report their cloud link up, as on a device online: a
  // fault reported meanwhile counts no restart attempt.
  static json connected(json script) {
    script["methods"]["status.get"] = {{"result", {{"agent", {{"cloud", {{"state", "connected"}}}}}}}};
    return script;
  }

  AgentRelease old_{releases_ / "old", bridge_old_commit, "2030-01-02 03:04:05"};
  const fs::path refuse_ = root_ / "refuse-relay";
};

TEST_F(HandoverBridge, a_new_generation_whose_relay_stops_taking_connections_takes_nothing_over_until_its_bridge_is_up) {
  const fs::path send_old = root_ / "send-old";
  const fs::path send_new = root_ / "send-new";
  // The old Agent holds a session that stays busy for a few polls.
  serve_old(connected({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 4}}})}}},
                       {"relay_send",
                        {{"count", 60}, {"interval_ms", 5}, {"direction", 0}, {"await_file", send_old.string()}}}}),
            connected({{"relay_refuse_file", refuse_.string()},
                       {"relay_send",
                        {{"count", 30}, {"interval_ms", 5}, {"direction", 1}, {"await_file", send_new.string()}}}}));
  publish_new();
  ASSERT_TRUE(wait_until([&] { return phase_of(status()) == "coexisting"; }, 120s, 50ms)) << status().dump();
  wait_bridge_stayed_up();

  // The new Agent ends its relay connection and takes no other. The bridge
  // is connected again at once, then after 3 s (its connect's bound) and
  // 2 s, then after 3 s and 4 s: the old Agent takes each.
  const std::size_t commits_before = calls_of("b", "coexist.commit").size();
  const std::size_t taken_before = relay_taken_at("a").size();
  const std::int64_t outage_from = monotonic_now_ns();
  const auto taken = outage_connects(refuse_, bridge_timed_out);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_GE(taken[1] - taken[0], 4'800'000'000) << "3 s connect, 2 s back-off";
  EXPECT_GE(taken[2] - taken[1], 6'800'000'000) << "3 s connect, 4 s back-off";
  // No client asked for the status meanwhile. The ticks that waited out a
  // back-off (some forty of them) asked the Agents nothing; whether an Agent
  // is connected, which a failed connect's fault needs, was probed once and
  // then known, since no Agent changed.
  EXPECT_LE(status_probes_between("a", outage_from, taken[2]), 1u);
  EXPECT_LE(status_probes_between("b", outage_from, taken[2]), 1u);
  // Nothing of the old generation moved meanwhile; it serves on.
  EXPECT_TRUE(calls_of("a", "routing.release.apply").empty());
  EXPECT_TRUE(calls_of("a", "detach.begin").empty());
  EXPECT_EQ(calls_of("b", "coexist.commit").size(), commits_before);
  EXPECT_FALSE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid())));

  // The new Agent takes connections again: once the bridge is up (the old
  // Agent forwards again), both send their frames through it.
  const std::size_t forwards_before = calls_of("a", "routing.forward.pause").size();
  fs::remove(refuse_);
  ASSERT_TRUE(wait_until([&] { return calls_of("a", "routing.forward.pause").size() > forwards_before; }, 60s, 50ms))
      << status().dump();
  const std::int64_t up_at = calls_of("a", "routing.forward.pause").back()["at_ns"].get<std::int64_t>();
  EXPECT_EQ(calls_of("a", "routing.forward.pause").back()["params"], json({{"paused", false}}));
  write_file(send_old, "");
  write_file(send_new, "");
  ASSERT_TRUE(wait_until([&] { return handed_over(status()); }, 180s, 100ms)) << status().dump();

  // Every frame sent through the bridge once it was up arrived, in order.
  const auto to_new = agent_file("relay-received-b.jsonl");
  const auto to_old = agent_file("relay-received-a.jsonl");
  EXPECT_EQ(agent_file("relay-sent-a.jsonl").size(), 60u);
  EXPECT_EQ(agent_file("relay-sent-b.jsonl").size(), 30u);
  ASSERT_EQ(to_new.size(), 60u);
  ASSERT_EQ(to_old.size(), 30u);
  for (std::size_t i = 0; i < to_new.size(); ++i) EXPECT_EQ(to_new[i]["route"], i + 1);
  for (std::size_t i = 0; i < to_old.size(); ++i) EXPECT_EQ(to_old[i]["route"], i + 1);
  // The session was released and the old Agent detached only once the
  // bridge was up.
  const auto released = calls_of("a", "routing.release.apply");
  const auto detached = calls_of("a", "detach.begin");
  ASSERT_EQ(released.size(), 1u);
  ASSERT_FALSE(detached.empty());
  EXPECT_GT(released.front()["at_ns"].get<std::int64_t>(), up_at);
  EXPECT_GT(detached.front()["at_ns"].get<std::int64_t>(), up_at);
  EXPECT_EQ(calls_of("b", "coexist.commit").size(), commits_before + 1) << "committed again once, for the new bridge";
  // Each failed connect was recorded once, and none counted as an Agent
  // restart: every connect the old Agent took since the outage failed but
  // the last, which came up (the third, when it was still under way as the
  // new Agent took connections again).
  const std::size_t failed_connects = relay_taken_at("a").size() - taken_before - 1;
  EXPECT_GE(failed_connects, 2u);
  EXPECT_EQ(faults_of("promote_timeout"), failed_connects);
  EXPECT_EQ(faults_of("restart_loop_detected"), 0u);
  // The error was logged and reported to the old Agent once.
  EXPECT_EQ(error_told(bridge_timed_out), std::pair(1uz, 1uz)) << service_log_text(root_.path());
}

// How long the new Agent keeps each relay connection before it drops it
// unread: at once, or half a second, longer than a tick and shorter than the
// bridge's window.
class HandoverBridgeDrops : public HandoverBridge, public ::testing::WithParamInterface<int> {};

TEST_P(HandoverBridgeDrops, a_new_generation_whose_relay_drops_each_connection_takes_nothing_over_until_it_keeps_one) {
  const fs::path drop = root_ / "drop-relay";
  // The old Agent holds a session that stays busy for a few polls.
  serve_old({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 4}}})}}}},
            {{"relay_drop_file", drop.string()}});
  publish_new();
  ASSERT_TRUE(wait_until([&] { return phase_of(status()) == "coexisting"; }, 120s, 50ms)) << status().dump();
  wait_bridge_stayed_up();

  // The new Agent drops its relay connection, and each later one: connected
  // again at once, then after 2 s and 4 s.
  const std::size_t commits_before = calls_of("b", "coexist.commit").size();
  const std::size_t roles_before = calls_of("a", "role.set").size();
  const std::size_t polls_before = calls_of("a", "routing.state").size();
  const std::size_t probes_before = calls_of("a", "sessions.occupancy.probe").size();
  const std::size_t freezes_before = calls_of("a", "routing.release.freeze").size();
  const auto taken = outage_connects(drop, bridge_dropped, GetParam() == 0 ? "" : std::to_string(GetParam()));
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_GE(taken[1] - taken[0], 1'900'000'000) << "2 s back-off";
  EXPECT_GE(taken[2] - taken[1], 3'900'000'000) << "4 s back-off";
  // Nothing of the old generation moved meanwhile: its sessions were not
  // polled, none was released, nothing was committed, no detach began and
  // the hand-over did not complete; the routing roles were set at most once
  // per connect (the waiting role among them).
  EXPECT_EQ(calls_of("a", "routing.state").size(), polls_before);
  EXPECT_EQ(calls_of("a", "sessions.occupancy.probe").size(), probes_before);
  EXPECT_EQ(calls_of("a", "routing.release.freeze").size(), freezes_before);
  EXPECT_TRUE(calls_of("a", "routing.release.apply").empty());
  EXPECT_TRUE(calls_of("a", "detach.begin").empty());
  EXPECT_EQ(calls_of("b", "coexist.commit").size(), commits_before);
  EXPECT_LE(calls_of("a", "role.set").size(), roles_before + 4);
  EXPECT_EQ(phase_of(status()), "coexisting");
  EXPECT_FALSE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid())));
  EXPECT_EQ(error_told(bridge_dropped), std::pair(1uz, 1uz)) << service_log_text(root_.path());

  // The new Agent keeps its relay connections again: the hand-over
  // completes, the session released only after the last dropped connection.
  fs::remove(drop);
  ASSERT_TRUE(wait_until([&] { return handed_over(status()); }, 180s, 100ms)) << status().dump();
  std::int64_t last_dropped = 0;
  for (const json& entry : agent_file("relay-accepted-b.jsonl"))
    if (entry.value("dropped", false)) last_dropped = entry["at_ns"].get<std::int64_t>();
  const auto released = calls_of("a", "routing.release.apply");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_GT(released.front()["at_ns"].get<std::int64_t>(), last_dropped + std::int64_t{GetParam()} * 1'000'000);
  EXPECT_EQ(calls_of("b", "coexist.commit").size(), commits_before + 1) << "committed again once, for the bridge kept";
  EXPECT_EQ(error_told(bridge_dropped), std::pair(1uz, 1uz)) << service_log_text(root_.path());
}

INSTANTIATE_TEST_SUITE_P(DropDelay, HandoverBridgeDrops, ::testing::Values(0, 500),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("at_once") : std::string("after_half_a_second");
                         });

TEST_F(HandoverBridge, a_start_whose_new_relay_takes_no_connection_is_undone_and_retried_after_its_backoff) {
  write_file(refuse_, "");
  serve_old({{"handover", {{"sessions", json::array({{{"id", "claude:s1"}, {"busy", 1}}})}}}},
            {{"relay_refuse_file", refuse_.string()}});
  publish_new();
  // The first start fails once its connect has timed out; from then on,
  // through the back-off and the next start's connect that fails again, the
  // status shows the failure.
  ASSERT_TRUE(wait_until([&] { return status().value("error", json()) == bridge_timed_out; }, 120s, 50ms))
      << status().dump();
  std::vector<json> shown;
  while (agent_.starts("b").size() < 3) {
    shown.push_back(status().value("error", json()));
    ASSERT_LT(shown.size(), 600u) << "a third start within 120 s";
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(shown.size(), 10u) << "polled through a back-off and a start";
  EXPECT_EQ(std::ranges::count(shown, json(bridge_timed_out)), static_cast<std::ptrdiff_t>(shown.size()))
      << json(shown).dump();
  const auto starts = agent_.starts("b");
  EXPECT_GE(starts[1]["at_ns"].get<std::int64_t>() - starts[0]["at_ns"].get<std::int64_t>(), 5'000'000'000)
      << "3 s connect, 2 s back-off";
  EXPECT_GE(log_count(std::string("Agent auto-upgrade failed: ") + bridge_timed_out), 1u)
      << service_log_text(root_.path());
  // The old generation's routing was never touched, and serves on.
  EXPECT_TRUE(calls_of("a", "routing.freeze").empty());
  EXPECT_FALSE(calls_of("a", "routing.cancel").empty()) << "the failed start was undone";
  EXPECT_TRUE(calls_of("a", "routing.release.apply").empty());
  EXPECT_TRUE(calls_of("a", "detach.begin").empty());
  EXPECT_FALSE(process_identity::exited_process(static_cast<std::uint32_t>(old_pid())));

  fs::remove(refuse_);
  ASSERT_TRUE(wait_until([&] { return handed_over(status()); }, 180s, 100ms)) << status().dump();
  EXPECT_EQ(calls_of("a", "routing.freeze").size(), 1u);
  EXPECT_EQ(calls_of("a", "routing.release.apply").size(), 1u);
}

}  // namespace
