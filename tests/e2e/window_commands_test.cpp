// The management window's commands against the real daemon and the test
// Agent: what each relayed command makes the Agent receive and what comes
// back to the page, binding, the status poll, diagnostics and quitting.
#include <csignal>

#include "app/commands/recording_port.hpp"
#include "app_state.hpp"
#include "commands/window_commands.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/desktop_fixture.hpp"
#include "support/diagnostic_service.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using window_commands::CommandReply;
using windowtest::fails_with;
using windowtest::value_of;

// Both sides of a relay are visible to a test here: `call` gives what the page would get, and
// `received` what the Agent in slot "a" got. `start` has to run first, because `state_` and
// `dispatcher_` are null until then, and its arguments fix the Agent's answers for the whole test.
class WindowCommandsWithDaemon : public testsupport::DesktopFixture {
 protected:
  // Scripts the Agent, starts the daemon and waits until its Agent serves.
  void start(const Value& methods = Value::object(), const std::vector<std::string>& extra_env = {}) {
    // The script is in place before the daemon launches, so the Agent has its answers from its
    // first call on.
    agent_.script("a", Value{{"methods", methods}});
    launch_daemon(extra_env);
    // The state is built on the same root directory as the daemon, which is how its backend finds
    // the daemon and why killing the daemon later shows up in the replies.
    state_ = std::make_shared<app::AppState>(app::AppState::Init{
        root_.path(), "2.3.4", gui_relaunch::RelaunchTarget::current(), remote::Backend(root_.path()),
        settings::Settings::defaults(), std::nullopt, std::nullopt});
    port_.watch(*state_);
    dispatcher_ = std::make_unique<window_commands::Dispatcher>(state_, port_);
    // ASSERT_TRUE returns from the enclosing function on failure, so this helper has to stay void.
    // Commands sent before the service reads "running" could fail for want of an Agent.
    ASSERT_TRUE(testsupport::wait_until([&] { return state_->status_with_activity(false).service == "running"; },
                                        20s, 100ms));
  }
  // Waits until the daemon's upgrade coordinator has made its first push of
  // the Service update state, so that the Agent's calls that follow are
  // the test's own.
  void await_first_push() const {
    // Any recorded call counts, so this returns at once when the push came earlier.
    ASSERT_TRUE(testsupport::wait_until([&] { return !received("service.update.status").empty(); }, 20s));
  }
  CommandReply call(std::string_view name, const Value& args = Value::object()) {
    return windowtest::call(*dispatcher_, name, args);
  }
  // The requests the Agent received with `method`, in order.
  std::vector<Value> received(std::string_view method) const {
    // Each call builds a new list from the Agent's record, so a test can compare the sizes before
    // and after a command. An entry without params adds a null value, which keeps the count right.
    std::vector<Value> params;
    for (const auto& entry : agent_.calls("a"))
      if (entry["method"] == method) params.push_back(entry.value("params", Value()));
    return params;
  }

  // Members are destroyed in reverse order: the dispatcher goes first, while the state and the
  // port it was given still exist.
  windowtest::RecordingPort port_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<window_commands::Dispatcher> dispatcher_;
};

// One table drives the test twice: first with the daemon up, checking the reply and the Agent's
// params for each row, then with the daemon killed, where each row has to fail.
TEST_F(WindowCommandsWithDaemon, relays_reach_the_agent_with_their_parameters_and_pass_its_replies_back) {
  // `args` has the page's camelCase keys and `params` the Agent's snake_case ones, so a row also
  // pins the renaming, such as `targetVersion` to `target_version`.
  struct Case {
    std::string command;
    Value args;
    std::string method;
    Value params;  // exactly as the Agent receives them
  };
  // Some rows pin edge cases: `extra` in the rename is dropped, a rate of 0 and a null provider
  // are passed on, and a missing `runId` arrives as a null `run_id` while an empty one stays an
  // empty string.
  const std::vector<Case> cases = {
      {"host_device_auth_status", Value::object(), "device.auth.status", Value::object()},
      {"host_device_rename", Value{{"deviceName", "  Desk one  "}, {"extra", 1}}, "device.rename",
       Value{{"device_name", "  Desk one  "}}},
      {"host_device_logout", Value::object(), "device.logout", Value::object()},
      {"host_capabilities_refresh", Value::object(), "capabilities.refresh", Value::object()},
      {"host_capability_install_start", Value{{"capability", "c1"}}, "capability.install.start",
       Value{{"capability", "c1"}}},
      {"host_capability_install_cancel", Value{{"capability", "c1"}}, "capability.install.cancel",
       Value{{"capability", "c1"}}},
      {"host_capability_uninstall", Value{{"capability", "c1"}}, "capability.uninstall", Value{{"capability", "c1"}}},
      {"host_capability_upgrade_start", Value{{"capability", "c1"}, {"targetVersion", "2.0"}},
       "capability.upgrade.start", Value{{"capability", "c1"}, {"target_version", "2.0"}}},
      {"host_capability_model_providers_list", Value{{"capability", "c1"}}, "capability.model_providers.list",
       Value{{"capability", "c1"}}},
      {"host_capability_model_providers_upsert", Value{{"capability", "c1"}, {"revision", "7"}, {"provider", nullptr}},
       "capability.model_providers.upsert", Value{{"capability", "c1"}, {"provider", nullptr}, {"revision", "7"}}},
      {"host_capability_model_providers_delete",
       Value{{"capability", "c1"}, {"revision", "8"}, {"providerId", "p1"}}, "capability.model_providers.delete",
       Value{{"capability", "c1"}, {"provider_id", "p1"}, {"revision", "8"}}},
      {"host_capability_model_providers_discover", Value{{"capability", "c1"}, {"discover", Value::array({1, "x"})}},
       "capability.model_providers.discover", Value{{"capability", "c1"}, {"discover", Value::array({1, "x"})}}},
      {"host_traffic_control_get", Value::object(), "traffic_control.get", Value::object()},
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", 0}}, "traffic_control.set",
       Value{{"rate_bytes_per_second", 0}}},
      {"host_running_sessions", Value::object(), "sessions.running.list", Value::object()},
      {"host_background_tasks", Value{{"sessionId", "s1"}}, "sessions.background_tasks.list",
       Value{{"session_id", "s1"}}},
      {"host_background_task_stop", Value{{"sessionId", "s1"}, {"taskId", "t1"}}, "sessions.background_tasks.stop",
       Value{{"run_id", nullptr}, {"session_id", "s1"}, {"task_id", "t1"}}},
      {"host_background_task_stop", Value{{"sessionId", "s1"}, {"taskId", "t1"}, {"runId", ""}},
       "sessions.background_tasks.stop", Value{{"run_id", ""}, {"session_id", "s1"}, {"task_id", "t1"}}},
      {"host_diagnostics_self_check", Value::object(), "diagnostics.self_check", Value::object()},
  };
  Value methods = Value::object();
  // Each method answers with its own name, so a command relayed to the wrong method shows in its
  // reply. The two stop rows share a method and simply write the same answer twice.
  for (const Case& c : cases) methods[c.method] = Value{{"result", {{"answered", c.method}, {"list", {1, 2}}}}};
  methods["capabilities.overview"] = Value{{"result", {{"capabilities", Value::array({Value{{"name", "c1"}}})}}}};
  start(methods);

  for (const Case& c : cases) {
    // The count is taken afresh for each row because a method may occur twice: for the second stop
    // row it goes from 1 to 2.
    const std::size_t before = received(c.method).size();
    const CommandReply reply = call(c.command, c.args);
    // The reply is compared as text, so compact JSON with its keys in alphabetical order is part
    // of what is checked.
    EXPECT_EQ(reply, (CommandReply{.ok = true, .json = R"({"answered":")" + c.method + R"(","list":[1,2]})"}))
        << c.command;
    const auto params = received(c.method);
    // This has to be fatal, since `back()` on an empty list is undefined.
    ASSERT_EQ(params.size(), before + 1) << c.method;
    EXPECT_EQ(params.back(), c.params) << c.command;
  }
  // The rename reached the Agent's own ledger as sent, blanks and all.
  const std::string ledger = testsupport::read_file(agent_.dir() / "ledger-a.jsonl");
  EXPECT_NE(ledger.find(R"("device_name":"  Desk one  ")"), std::string::npos) << ledger;

  // The overview comes back with what the daemon adds to it.
  const CommandReply overview = call("host_capabilities_overview");
  ASSERT_TRUE(overview.ok) << overview.json;
  EXPECT_EQ(value_of(overview)["capabilities"][0]["name"], "c1") << overview.json;
  // This is the total since the start of the test, so nothing but the command just sent may have
  // asked the Agent for its overview.
  EXPECT_EQ(received("capabilities.overview").size(), 1u);
  // The port is not cleared before this, so the check covers `start`, all the relays and the
  // overview.
  EXPECT_EQ(port_.calls(), std::vector<std::string>{}) << "a relay touched the window";

  // With the daemon gone every relay fails with the connection's text, and
  // the status poll goes on from its fallbacks.
  daemon_->kill(SIGKILL);
  (void)daemon_->wait();
  // The wait comes before this so that the process has ended when the loop below starts; otherwise
  // a first relay might still reach it.
  daemon_.reset();
  for (const Case& c : cases) {
    const CommandReply reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    // A lost connection gives a plain JSON string, unlike an Agent's failure, which gives an
    // object with a code. The type is asserted before the text is read out as a string.
    const Value text = value_of(reply);
    ASSERT_TRUE(text.is_string()) << reply.json;
    EXPECT_TRUE(text.get<std::string>().starts_with("failed to connect to background host: ")) << reply.json;
  }
  const CommandReply status = call("host_status");
  // The poll itself succeeds without a daemon; the failure is told only by the `service` field.
  ASSERT_TRUE(status.ok);
  EXPECT_EQ(value_of(status)["service"], "failed");
}

TEST_F(WindowCommandsWithDaemon, an_agent_failure_reaches_the_page_as_an_object_with_its_data_only_when_it_has_some) {
  // The two scripted errors differ in that only the first carries `data`.
  start(Value{{"device.logout", {{"error", {{"code", -32010}, {"message", "still busy"}, {"data", {{"retry", 3}}}}}}},
              {"traffic_control.get", {{"error", {{"code", -32011}, {"message", "no limit"}}}}}});
  EXPECT_EQ(call("host_device_logout"),
            (CommandReply{.ok = false, .json = R"({"code":-32010,"data":{"retry":3},"message":"still busy"})"}));
  // Without data the key is left out altogether, not sent as null; the exact text would show the
  // difference.
  EXPECT_EQ(call("host_traffic_control_get"),
            (CommandReply{.ok = false, .json = R"({"code":-32011,"message":"no limit"})"}));
  // A method the Agent does not know comes back the same way.
  const Value unknown = value_of(call("host_running_sessions"));
  // -32601 is JSON-RPC's code for an unknown method; the script above has no entry for
  // `sessions.running.list`.
  EXPECT_EQ(unknown["code"], -32601) << unknown;
  EXPECT_FALSE(unknown.contains("data")) << unknown;
}

TEST_F(WindowCommandsWithDaemon, a_bind_replies_the_status_with_its_own_outcome_only) {
  // This Agent's routing answer would read as a hand-over frozen towards no
  // slot; the upgrade coordinator, which would report that, is held.
  testsupport::Child helper({"/bin/sleep", "600"});
  // An array scripts one answer per call, in order: the first bind is refused with 1006 and the
  // second succeeds. The helper process is declared before this and lives to the end of the test,
  // as the daemon's environment refers to it.
  start(Value{{"routing.state", {{"result", {{"enabled", true}}}}},
              {"device.bind",
               Value::array({Value{{"error", {{"code", 1006}, {"message", "bad token"}}}}, Value{{"result", {}}}})}},
        {owned_by(helper)});
  const CommandReply refused = call("host_bind", Value{{"token", " tok-1 "}});
  // A refused bind is still an ok reply, because the reply is the status and the refusal is its
  // `error` field. The page gets a fixed sentence there, not the Agent's "bad token".
  ASSERT_TRUE(refused.ok) << refused.json;
  const std::string failure = "device authorization failed; obtain a new token and try again.";
  EXPECT_EQ(value_of(refused)["error"], failure);
  EXPECT_EQ(value_of(refused)["service"], "running");
  // The failure also stays in the shared state, which gives the second bind something to clear.
  EXPECT_EQ(*state_->error.lock(), failure);

  // An older failure in the settings slot does not make the next bind look
  // failed, and a success clears the error slot.
  *state_->settings_error.lock() = "service.toml: unreadable";
  const CommandReply bound = call("host_bind", Value{{"token", "tok-2"}, {"reauthorizeConfirmed", true}});
  ASSERT_TRUE(bound.ok) << bound.json;
  EXPECT_TRUE(value_of(bound)["error"].is_null()) << bound.json;
  EXPECT_FALSE(state_->error.lock()->has_value());
  // With the error slot empty the status poll shows the settings error, which the bind reply just
  // above left out.
  EXPECT_EQ(value_of(call("host_status"))["error"], "service.toml: unreadable");

  const auto binds = received("device.bind");
  ASSERT_EQ(binds.size(), 2u);
  // The blanks around " tok-1 " are trimmed, and `reauthorize_confirmed` is absent, not false,
  // when the page did not send it.
  EXPECT_EQ(binds[0], (Value{{"enrollment_token", "tok-1"}}));
  EXPECT_EQ(binds[1], (Value{{"enrollment_token", "tok-2"}, {"reauthorize_confirmed", true}}));
}

TEST_F(WindowCommandsWithDaemon, the_status_poll_and_the_diagnostics_preview_come_from_the_daemon) {
  start();
  const Value status = value_of(call("host_status"));
  EXPECT_EQ(status["service"], "running");
  // Fatal, because the next line reads the first element.
  ASSERT_EQ(status["generations"].size(), 1u);
  EXPECT_EQ(status["generations"][0]["slot"], "a");
  EXPECT_TRUE(status["navigate_tab"].is_null());
  EXPECT_EQ(status["version"], "2.3.4");

  const CommandReply preview = call("diagnostics_preview");
  ASSERT_TRUE(preview.ok) << preview.json;
  const Value report = value_of(preview);
  // `agent_upgrade` marks a preview made by the daemon; the one made without it has just `body`
  // and `bound`.
  EXPECT_TRUE(report.contains("agent_upgrade")) << report;
  EXPECT_TRUE(report["body"].is_string());
  EXPECT_TRUE(report["bound"].is_boolean());
}

// A report goes through the daemon while it runs, else straight from here.
TEST_F(WindowCommandsWithDaemon, a_diagnostic_report_is_sent_by_the_daemon_or_without_it_from_here) {
  testsupport::DiagnosticService service;
  // The variables are set for this process, which sends the last report itself, and passed to
  // `start` as well for the daemon, which sends the one before.
  testsupport::ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", service.origin());
  testsupport::ScopedEnv ca("CURL_CA_BUNDLE", service.ca_bundle().string());
  // A clean graphical session: no security-session finding blocks the report.
  start(Value::object(), {"KESTRUNE_DESKTOP_CLOUD_BASE_URL=" + service.origin(),
                          "CURL_CA_BUNDLE=" + service.ca_bundle().string(),
                          "SSH_AUTH_SOCK=" + (root_ / "agent.sock").string(), "SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"});
  const std::string unbound_body = value_of(call("diagnostics_preview"))["body"];
  EXPECT_EQ(call("diagnostics_submit", Value{{"body", unbound_body}}), fails_with("bind this device first"));

  // The device is bound in the root directory while the daemon runs, and the next preview has to
  // see it without a restart.
  signed_request::bind(root_.path(), signed_request::device_json(service.origin(), signed_request::keys(11)));
  const Value preview = value_of(call("diagnostics_preview"));
  EXPECT_EQ(preview["bound"], true);
  EXPECT_EQ(call("diagnostics_submit", Value{{"body", preview["body"]}}),
            (CommandReply{.ok = true, .json = R"({"status":"accepted"})"}));

  daemon_->kill(SIGKILL);
  (void)daemon_->wait();
  daemon_.reset();
  const Value local = value_of(call("diagnostics_preview"));
  // The two fields are `bound` and `body`, so the size shows that this preview was made here and
  // not by a daemon.
  EXPECT_EQ(local.size(), 2u) << local;
  EXPECT_EQ(local["bound"], true);
  EXPECT_EQ(call("diagnostics_submit", Value{{"body", local["body"]}}),
            (CommandReply{.ok = true, .json = R"({"status":"accepted"})"}));
  const auto requests = service.requests();
  // Three reports were submitted but two arrive: the unbound one is refused before it reaches the
  // service. The second entry is therefore the one sent without the daemon.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], local["body"]);
}

// The update check and the forced upgrade pass on what the daemon says,
// reading the same as a direct request.
TEST_F(WindowCommandsWithDaemon, the_update_commands_pass_on_the_daemons_replies) {
  start();
  auto direct = remote::HostClient::connect(root_.path());
  ASSERT_TRUE(direct);
  // The direct request supplies the expected error, so the daemon's wording is not repeated here.
  auto forced = direct->agent_update_force_apply("abc123");
  ASSERT_FALSE(forced) << "the daemon now serves forced upgrades: check the command's success reply";
  EXPECT_EQ(call("agent_update_force_apply", Value{{"confirmed", true}, {"targetCommit", "abc123"}}),
            fails_with(forced.error()));
  // The forced upgrade refreshes the tray whatever its outcome.
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"refresh checking=no service=running"});

  // Drops the forced upgrade's refresh, so the list checked at the end belongs to the update check
  // alone.
  port_.clear();
  const CommandReply checked = call("update_check");
  // Either outcome is accepted as long as the command and the state's own check agree: the same
  // phase on success, the same error on failure.
  auto expected = state_->update_check();
  EXPECT_EQ(checked.ok, expected.has_value()) << checked.json;
  if (expected) {
    EXPECT_EQ(value_of(checked)["phase"], expected->to_json()["phase"]);
  } else {
    EXPECT_EQ(checked, fails_with(expected.error()));
  }
  // The tray is refreshed once as the check begins and once as it ends. The direct check on the
  // state ran too, so these two entries also show that it refreshes nothing itself.
  EXPECT_EQ(port_.calls(), (std::vector<std::string>{"refresh checking=yes service=running",
                                                     "refresh checking=no service=running"}));
}

TEST_F(WindowCommandsWithDaemon, a_quit_stops_the_service_replies_null_and_then_exits_the_application) {
  start();
  await_first_push();
  // Read while the Agent still runs, since its end is checked by this number after the quit.
  const std::uint32_t agent = agent_pid();
  const CommandReply reply = call("app_quit");
  EXPECT_EQ(reply, (CommandReply{.ok = true, .json = "null"}));
  // The exit may be recorded only after the reply has been returned, so the test waits for it
  // before comparing the list.
  ASSERT_TRUE(port_.await_calls(1));
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"exit 0"});
  EXPECT_EQ(received("service.stop").size(), 1u);
  // The Agent's process is given time to end, but the lock on the root has to be free as soon as
  // it is gone.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::gone(agent); }, 20s));
  EXPECT_TRUE(testsupport::lock_free(root_.path()));
  (void)daemon_->wait();
  // No signal is sent in this test: the wait before this returns because the quit itself ended the
  // daemon.
  daemon_.reset();
}

}  // namespace
