// The capabilities tab's requests through the real daemon to the test Agent
// playing its capability scenario: installs that move through their phases,
// a failing install, cancel, upgrade, uninstall, and the model-provider
// store guarded by its revision.
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/daemon_fixture.hpp"
#include "support/line_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::LineClient;

// Drives a launched daemon with JSON requests and compares the answers of a scripted test Agent
// behind it. A test puts its scenario into the Agent's script, launches the daemon, waits until
// the status shows what it needs, and then sends requests. The scenario's state lives behind those
// requests, so steps within a test build on each other and their order matters. Expected successes
// go through result_of, expected refusals through reply_of. The length of an install step decides
// whether a test watches progress or holds an operation still while it checks it.
class CapabilityScenario : public testsupport::DaemonFixture {
 protected:
  // Starts the daemon whose Agent plays the scenario with install steps of
  // `step`, and waits until the status shows the Agent serving.
  void start(std::chrono::milliseconds step, const Value& more = Value::object()) {
    // The Agent gets the step as a plain number of milliseconds, so 150ms becomes 150 and 60'000ms
    // becomes 60000.
    Value scenario = {{"step_ms", step.count()}};
    // Members of `more` are laid over the scenario and win over one of the same name, step_ms
    // included.
    for (const auto& [key, value] : more.items()) scenario[key] = value;
    // The script is in place before the launch, so the first Agent the daemon starts already plays
    // the scenario.
    agent_.script("a", Value{{"capability_scenario", scenario}});
    launch_daemon();
    ASSERT_TRUE(testsupport::wait_until([&] { return result_of("status").value("service", "") == "running"; }, 20s, 100ms));
  }

  // Gives back the whole reply, result or error, without judging it, so that refusals can be
  // inspected. The id counter is static and keeps counting across the tests of one process.
  Value reply_of(const std::string& method, const Value& params = Value::object()) const {
    static int id = 0;
    return Value::parse(ask(Value{{"id", ++id}, {"method", method}, {"params", params}}.dump()));
  }
  // A reply without a result marks the test as failed but does not end it; the caller then goes on
  // with null. Use reply_of where an error is the expected answer.
  Value result_of(const std::string& method, const Value& params = Value::object()) const {
    Value reply = reply_of(method, params);
    EXPECT_TRUE(reply.contains("result")) << method << ": " << reply;
    return reply.contains("result") ? reply["result"] : Value(nullptr);
  }
  // Asks for a new overview on each call, so a value kept from an earlier call does not follow
  // later changes. A name that is not listed gives null.
  Value capability(const std::string& name) const {
    Value overview = result_of("capabilities.overview");
    for (const Value& cap : overview["capabilities"])
      if (cap.value("capability", "") == name) return cap;
    return Value(nullptr);
  }
};

// The order an install may show its phases in. "failed" is not among them, so an install that
// fails is reported as out of order.
const std::vector<std::string> phase_order = {"checking", "downloading", "verifying", "activating"};

// Steps of 150 ms against a poll every 20 ms let several polls fall into one step, so the phases
// can be observed while they pass.
TEST_F(CapabilityScenario, an_install_moves_through_its_phases_to_installed_and_the_status_follows) {
  start(150ms);
  Value overview = result_of("capabilities.overview");
  EXPECT_EQ(overview["coexisting"], false);
  Value codex = capability("codex");
  EXPECT_EQ(codex["installed"], false);
  EXPECT_EQ(codex["can_install"], true);
  EXPECT_FALSE(capability("cursor").contains("install_fails")) << "the scenario's own members stay inside the Agent";

  // The answer says only that the install has started; its progress has to be read from later
  // overviews.
  EXPECT_EQ(result_of("capability.install.start", {{"capability", "codex"}}), Value({{"capability", "codex"}, {"started", true}}));
  std::vector<std::string> seen;
  Value last;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // Declared outside the lambda, so after the wait it still holds the overview entry that
        // ended it, which the checks below read.
        last = capability("codex");
        if (last.contains("install_state")) {
          const std::string phase = last["install_state"]["phase"];
          // Only a change of phase is recorded: polls reading checking, checking, downloading
          // leave two entries.
          if (seen.empty() || seen.back() != phase) seen.push_back(phase);
        }
        return last["installed"] == true;
      },
      20s, 20ms));
  ASSERT_FALSE(seen.empty());
  // The position only moves forward, so a phase the poll missed is accepted but a step back is
  // not. For checking, verifying it goes from 0 to 2; for downloading, checking it stops at 1,
  // then runs to 4 and the assertion fails.
  std::size_t at = 0;
  for (const std::string& phase : seen) {
    while (at < phase_order.size() && phase_order[at] != phase) ++at;
    ASSERT_LT(at, phase_order.size()) << "phases out of order: " << Value(seen).dump();
  }
  EXPECT_EQ(last["current_version"], "0.32.1");
  // A finished install drops its install_state altogether instead of keeping a last phase.
  EXPECT_FALSE(last.contains("install_state"));
  // The daemon relays the Agent's refusal with its code.
  Value again = reply_of("capability.install.start", {{"capability", "codex"}});
  EXPECT_EQ(again["error"], Value({{"code", -32000}, {"message", "codex is already installed"}})) << again;

  bool listed = false;
  Value status = result_of("status");
  // The defaults given to value() make a generation without providers, or a provider without a
  // name, count as not listed instead of ending the test with an exception.
  for (const Value& generation : status["generations"])
    for (const Value& provider : generation.value("providers", Value::array()))
      listed = listed || (provider.value("name", "") == "codex" && provider.value("available", false));
  EXPECT_TRUE(listed);
  EXPECT_EQ(status["binding"], "logged_in");
  EXPECT_EQ(status["cloud"], "connected");
}

TEST_F(CapabilityScenario, a_failing_install_ends_failed_with_its_summary_and_can_be_tried_again) {
  start(60ms);
  ASSERT_EQ(result_of("capability.install.start", {{"capability", "cursor"}})["started"], true);
  Value cursor;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        cursor = capability("cursor");
        // Unlike a finished install, a failed one keeps its install_state, which carries the
        // reason. The contains check comes first because the member may not be there yet.
        return cursor.contains("install_state") && cursor["install_state"]["phase"] == "failed";
      },
      20s, 20ms));
  EXPECT_EQ(cursor["install_state"]["error_summary"], "Download interrupted: checksum mismatch");
  EXPECT_EQ(cursor["install_state"]["cancelable"], false);
  EXPECT_EQ(cursor["installed"], false);
  // The failed state left behind must not block a new start. Only its acceptance is checked, not
  // how the second attempt ends.
  EXPECT_EQ(result_of("capability.install.start", {{"capability", "cursor"}})["started"], true);
}

TEST_F(CapabilityScenario, cancel_upgrade_and_uninstall) {
  // Steps long enough that the install is still in its first one when cancelled.
  start(60'000ms);
  ASSERT_EQ(result_of("capability.install.start", {{"capability", "pi"}})["started"], true);
  // Compared as a whole object, so an additional member would fail here too.
  EXPECT_EQ(capability("pi")["install_state"], Value({{"cancelable", true}, {"error_summary", ""}, {"percent", 0}, {"phase", "checking"}}));
  EXPECT_EQ(result_of("capability.install.cancel", {{"capability", "pi"}})["cancelled"], true);
  Value pi = capability("pi");
  EXPECT_FALSE(pi.contains("install_state"));
  EXPECT_EQ(pi["installed"], false);
  // The first cancel removed the running install, so a second finds nothing it could cancel.
  EXPECT_EQ(reply_of("capability.install.cancel", {{"capability", "pi"}})["error"]["message"], "the install of pi cannot be cancelled now");

  // The refused version must leave opencode untouched, since the next request upgrades it for
  // real.
  EXPECT_EQ(reply_of("capability.upgrade.start", {{"capability", "opencode"}, {"target_version", "9.9.9"}})["error"]["message"],
            "unknown target version: 9.9.9");
  // With steps of a minute the upgrade is still under way for the two checks that follow.
  EXPECT_EQ(result_of("capability.upgrade.start", {{"capability", "opencode"}, {"target_version", "0.9.3"}})["upgrading"], true);
  EXPECT_EQ(capability("opencode")["runtime_update"]["state"], "upgrading");
  EXPECT_EQ(reply_of("capability.uninstall", {{"capability", "opencode"}})["error"]["message"], "opencode is upgrading");

  EXPECT_EQ(result_of("capability.uninstall", {{"capability", "claude"}})["uninstalled"], true);
  // Read again after the uninstall: the approved version stays for a later install, while the
  // usage limits go with the installation.
  Value claude = capability("claude");
  EXPECT_EQ(claude["installed"], false);
  EXPECT_EQ(claude["approved_install_version"], "2.1.0");
  EXPECT_FALSE(claude.contains("usage_limits"));
  EXPECT_EQ(reply_of("capability.uninstall", {{"capability", "claude"}})["error"]["message"], "claude is not installed");
}

// The revision is a string that moves from "1" to "2" with the upsert and to "3" with the delete;
// refused requests in between must not move it.
TEST_F(CapabilityScenario, the_model_provider_store_is_guarded_by_its_revision) {
  start(60'000ms);
  Value first = result_of("capability.model_providers.list", {{"capability", "opencode"}});
  ASSERT_EQ(first["revision"], "1");
  Value change = {{"id", "deepseek"}, {"custom", false}, {"api_key_action", "set"}, {"api_key", "sk-deep-123456"},
                        {"models_action", "inherit"}};
  Value saved = result_of("capability.model_providers.upsert", {{"capability", "opencode"}, {"revision", "1"}, {"provider", change}});
  ASSERT_EQ(saved["revision"], "2");
  // The new provider follows the one already there at index 0; after the delete below, one is left
  // again.
  Value added = saved["providers"][1];
  EXPECT_EQ(added["id"], "deepseek");
  EXPECT_EQ(added["display_name"], "DeepSeek");
  // The preview keeps the first three and the last four characters of the key and replaces the
  // middle with an ellipsis.
  EXPECT_EQ(added["credential"], Value({{"configured", true}, {"masked_preview", "sk-…3456"}, {"source", "file"}}));
  EXPECT_EQ(saved["builtin_catalog"][1]["configured"], true);
  // The whole reply is searched as text, so the key would be found in whichever member it
  // appeared.
  EXPECT_EQ(saved.dump().find("sk-deep-123456"), std::string::npos) << "the key never comes back";

  // A change made against the old revision is refused, and the Agent's
  // failure reaches the caller with its code and data.
  Value stale = reply_of("capability.model_providers.upsert", {{"capability", "opencode"}, {"revision", "1"}, {"provider", change}});
  // The error data names the current revision, "2", so the caller can tell how far the store has
  // moved on.
  EXPECT_EQ(stale["error"], Value({{"code", -32010}, {"data", {{"revision", "2"}}},
                                   {"message", "model provider configuration changed; reload and try again"}}));
  EXPECT_EQ(reply_of("capability.model_providers.delete", {{"capability", "opencode"}, {"revision", "1"}, {"provider_id", "deepseek"}})["error"]["code"],
            -32010);

  Value models = result_of("capability.model_providers.discover",
                                 {{"capability", "opencode"}, {"discover", {{"provider_id", "deepseek"}, {"custom", false}}}})["models"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["id"], "deepseek-large");

  // Revision "2" is still accepted here, which shows that the two refused requests changed
  // nothing.
  Value deleted = result_of("capability.model_providers.delete", {{"capability", "opencode"}, {"revision", "2"}, {"provider_id", "deepseek"}});
  EXPECT_EQ(deleted["revision"], "3");
  EXPECT_EQ(deleted["providers"].size(), 1u);
  EXPECT_EQ(deleted["builtin_catalog"][1]["configured"], false);
  EXPECT_EQ(reply_of("capability.model_providers.list", {{"capability", "codex"}})["error"]["message"], "codex has no model providers");
}

// What the window offers, the scenario answers, and its answers agree: the
// providers are the installed capabilities, all available; the bound device
// has the identity the diagnostics need, until it is unbound.
TEST_F(CapabilityScenario, the_bound_device_agrees_with_itself_until_it_is_unbound) {
  start(60'000ms);
  std::set<std::string> installed;
  const Value overview = result_of("capabilities.overview");
  for (const Value& cap : overview["capabilities"])
    if (cap.value("installed", false)) installed.insert(cap.value("capability", ""));
  Value status;
  // A running service may not have its providers in the status yet, so this waits for them. The
  // size is tested first, so index 0 is read only when it exists.
  ASSERT_TRUE(testsupport::wait_until([&] {
    status = result_of("status");
    return status.value("generations", Value::array()).size() == 1 &&
           !status["generations"][0].value("providers", Value::array()).empty();
  }, 20s, 100ms)) << status;
  std::set<std::string> providers;
  for (const Value& provider : status["generations"][0]["providers"]) {
    EXPECT_EQ(provider["available"], true) << provider;
    providers.insert(provider.value("name", ""));
  }
  // Both sides are sets, so order does not count, but a provider missing or added on either side
  // does.
  EXPECT_EQ(providers, installed);
  EXPECT_EQ(status["binding"], "logged_in");
  EXPECT_EQ(status["account_scope"], "ada@example.test");
  EXPECT_EQ(result_of("diagnostics.preview")["bound"], true);
  EXPECT_EQ(result_of("sessions.running.list"), Value({{"sessions", Value::array()}}));
  const Value checks = result_of("diagnostics.self_check")["checks"];
  // Without this an empty list would pass the loop below with nothing checked.
  ASSERT_TRUE(checks.is_array() && !checks.empty()) << checks;
  for (const Value& check : checks) EXPECT_EQ(check["passed"], true) << check;

  EXPECT_EQ(result_of("device.logout"), Value({{"logged_out", true}}));
  EXPECT_EQ(result_of("diagnostics.preview")["bound"], false);
  EXPECT_FALSE(result_of("device.auth.status").contains("bound_cloud_origin"));
  // The daemon's status may follow the logout with a delay, so it is polled before the next step
  // relies on it.
  ASSERT_TRUE(testsupport::wait_until([&] { return result_of("status").value("binding", "") == "not_logged_in"; }, 20s, 100ms));
  EXPECT_EQ(reply_of("device.logout")["error"]["message"], "this device is not bound");
}

// An unbound device binds again with the one token the cloud issued, as the
// window's bind form sends it: a wrong token and a binding while bound are
// refused with the Agent's codes, which the daemon turns into its texts.
TEST_F(CapabilityScenario, an_unbound_device_binds_again_with_the_issued_token_only) {
  start(60'000ms, {{"enrollment_token", "kst-issued-7"}});
  // A refused bind is expected to carry its error as plain text, not as an object with code and
  // message. If the bind succeeds, the text returned is the whole reply in brackets, which matches
  // no expected refusal and shows what happened.
  const auto bind_failure = [&](const std::string& token) {
    const Value reply = reply_of("bind", {{"token", token}});
    return reply.value("error", "(bound: " + reply.dump() + ")");
  };
  const std::string already = "device is already bound or binding is in progress; token was rejected. Refresh status and try again.";
  // The token is the right one, so this refusal comes from the device being bound already.
  EXPECT_EQ(bind_failure("kst-issued-7"), already);
  EXPECT_EQ(result_of("device.logout"), Value({{"logged_out", true}}));
  ASSERT_TRUE(testsupport::wait_until([&] { return result_of("status").value("binding", "") == "not_logged_in"; }, 20s, 100ms));

  // One token with another last digit, one with a character too many, and an empty one, which has
  // a text of its own.
  for (const std::string wrong : {"kst-issued-8", "kst-issued-7x", ""}) {
    const std::string expected = wrong.empty() ? "please enter the one-time binding token generated in the web app"
                                               : "device authorization failed; obtain a new token and try again.";
    EXPECT_EQ(bind_failure(wrong), expected) << wrong;
  }
  EXPECT_EQ(result_of("diagnostics.preview")["bound"], false);

  // Blanks around the token are the daemon's to trim.
  EXPECT_EQ(result_of("bind", {{"token", "  kst-issued-7\n"}}), Value({{"bound", true}}));
  ASSERT_TRUE(testsupport::wait_until([&] { return result_of("status").value("binding", "") == "logged_in"; }, 20s, 100ms));
  EXPECT_EQ(result_of("device.auth.status")["bound_cloud_origin"], "https://app.kestrune.example");
  EXPECT_EQ(result_of("diagnostics.preview")["bound"], true);
  EXPECT_EQ(bind_failure("kst-issued-7"), already);
}

// The traffic limit the Agent keeps, and the background tasks of its
// scripted sessions, which a stop ends once: a stop naming another run of
// the task, an unknown session or task, or a bad limit is refused with the
// Agent's own code, relayed unchanged.
TEST_F(CapabilityScenario, the_traffic_limit_and_background_tasks_change_only_when_asked) {
  const Value task = {{"task_id", "t1"}, {"run_id", "r7"}, {"title", "Dev server"}, {"command", "npm run dev"},
                      {"state", "running"}, {"status", "running"}, {"terminal", false}};
  agent_.script("a", Value{{"capability_scenario",
                            {{"sessions", Value::array({Value{{"session_id", "s1"}, {"capability", "claude"}, {"own", true},
                                                              {"state", "background_tasks"}, {"tasks", Value::array({task})}}})}}}});
  launch_daemon();
  Value status;
  ASSERT_TRUE(testsupport::wait_until([&] {
    status = result_of("status");
    // Waits until the scripted session is counted in the status, not merely until the service
    // runs.
    return status.value("generations", Value::array()).size() == 1 && status["generations"][0]["own_sessions"] == 1;
  }, 20s, 100ms)) << status;
  // The session list leaves the tasks out; they have a request of their own.
  EXPECT_EQ(result_of("sessions.running.list"),
            Value({{"sessions", Value::array({Value{{"capability", "claude"}, {"own", true}, {"session_id", "s1"},
                                                    {"state", "background_tasks"}}})}}));
  EXPECT_EQ(result_of("sessions.background_tasks.list", {{"session_id", "s1"}}), Value({{"tasks", Value::array({task})}}));

  // A rate of 0 stands for no limit, and `limited` follows from the rate.
  EXPECT_EQ(result_of("traffic_control.get"), Value({{"limited", false}, {"rate_bytes_per_second", 0}}));
  EXPECT_EQ(result_of("traffic_control.set", {{"rate_bytes_per_second", 65536}}),
            Value({{"limited", true}, {"rate_bytes_per_second", 65536}}));
  EXPECT_EQ(result_of("traffic_control.get")["rate_bytes_per_second"], 65536);

  struct Refused {
    const char* method;
    Value params;
    int code;
    const char* message;
  };
  // These run while t1 is still running on r7, so the last row is refused for its run r6 alone.
  // Bad or unknown parameters give -32602; a stop that does not fit the task's current run gives
  // -32000.
  const Refused refused[] = {
      {"traffic_control.set", {{"rate_bytes_per_second", -1}}, -32602, "rate_bytes_per_second must be a non-negative integer"},
      {"traffic_control.set", {{"rate_bytes_per_second", 1.5}}, -32602, "rate_bytes_per_second must be a non-negative integer"},
      {"sessions.background_tasks.list", {{"session_id", "s9"}}, -32602, "unknown session: s9"},
      {"sessions.background_tasks.stop", {{"session_id", "s1"}, {"task_id", "t9"}, {"run_id", nullptr}}, -32602,
       "unknown background task: t9"},
      {"sessions.background_tasks.stop", {{"session_id", "s1"}, {"task_id", "t1"}, {"run_id", "r6"}}, -32000,
       R"(background task t1 is not on run "r6")"},
  };
  for (const Refused& r : refused) {
    const Value reply = reply_of(r.method, r.params);
    EXPECT_EQ(reply["error"], Value({{"code", r.code}, {"message", r.message}})) << r.method << " " << r.params << ": " << reply;
  }
  EXPECT_EQ(result_of("traffic_control.get")["rate_bytes_per_second"], 65536) << "a refused limit changes nothing";

  // A null run_id names no particular run, so the stop applies to t1 on whichever run it is.
  EXPECT_EQ(result_of("sessions.background_tasks.stop", {{"session_id", "s1"}, {"task_id", "t1"}, {"run_id", nullptr}}),
            Value({{"session_id", "s1"}, {"stopped", true}, {"task_id", "t1"}}));
  const Value stopped = result_of("sessions.background_tasks.list", {{"session_id", "s1"}})["tasks"][0];
  EXPECT_EQ(stopped["state"], "stopped");
  EXPECT_EQ(stopped["terminal"], true);
  // The run is the right one this time; the refusal comes from the task having ended.
  EXPECT_EQ(reply_of("sessions.background_tasks.stop", {{"session_id", "s1"}, {"task_id", "t1"}, {"run_id", "r7"}})["error"]["message"],
            "background task t1 is not running");
}

}  // namespace
