// "status", "status.tray", "bind" and the relayed management methods of the
// real daemon, whose start-up thread starts the test Agent as its Agent.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include "base/json.hpp"
#include "platform/unix_socket.hpp"
#include "foundation/settings.hpp"
#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/line_client.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::LineClient;
using Clock = std::chrono::steady_clock;

const Value occupancy_changed = Value{{"jsonrpc", "2.0"}, {"method", "session.occupancy.changed"}, {"params", Value::object()}};

// Each test scripts the slot "a" Agent, then compares two views: the reply on the daemon's socket
// and the calls the Agent recorded. Together they show whether an answer came from the Agent, from
// a stored document or from the daemon alone.
class HostdStatus : public testsupport::DaemonFixture {
 protected:
  std::vector<std::string> env() const { return daemon_env(); }
  // Starts the daemon with the slot "a" Agent scripted, and waits until that
  // Agent answers for the service.
  void start(const Value& script, const std::vector<std::string>& extra_env = {}) {
    // The script must be in place first, because the daemon starts the Agent on its own once it is
    // up.
    agent_.script("a", script);
    launch_daemon(extra_env);
    LineClient client(socket());
    // The poll itself sends "status", so the Agent has been probed and a document stored before a
    // test begins. Tests therefore compare probes() with an earlier count and call
    // let_cache_expire() when they need a fresh probe. A timeout here only leaves start(), not the
    // test that called it.
    ASSERT_TRUE(testsupport::wait_until(
        [&] {
          (void)client.send(R"({"id":0,"method":"status"})"
                            "\n");
          auto reply = client.read_line();
          return reply && reply->find(R"("service":"running")") != std::string::npos;
        },
        20s, 100ms))
        << agent_.methods("a").size();
    settled_at_ = Clock::now();
  }
  Value result_of(const std::string& request) const {
    const Value reply = Value::parse(ask(request));
    EXPECT_TRUE(reply.contains("result")) << reply;
    return reply.value("result", Value());
  }
  std::size_t probes(const std::string& slot = "a") const {
    std::size_t n = 0;
    for (const auto& method : agent_.methods(slot)) n += method == "status.get" ? 1 : 0;
    return n;
  }
  // Lets the last stored document age past its reuse.
  void let_cache_expire() {
    // 1300ms is 100ms more than the 1200ms for which a document is reused.
    const auto from = Clock::now();
    ASSERT_TRUE(testsupport::wait_until([&] { return Clock::now() - from >= 1300ms; }, 5s));
  }

  Clock::time_point settled_at_;
};

TEST_F(HostdStatus, concurrent_status_calls_cause_one_probe_and_byte_equal_replies) {
  // The 300ms delay holds the first probe open while the other requests come in, so they have to
  // join it rather than find a finished document.
  start(Value{{"methods",
               {{"status.get",
                 {{"delay_ms", 300},
                  {"result", {{"activity", {{"own", 1}, {"external", 0}}}, {"summary", {{"network_tx_bytes", 10}, {"network_rx_bytes", 20}}}}}}}}}});
  let_cache_expire();
  const std::size_t before = probes();
  // Sized before the threads start, since each thread writes through a reference to its own
  // element. All send id 7, so the id cannot make the texts differ.
  std::vector<std::string> replies(8);
  std::vector<std::thread> clients;
  for (auto& reply : replies) clients.emplace_back([&] { reply = ask(R"({"id":7,"method":"status"})"); });
  for (auto& client : clients) client.join();
  for (const auto& reply : replies) EXPECT_EQ(reply, replies[0]);
  EXPECT_NE(replies[0].find(R"("own_sessions":1)"), std::string::npos) << replies[0];
  EXPECT_EQ(probes(), before + 1);
}

TEST_F(HostdStatus, reuses_a_document_within_1200ms_and_probes_after_it_or_after_a_notification) {
  start(Value{{"methods",
               {{"sessions.running.list", {{"before", Value::array({occupancy_changed})}, {"result", {{"sessions", Value::array()}}}}}}}});
  let_cache_expire();
  const std::size_t before = probes();
  (void)result_of(R"({"id":1,"method":"status"})");
  const auto stored = Clock::now();
  (void)result_of(R"({"id":2,"method":"status"})");
  // Guards the next check: on a machine so slow that 1200ms have passed, a second probe would be
  // correct, and the test stops here instead of blaming the daemon.
  ASSERT_LT(Clock::now() - stored, 1200ms);
  EXPECT_EQ(probes(), before + 1);

  // The Agent sends its occupancy notification ahead of this reply. That drops the stored document
  // although it is still young, so the next "status" must probe again.
  EXPECT_EQ(ask(R"({"id":3,"method":"sessions.running.list"})"), R"({"id":3,"result":{"sessions":[]}})");
  (void)result_of(R"({"id":4,"method":"status"})");
  EXPECT_EQ(probes(), before + 2);

  let_cache_expire();
  (void)result_of(R"({"id":5,"method":"status"})");
  EXPECT_EQ(probes(), before + 3);
  // Light documents come from the other cache, asked without activity.
  (void)result_of(R"({"id":6,"method":"status","params":{"include_activity":false}})");
  EXPECT_EQ(agent_.calls("a").back()["params"], Value({{"include_activity", false}}));
}

TEST_F(HostdStatus, reports_traffic_totals_and_rates) {
  start(Value{{"methods",
               {{"status.get",
                 Value::array({Value{{"result", {{"summary", {{"network_tx_bytes", 1000}, {"network_rx_bytes", 500}}}}}},
                               Value{{"result", {{"summary", {{"network_tx_bytes", 3000}, {"network_rx_bytes", 100}}}}}}})}}}});
  // The start-up wait already saw the first counters.
  let_cache_expire();
  const auto started = Clock::now();
  const Value later = result_of(R"({"id":1,"method":"status"})");
  // The first counters were sampled before settled_at_, so 200ms are added to keep the span from
  // being too short. If 1.4s have passed since then, seconds is 1.6 and the rate must be at least
  // 2000 / 1.6 = 1250.
  const auto seconds = std::chrono::duration<double>(Clock::now() - settled_at_ + 200ms).count();
  const Value traffic = later["network_traffic"];
  EXPECT_EQ(traffic["tx_bytes"], 3000);
  EXPECT_EQ(traffic["rx_bytes"], 100);
  // A counter that falls, here from 500 to 100, gives a rate of 0 rather than a negative or
  // wrapped value.
  EXPECT_EQ(traffic["rx_rate_bytes_per_sec"], 0);
  const auto rate = traffic["tx_rate_bytes_per_sec"].get<std::uint64_t>();
  EXPECT_GE(rate, static_cast<std::uint64_t>(2000 / seconds)) << traffic;
  // let_cache_expire() puts at least 1.3s between the two samples, so the rate cannot exceed 2000
  // / 1.3, about 1538.
  EXPECT_LE(rate, 2000u / 1.3) << traffic;
  EXPECT_EQ(later["generations"][0]["network_tx_bytes"], 3000);
  (void)started;
}

TEST_F(HostdStatus, a_document_without_agents_is_exact) {
  testsupport::write_file(root_ / "service.toml", "theme = 5\n");
  const std::string load_error = settings::load(root_.path()).error();
  // The daemon is started by hand because start() waits for a running service, and with these
  // settings no Agent is started. Listening on the socket is all there is to wait for.
  daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::hostd_program().string()},
                                                 env());
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(socket()); }, 10s));
  const std::string expected =
      R"({"id":1,"result":{"account_scope":"","agent_upgrade":{"affected_sessions":null,"blocking_reason":"none",)"
      R"("coexisting_since":null,"detach_retry_count":0,"error":null,"last_detach_error":null,)"
      R"("manual_force_required":false,"next_retry_seconds":null,"pending_target":null,"phase":"idle"},)"
      R"("binding":"unknown","cloud":"unknown","error":)" +
      kestrune::json::dump(Value(load_error)) +
      R"(,"generations":[],"instance_id":null,"providers":[],"service":"stopped","service_pid":null,)"
      R"("service_update":{"available":false,"blocking_agent_upgrade":false,"built_at":null,)"
      R"("can_self_update":false,"checked_at":null,"coexisting":false,"commit":"","current_commit":"",)"
      R"("current_version":"","error":null,"install_managed_by":"","phase":"idle","version":""}}})";
  EXPECT_EQ(ask(R"({"id":1,"method":"status"})"), expected);
  EXPECT_EQ(ask(R"({"id":1,"method":"status.tray"})"), expected);
  EXPECT_TRUE(agent_.starts("a").empty());
}

TEST_F(HostdStatus, an_exited_agent_is_listed_without_pid) {
  // The upgrade coordinator, held, does not replace the dead Agent.
  testsupport::Child helper({"/bin/sleep", "600"});
  start(Value::object(), {owned_by(helper)});
  const auto pid = agent_.starts("a").back()["pid"].get<pid_t>();
  ::kill(pid, SIGKILL);
  std::string reply;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        reply = ask(R"({"id":1,"method":"status"})");
        return reply.find("Agent process exited") != std::string::npos;
      },
      10s, 100ms))
      << reply;
  const Value document = Value::parse(reply)["result"];
  EXPECT_EQ(document["service"], "failed");
  EXPECT_EQ(document["service_pid"], nullptr);
  // The entry keeps its slot, tag and version but loses what described the live process: pid,
  // uptime and session counts become null.
  EXPECT_EQ(kestrune::json::dump(document["generations"]),
            R"([{"error":"Agent process exited","external_sessions":null,"own_sessions":null,"pid":null,)"
            R"("providers":[],"slot":"a","state":"current","tag":"v0.0.0-test","uptime_seconds":null,)"
            R"("version":"7e57a6e47"}])");
}

TEST_F(HostdStatus, binding_texts_for_every_agent_answer) {
  auto refusal = [](int code, const char* message) { return Value{{"error", {{"code", code}, {"message", message}}}}; };
  // "frozen" is a string here, not a boolean, and the binds still go through to the Agent. The
  // five "device.bind" answers are used in order and match `texts` entry by entry.
  start(Value{{"methods",
               {{"routing.state", {{"result", {{"enabled", false}, {"frozen", "yes"}}}}},
                {"device.bind", Value::array({refusal(1004, "stopping"), refusal(1005, "bound"), refusal(1006, "denied"),
                                              refusal(1007, "quota exceeded"), Value{{"result", nullptr}}})}}}});
  // Codes 1004 to 1006 get a fixed sentence in place of the Agent's message; 1007 has none, so
  // message and code are put into a general one. That entry needs the x delimiter because its text
  // contains the sequence that would end a plain raw string.
  const std::string texts[] = {
      R"({"error":"service is stopping; please try again later.","id":1})",
      R"({"error":"device is already bound or binding is in progress; token was rejected. Refresh status and try again.","id":1})",
      R"({"error":"device authorization failed; obtain a new token and try again.","id":1})",
      R"x({"error":"binding failed: quota exceeded (code 1007)","id":1})x",
      R"({"id":1,"result":{"bound":true}})",
  };
  // The \n stays a JSON escape inside the raw string. The token arrives as space, tok, newline and
  // is trimmed to "tok", as binds[0] shows.
  for (const std::string& text : texts) EXPECT_EQ(ask(R"({"id":1,"method":"bind","params":{"token":" tok\n"}})"), text);
  // U+3000 is the ideographic space. It counts as blank too, so nothing is left of the token and
  // the Agent is not asked.
  EXPECT_EQ(ask(R"({"id":2,"method":"bind","params":{"token":" \u3000 "}})"),
            R"({"error":"please enter the one-time binding token generated in the web app","id":2})");
  // null is not taken as absent: the key may be left out or be a boolean.
  EXPECT_EQ(ask(R"({"id":3,"method":"bind","params":{"token":"t","reauthorize_confirmed":null}})"),
            R"({"error":"reauthorize_confirmed must be a boolean","id":3})");
  EXPECT_EQ(ask(R"({"id":4,"method":"bind","params":{"token":"t","reauthorize_confirmed":true}})"),
            R"({"id":4,"result":{"bound":true}})");
  std::vector<Value> binds;
  for (const auto& call : agent_.calls("a"))
    if (call["method"] == "device.bind") binds.push_back(call["params"]);
  // Five binds from `texts` and the confirmed one. The two requests refused in between never
  // reached the Agent.
  ASSERT_EQ(binds.size(), 6u);
  EXPECT_EQ(binds[0], Value({{"enrollment_token", "tok"}}));
  EXPECT_EQ(binds[5], Value({{"enrollment_token", "t"}, {"reauthorize_confirmed", true}}));
}

TEST_F(HostdStatus, relays_agent_results_and_failures_byte_for_byte) {
  Value methods = Value::object();
  // The data keys are given as z, a and come back as a, z: the error stays an object with its
  // members, written with sorted keys.
  methods["device.rename"]["error"] =
      Value{{"code", -32000}, {"message", "name taken"}, {"data", {{"z", 1}, {"a", Value::array({1, "x"})}}}};
  methods["device.logout"]["error"] = Value{{"code", 12}, {"message", "no"}, {"data", nullptr}};
  methods["traffic_control.get"]["result"] = Value{{"b", 1.5}, {"a", {{"d", nullptr}, {"c", "\u00e9"}}}};
  methods["traffic_control.set"]["no_reply"] = true;
  // "capabilities" is text instead of an array. The daemon looks into this result, so it refuses
  // it with its own message rather than relay it.
  methods["capabilities.overview"]["result"] = Value{{"capabilities", "none"}};
  start(Value{{"methods", methods}});
  EXPECT_EQ(ask(R"({"id":1,"method":"device.rename","params":{"name":"m"}})"),
            R"({"error":{"code":-32000,"data":{"a":[1,"x"],"z":1},"message":"name taken"},"id":1})");
  EXPECT_EQ(ask(R"({"id":2,"method":"device.logout"})"), R"({"error":{"code":12,"data":null,"message":"no"},"id":2})");
  EXPECT_EQ(ask(R"({"id":3,"method":"traffic_control.get"})"),
            "{\"id\":3,\"result\":{\"a\":{\"c\":\"\u00e9\",\"d\":null},\"b\":1.5}}");
  EXPECT_EQ(ask(R"({"id":4,"method":"capabilities.overview"})"),
            R"({"error":"invalid Agent capability overview format","id":4})");
  // Params left out become an empty object. This looks at the latest call, so it must stay right
  // after the request it checks.
  EXPECT_EQ(agent_.calls("a").back()["params"], Value::object());
  for (const auto& call : agent_.calls("a"))
    if (call["method"] == "device.rename") {
      EXPECT_EQ(call["params"], Value({{"name", "m"}}));
    }
  const auto begun = Clock::now();
  // The Agent never answers, so the daemon gives up after 15 seconds. The client waits 30, or it
  // would stop first.
  EXPECT_EQ(ask(R"({"id":5,"method":"traffic_control.set","params":[1]})", 30s),
            R"({"error":"Agent request timed out","id":5})");
  EXPECT_GE(Clock::now() - begun, 15s);
}

TEST_F(HostdStatus, an_agent_reply_nested_past_the_limit_fails_the_channel_and_the_daemon_goes_on) {
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The reply object is one level of the 128 accepted.
  const auto reply_line = [](const std::string& result) { return R"({"id":{id},"jsonrpc":"2.0","result":)" + result + "}"; };
  Value methods = Value::object();
  // 127 arrays plus the reply object make 128 levels, the deepest that is accepted; the 128 arrays
  // of the next line make 129.
  methods["traffic_control.get"]["raw"] = Value::array({reply_line(arrays(127))});
  methods["device.rename"]["raw"] = Value::array({reply_line(arrays(128))});
  start(Value{{"methods", methods}});
  const auto agent_pid = agent_.starts("a").at(0)["pid"].get<std::uint32_t>();

  EXPECT_EQ(ask(R"({"id":1,"method":"traffic_control.get"})"), R"({"id":1,"result":)" + arrays(127) + "}");
  EXPECT_EQ(ask(R"({"id":2,"method":"device.rename","params":{"name":"m"}})"),
            R"({"error":"JSON nesting deeper than 128 levels","id":2})");
  // The daemon still serves, and still owns the Agent: "quit" stops it.
  EXPECT_EQ(ask(R"({"id":3,"method":"ping"})").substr(0, 17), R"({"id":3,"result":)");
  const Value quit = Value::parse(ask(R"({"id":4,"method":"quit"})", 30s));
  EXPECT_EQ(quit["result"]["stopped"], true) << quit;
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  daemon_.reset();
  // The failed channel must not make the daemon lose track of the Agent: "quit" has to end that
  // process as well.
  EXPECT_TRUE(process_identity::exited_process(agent_pid));
}

TEST_F(HostdStatus, install_gate_with_two_live_generations) {
  // Covers an installable entry, an installed one, one without flags and one that is not an
  // object, to show which of them the gate changes.
  const Value overview = {{"capabilities", Value::array({Value{{"name", "codex"}, {"installed", false}, {"can_install", true}},
                                                         Value{{"name", "claude"}, {"installed", true}},
                                                         Value{{"name", "pi"}}, Value("odd")})}};
  start(Value{{"methods",
               {{"capabilities.overview", {{"result", overview}}},
                {"capability.install.start", {{"result", {{"started", true}}}}},
                {"capability.upgrade.start", {{"result", {{"upgrading", true}}}}}}}});
  Value alone = result_of(R"({"id":1,"method":"capabilities.overview"})");
  Value expected_alone = overview;
  expected_alone["coexisting"] = false;
  EXPECT_EQ(alone, expected_alone);
  EXPECT_EQ(ask(R"({"id":2,"method":"capability.install.start","params":{"name":"codex"}})"),
            R"({"id":2,"result":{"started":true}})");

  // A second generation lives in slot "b".
  fs::create_directories(root_ / "agent" / "b");
  // The test starts this Agent itself, so the daemon meets a generation it did not launch. Its
  // run/agent-b.json must exist before the gate is tried, or the requests could still be let
  // through.
  fs::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
  testsupport::Child other({(root_ / "agent" / "b" / "kestrune-agent").string(), "--config",
                            (root_ / "agent.toml").string(), "--managed-socket-slot", "b"},
                           env());
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(root_ / "run" / "agent-b.json"); }, 10s));

  const std::string refusal =
      R"({"code":1014,"data":{"reason":"coexisting"},"message":"Wait for the Agent upgrade to finish before installing a capability."})";
  EXPECT_EQ(ask(R"({"id":3,"method":"capability.install.start","params":{"name":"codex"}})"),
            R"({"error":)" + refusal + R"(,"id":3})");
  EXPECT_EQ(ask(R"({"id":4,"method":"capability.uninstall","params":{"name":"claude"}})"),
            R"({"error":)" + refusal + R"(,"id":4})");
  // Upgrading a capability is not gated, unlike installing and uninstalling.
  EXPECT_EQ(ask(R"({"id":5,"method":"capability.upgrade.start"})"), R"({"id":5,"result":{"upgrading":true}})");
  Value coexisting = result_of(R"({"id":6,"method":"capabilities.overview"})");
  Value expected = overview;
  expected["coexisting"] = true;
  // Only codex changes, as it is the one entry marked as installable. claude, pi and the bare
  // string "odd" must come back as they were.
  expected["capabilities"][0]["can_install"] = false;
  expected["capabilities"][0]["install_gate_reason"] = "coexisting";
  EXPECT_EQ(coexisting, expected);
  std::size_t installs = 0;
  for (const auto& method : agent_.methods("a")) installs += method == "capability.install.start" ? 1 : 0;
  EXPECT_EQ(installs, 1u);
  other.kill(SIGKILL);
  other.wait();
}

TEST_F(HostdStatus, status_during_a_long_bind_ends_at_29_seconds) {
  // The times are tied together. The status request goes out at least 1.3s after the bind and
  // fails 29s later, at about 30.3s; the bind answers at 31s. A shorter bind would end first and
  // let the status through.
  start(Value{{"methods",
               {{"routing.state", {{"result", {{"enabled", true}}}}},
                {"device.bind", {{"delay_ms", 31'000}, {"result", Value::object()}}}}}});
  LineClient binder(socket());
  (void)kestrune::unix_socket::set_read_timeout(binder.fd(), 60s);
  ASSERT_TRUE(binder.send(R"({"id":"b","method":"bind","params":{"token":"tok"}})"
                          "\n"));
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        const auto methods = agent_.methods("a");
        return std::find(methods.begin(), methods.end(), "device.bind") != methods.end();
      },
      10s));
  let_cache_expire();
  const std::size_t before = probes();
  const auto begun = Clock::now();
  EXPECT_EQ(ask(R"({"id":1,"method":"status"})", 40s), R"({"error":"timed out reading Agent status","id":1})");
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 30s);
  EXPECT_EQ(probes(), before);
  EXPECT_EQ(binder.read_line(), R"({"id":"b","result":{"bound":true}})");
  // The bind advanced the revision: a new probe answers at once.
  EXPECT_NE(ask(R"({"id":2,"method":"status"})").find(R"("service":"running")"), std::string::npos);
}

TEST_F(HostdStatus, a_bind_the_agent_never_answers_ends_at_75_seconds) {
  start(Value{{"methods", {{"routing.state", {{"result", {{"enabled", true}}}}}, {"device.bind", {{"no_reply", true}}}}}});
  LineClient binder(socket());
  (void)kestrune::unix_socket::set_read_timeout(binder.fd(), 90s);
  const auto begun = Clock::now();
  ASSERT_TRUE(binder.send(R"({"id":"b","method":"bind","params":{"token":"tok"}})"
                          "\n"));
  // Here the time limit is reported as a disconnected channel, unlike the 15-second limit of a
  // relayed method, which reports only the timeout.
  EXPECT_EQ(binder.read_line(), R"({"error":"Agent channel disconnected: Agent request timed out","id":"b"})");
  const auto took = Clock::now() - begun;
  EXPECT_GE(took, 75s);
  EXPECT_LT(took, 77s);
}

}  // namespace
