// The management window's commands without a display and without a daemon:
// the command names, how arguments are read and refused, what the commands
// do to the window (through a recording port) and to the shared state, and
// that waiting commands never hold up the others.
#include "commands/window_commands.hpp"

#include <gtest/gtest.h>

#include "app/commands/recording_port.hpp"

#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "support/scripted_hostd.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using window_commands::CommandReply;
using window_commands::Dispatcher;
using windowtest::RecordingPort;
using windowtest::Replies;

// The reply text expected when a worker ends by an exception instead of returning a result.
constexpr std::string_view worker_ended = "工作线程异常结束";

using windowtest::fails_with;

// Gives each test its own data root, state, recording port and dispatcher, with no daemon behind
// them. The order of the members matters: the environment is set before the state is built, and
// the dispatcher, declared last, is destroyed first, while the port and state it was given still
// exist.
class WindowCommands : public ::testing::Test {
 protected:
  // Lets the port note whether an update check was running at each refresh.
  WindowCommands() { port_.watch(*state_); }

  CommandReply call(std::string_view name, const Value& args = Value::object()) {
    return windowtest::call(dispatcher_, name, args);
  }
  static Value value(const CommandReply& reply) { return windowtest::value_of(reply); }

  TempDir root_;
  testsupport::EndsWhatNames ends_{root_.path()};
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
  // The official address that open_cloud_web compares its argument with and returns.
  ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://cloud.test"};
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>(
      app::AppState::Init{root_.path(), "2.3.4", gui_relaunch::RelaunchTarget::current(),
                          remote::Backend(root_.path()), settings::Settings::defaults(), std::nullopt, std::nullopt});
  RecordingPort port_;
  Dispatcher dispatcher_{state_, port_};
};

// Comparing the whole vector pins the order of the names as well as their number. The near misses
// differ by case, by a space at either end or by a lost letter, so matching has to be exact; the
// empty name is refused too.
TEST(WindowCommandNames, are_the_thirty_and_nothing_near_them) {
  const std::vector<std::string_view> expected = {
      "host_device_auth_status", "host_device_rename", "host_device_logout", "host_capabilities_overview",
      "host_capabilities_refresh", "host_capability_install_start", "host_capability_install_cancel",
      "host_capability_uninstall", "host_capability_upgrade_start", "host_capability_model_providers_list",
      "host_capability_model_providers_upsert", "host_capability_model_providers_delete",
      "host_capability_model_providers_discover", "host_traffic_control_get", "host_traffic_control_set",
      "host_running_sessions", "host_background_tasks", "host_background_task_stop", "host_diagnostics_self_check",
      "host_status", "host_bind", "update_settings", "update_check", "update_apply", "agent_update_force_apply",
      "app_quit", "diagnostics_preview", "diagnostics_submit", "open_permission_pane", "open_cloud_web"};
  EXPECT_EQ(window_commands::command_names(), expected);
  for (std::string_view name : expected) EXPECT_TRUE(window_commands::is_command(name)) << name;
  for (std::string_view near : {"Host_status", "host_status ", " host_status", "host_statu", "", "HOST_BIND"})
    EXPECT_FALSE(window_commands::is_command(near)) << near;
}

// A declined call returns false and leaves its sink alone. The two names differ from real commands
// by a capital letter and by a trailing space, so a loose match would quit the application or open
// a pane.
TEST_F(WindowCommands, an_unknown_name_is_declined_and_nothing_runs) {
  Replies replies;
  EXPECT_FALSE(dispatcher_.dispatch("App_quit", Value::object(), replies.sink()));
  EXPECT_FALSE(dispatcher_.dispatch("open_permission_pane ", Value{{"pane", "files"}}, replies.sink()));
  EXPECT_EQ(replies.count(), 0u);
  EXPECT_TRUE(port_.calls().empty());
}

// Every refused argument fails before anything runs: no daemon is
// involved, so a call that got past its arguments would fail differently.
TEST_F(WindowCommands, refuse_arguments_of_the_wrong_kind_naming_key_and_command) {
  struct Case {
    std::string command;
    Value args;
    // The key that the failure text has to name.
    std::string key;
  };
  // A required key fails the same way whether it is missing, null or of another type. The rate
  // takes neither a negative number, a fraction nor a number in a string.
  const std::vector<Case> cases = {
      {"host_device_rename", Value::object(), "deviceName"},
      {"host_device_rename", Value{{"deviceName", nullptr}}, "deviceName"},
      {"host_device_rename", Value{{"deviceName", 7}}, "deviceName"},
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", -1}}, "rateBytesPerSecond"},
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", 1.5}}, "rateBytesPerSecond"},
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", "5"}}, "rateBytesPerSecond"},
      {"host_traffic_control_set", Value::object(), "rateBytesPerSecond"},
      {"host_capability_model_providers_upsert", Value{{"capability", "c"}, {"revision", "r"}}, "provider"},
      {"host_capability_model_providers_upsert", Value{{"capability", "c"}, {"revision", 3}, {"provider", 1}},
       "revision"},
      {"host_capability_model_providers_delete", Value{{"capability", "c"}, {"revision", 3}, {"providerId", "p"}},
       "revision"},
      {"host_capability_model_providers_discover", Value{{"capability", "c"}}, "discover"},
      // Read in order: the first bad one is named.
      {"host_capability_upgrade_start", Value{{"capability", false}, {"targetVersion", false}}, "capability"},
      {"host_background_task_stop", Value{{"sessionId", "s"}, {"taskId", "t"}, {"runId", 5}}, "runId"},
      {"host_bind", Value{{"token", "t"}, {"reauthorizeConfirmed", "yes"}}, "reauthorizeConfirmed"},
      {"host_bind", Value{{"reauthorizeConfirmed", true}}, "token"},
      {"agent_update_force_apply", Value{{"targetCommit", "abc"}}, "confirmed"},
      {"agent_update_force_apply", Value{{"confirmed", true}}, "targetCommit"},
      {"update_settings", Value{{"theme", 1}, {"launchAtLogin", "on"}}, "launchAtLogin"},
      {"diagnostics_submit", Value::object(), "body"},
      {"open_permission_pane", Value{{"pane", nullptr}}, "pane"},
      {"open_cloud_web", Value{{"url", 3}}, "url"},
  };
  // Each message must name both the key and the command. The fixed start tells a refusal from the
  // connection failure that a call would give once past its arguments.
  for (const Case& c : cases) {
    const CommandReply reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok) << c.command << " " << c.args.dump();
    const Value text = value(reply);
    ASSERT_TRUE(text.is_string()) << reply.json;
    const std::string message = text.get<std::string>();
    EXPECT_NE(message.find(c.key), std::string::npos) << message;
    EXPECT_NE(message.find(c.command), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("invalid argument ")) << message;
  }
  // No window call was made and no settings file was written, so even update_settings stopped at
  // its bad key, although other keys came with it.
  EXPECT_TRUE(port_.calls().empty());
  EXPECT_FALSE(fs::exists(layout::service_settings(root_.path())));
}

// Past its arguments a relay reaches for the daemon, which is not there:
// the connection's own text, as a string.
TEST_F(WindowCommands, take_extra_keys_null_optionals_and_the_edge_integers) {
  // 0 and 18446744073709551615, which is 2^64 - 1, are the two ends of an unsigned 64-bit rate;
  // reading it as signed or as a double would lose the upper one. A null provider counts as given,
  // while the list above refuses a missing one. A command without arguments accepts even a plain
  // string in place of the object.
  const std::vector<std::pair<std::string, Value>> accepted = {
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", 0}, {"extra", Value::array()}}},
      {"host_traffic_control_set", Value{{"rateBytesPerSecond", 18446744073709551615ULL}}},
      {"host_capability_model_providers_upsert", Value{{"capability", "c"}, {"revision", "r"}, {"provider", nullptr}}},
      {"host_background_task_stop", Value{{"sessionId", "s"}, {"taskId", "t"}, {"runId", nullptr}}},
      {"host_device_auth_status", Value("not an object")},
  };
  for (const auto& [command, args] : accepted) {
    const CommandReply reply = call(command, args);
    EXPECT_FALSE(reply.ok);
    // Failing to connect is the proof of acceptance here: a refused argument would start with
    // "invalid argument".
    EXPECT_TRUE(value(reply).get<std::string>().starts_with("failed to connect to background host: ")) << reply.json;
  }
}

// The relayed params as the daemon reads them: camelCase arguments under
// their snake_case keys, and a stop's `run_id` always present.
TEST_F(WindowCommands, relays_send_the_params_under_their_keys_and_a_missing_run_id_as_null) {
  testsupport::ScriptedHostd hostd(root_.path(), {{"sessions.background_tasks.stop", Value{{"stopped", true}}}});
  struct Case {
    Value args;
    // What the daemon must receive. A missing and a null runId both become null, but an empty
    // string stays an empty string.
    Value run_id;
  };
  const std::vector<Case> cases = {
      {Value{{"sessionId", "s1"}, {"taskId", "t1"}}, nullptr},
      {Value{{"sessionId", "s1"}, {"taskId", "t1"}, {"runId", nullptr}}, nullptr},
      {Value{{"sessionId", "s1"}, {"taskId", "t1"}, {"runId", ""}}, ""},
      {Value{{"sessionId", "s1"}, {"taskId", "t1"}, {"runId", "r9"}}, "r9"},
  };
  for (const Case& c : cases) {
    const CommandReply reply = call("host_background_task_stop", c.args);
    ASSERT_TRUE(reply.ok) << reply.json;
    EXPECT_EQ(value(reply), Value({{"stopped", true}}));
  }
  const auto requests = hostd.requests();
  // One request for each call, in the order of the cases; the check also has to stop the test
  // before the indexing below.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(requests[i]["method"], "sessions.background_tasks.stop");
    // The whole object is compared, so a camelCase key left in the params, or a run_id left out,
    // would fail.
    EXPECT_EQ(requests[i]["params"], Value({{"run_id", cases[i].run_id}, {"session_id", "s1"}, {"task_id", "t1"}}))
        << cases[i].args.dump();
  }
}

TEST_F(WindowCommands, settings_checks_fail_first_in_order_and_save_nothing) {
  struct Case {
    Value args;
    std::string failure;  // empty: accepted
  };
  const std::string bad_base = "更新源必须是有效的 HTTP(S) 地址，且不能包含凭据、查询参数或片段";
  const std::vector<Case> cases = {
      {Value{{"theme", "blue"}, {"updateBase", "ftp://x"}}, "invalid appearance setting"},
      {Value{{"locale", "en-US"}}, "invalid language setting"},
      {Value{{"locale", "EN"}}, "invalid language setting"},
      {Value{{"theme", "dark"}, {"locale", "xx"}}, "invalid language setting"},
      {Value{{"locale", "xx"}, {"theme", "blue"}}, "invalid appearance setting"},
      {Value{{"updateBase", "https://user@updates.test/"}}, bad_base},
      {Value{{"updateBase", "https://updates.test/?q=1"}}, bad_base},
  };
  // Seeds the shared error slot, to show that a refused save neither clears nor replaces what it
  // holds.
  state_->set_error("older failure");
  for (const Case& c : cases) EXPECT_EQ(call("update_settings", c.args), fails_with(c.failure)) << c.args.dump();
  EXPECT_FALSE(fs::exists(layout::service_settings(root_.path())));
  EXPECT_EQ(*state_->error.lock(), "older failure");
  EXPECT_TRUE(port_.calls().empty());
}

// A successful save replies a status without any older failure, though the
// status the tray reads still shows the missing daemon.
TEST_F(WindowCommands, a_settings_save_replies_its_own_outcome_and_refreshes_the_tray) {
  state_->set_error("older failure");
  // An empty locale is accepted and comes back as "system".
  const CommandReply saved = call("update_settings", Value{{"theme", "dark"}, {"locale", ""}});
  ASSERT_TRUE(saved.ok) << saved.json;
  const Value status = value(saved);
  EXPECT_EQ(status["theme"], "dark");
  EXPECT_EQ(status["locale"], "system");
  // The reply speaks for the save alone: the daemon is still missing, yet its failure stays out of
  // this status.
  EXPECT_TRUE(status["error"].is_null()) << status["error"];
  EXPECT_FALSE(state_->error.lock()->has_value());
  EXPECT_NE(testsupport::read_file(layout::service_settings(root_.path())).find("theme = \"dark\""), std::string::npos);
  // One refresh, and the status handed to the tray does read the daemon, hence "failed" beside a
  // successful reply.
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"refresh checking=no service=failed"});

  // Without any argument nothing is written, the slot is cleared, the tray
  // refreshed all the same.
  state_->set_error("older failure");
  // The file's time is taken before the empty call, so a rewrite with the same contents can be
  // noticed too.
  const auto written = fs::last_write_time(layout::service_settings(root_.path()));
  const CommandReply nothing = call("update_settings");
  ASSERT_TRUE(nothing.ok);
  EXPECT_TRUE(value(nothing)["error"].is_null());
  EXPECT_FALSE(state_->error.lock()->has_value());
  EXPECT_EQ(fs::last_write_time(layout::service_settings(root_.path())), written);
  // The recorded calls add up over the test: one refresh from the save, one from the empty call.
  EXPECT_EQ(port_.calls().size(), 2u);

  // The status poll itself still shows what is wrong.
  EXPECT_TRUE(value(call("host_status"))["error"].get<std::string>().starts_with("failed to connect"));
}

// The command itself succeeds even though the bind does not: the failure travels in the status's
// error field, and the same text is kept in the shared slot.
TEST_F(WindowCommands, a_failed_bind_replies_a_status_with_the_bind_failure_and_keeps_it_for_the_tray) {
  const CommandReply reply = call("host_bind", Value{{"token", "t"}});
  ASSERT_TRUE(reply.ok) << reply.json;
  const std::string failure = value(reply)["error"].get<std::string>();
  EXPECT_TRUE(failure.starts_with("failed to connect to background host: ")) << failure;
  EXPECT_EQ(*state_->error.lock(), failure);
}

TEST_F(WindowCommands, the_tray_bind_tab_reaches_the_page_once) {
  dispatcher_.navigate_to_tab("device");
  // The window is shown before the event is sent, and the tab travels as a JSON string.
  EXPECT_EQ(port_.calls(), (std::vector<std::string>{"show", "emit service-navigate-tab \"device\""}));
  // The first status read takes the pending tab with it, so the second finds null and the page is
  // not sent to the tab again.
  EXPECT_EQ(value(call("host_status"))["navigate_tab"], "device");
  EXPECT_TRUE(value(call("host_status"))["navigate_tab"].is_null());
}

// The running flag is set before the first refresh and cleared before the second, also when the
// check fails; otherwise the tray would go on showing a check that is over.
TEST_F(WindowCommands, the_update_check_shows_on_the_tray_while_it_runs_and_fails_with_the_daemons_text) {
  const CommandReply reply = call("update_check");
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(value(reply).get<std::string>().starts_with("failed to connect to background host: ")) << reply.json;
  EXPECT_EQ(port_.calls(), (std::vector<std::string>{"refresh checking=yes service=failed",
                                                     "refresh checking=no service=failed"}));
  EXPECT_FALSE(state_->update_check_running.load());
  // The failure belongs to the reply only; the shared slot stays empty, unlike after a failed
  // bind.
  EXPECT_FALSE(state_->error.lock()->has_value());
}

// False is a valid argument, so it is not refused as one of the wrong kind; it meets its own text,
// asking for explicit confirmation, before the daemon or the window is involved.
TEST_F(WindowCommands, a_force_upgrade_needs_a_true_confirmation_and_asks_nothing_without_it) {
  EXPECT_EQ(call("agent_update_force_apply", Value{{"confirmed", false}, {"targetCommit", "abc"}}),
            fails_with("强制升级需要明确确认中断会话"));
  EXPECT_TRUE(port_.calls().empty());
  // Confirmed, it reaches for the daemon and refreshes the tray whatever the
  // outcome; the failure is the connection's text.
  const CommandReply reply = call("agent_update_force_apply", Value{{"confirmed", true}, {"targetCommit", "abc"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_TRUE(value(reply).get<std::string>().starts_with("failed to connect to background host: "));
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"refresh checking=no service=failed"});
}

// Counting the keys keeps further fields from slipping into the reply. The body must carry the
// version the state was built with, 2.3.4, and without a daemon the device counts as not bound.
TEST_F(WindowCommands, the_local_diagnostics_preview_has_only_body_and_bound) {
  const CommandReply reply = call("diagnostics_preview");
  ASSERT_TRUE(reply.ok) << reply.json;
  const Value preview = value(reply);
  EXPECT_TRUE(preview["body"].is_string());
  EXPECT_EQ(preview["bound"], false);
  EXPECT_EQ(preview.size(), 2u) << preview.dump();
  EXPECT_NE(preview["body"].get<std::string>().find("2.3.4"), std::string::npos);
}

TEST_F(WindowCommands, the_openers_reply_before_dispatch_returns) {
  struct Case {
    std::string command;
    Value args;
    CommandReply reply;
  };
  // Pane names match exactly, so a capital letter or a trailing space makes them unknown. A
  // missing or blank url means the configured address. A url on the same host is accepted, but the
  // reply is the bare base, without path, query or fragment. Another host and plain http are
  // refused with different texts.
  const std::vector<Case> cases = {
      {"open_permission_pane", Value{{"pane", "full_disk"}}, {.ok = true, .json = "null"}},
      {"open_permission_pane", Value{{"pane", "Files"}}, fails_with("未知的权限设置入口")},
      {"open_permission_pane", Value{{"pane", "files "}}, fails_with("未知的权限设置入口")},
      {"open_cloud_web", Value::object(), {.ok = true, .json = "\"https://cloud.test\""}},
      {"open_cloud_web", Value{{"url", "  "}}, {.ok = true, .json = "\"https://cloud.test\""}},
      {"open_cloud_web", Value{{"url", "https://cloud.test/a?b#c"}}, {.ok = true, .json = "\"https://cloud.test\""}},
      {"open_cloud_web", Value{{"url", "https://evil.test"}}, fails_with("仅允许打开当前环境对应的官方 Web 端地址")},
      {"open_cloud_web", Value{{"url", "http://cloud.test"}}, fails_with("仅允许打开 HTTPS 官方入口地址")},
  };
  for (const Case& c : cases) {
    Replies replies;
    ASSERT_TRUE(dispatcher_.dispatch(c.command, c.args, replies.sink()));
    // Counted without waiting: a reply from another thread could still be on its way here, and
    // await() alone would accept it late.
    ASSERT_EQ(replies.count(), 1u) << c.command << " replied later";
    EXPECT_EQ(replies.await(), c.reply) << c.command << " " << c.args.dump();
  }
}

TEST_F(WindowCommands, update_apply_waits_for_the_relaunch_and_passes_its_failure_on) {
  Replies replies;
  ASSERT_TRUE(dispatcher_.dispatch("update_apply", Value::object(), replies.sink()));
  // Once the port has recorded the call, the worker is inside the update, so the zero replies
  // below mean the command is waiting, not that it has yet to start.
  ASSERT_TRUE(port_.await_calls(1));
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"update_and_relaunch as before"});
  EXPECT_EQ(replies.count(), 0u);
  // The port fails with this text, and the command must hand it on unchanged as its own failure.
  port_.release_updates("正在更新 Kestrune Service");
  EXPECT_EQ(replies.await(), fails_with("正在更新 Kestrune Service"));
  // The port stays released, so the next call runs straight through; success replies with an empty
  // JSON string.
  port_.release_updates(std::nullopt);
  EXPECT_EQ(call("update_apply"), (CommandReply{.ok = true, .json = "\"\""}));
}

// Commands that wait (a bind on a hung daemon, a long update) never hold up
// the others: each call has a thread of its own.
TEST_F(WindowCommands, waiting_commands_never_hold_up_the_others) {
  Replies waiting;
  // Enough calls at once that a pool with fewer threads would have none left for the commands
  // below.
  constexpr std::size_t blocked = 40;
  for (std::size_t i = 0; i < blocked; ++i) ASSERT_TRUE(dispatcher_.dispatch("update_apply", Value::object(), waiting.sink()));
  // All 40 calls are inside the port at the same time, each on a blocked thread.
  ASSERT_TRUE(port_.await_calls(blocked));
  EXPECT_FALSE(call("host_traffic_control_get").ok);
  // Answered while the 40 still wait, as the zero count on the next line confirms.
  EXPECT_TRUE(call("host_status").ok);
  EXPECT_EQ(waiting.count(), 0u);
  port_.release_updates(std::nullopt);
  // Index 39 is the last of the 40 replies. Waiting for it also keeps the sink alive until no call
  // can write to it any more.
  EXPECT_TRUE(waiting.await(blocked - 1).has_value());
}

TEST_F(WindowCommands, a_worker_that_ends_abnormally_fails_that_call_only) {
  // The bridge keeps nothing of a failed call: the next one runs as usual.
  auto failing = window_commands::run_blocking([]() -> kestrune::Result<int> { kestrune::panic("boom"); });
  // The panic does not reach the caller; run_blocking turns it into an ordinary failure with the
  // fixed text, and its own message "boom" is not passed on.
  EXPECT_EQ(testsupport::error_of(failing), worker_ended);
  auto fine = window_commands::run_blocking([]() -> kestrune::Result<int> { return 7; });
  EXPECT_EQ(fine, 7);

  // Through the bridge: the pending tab's lock, poisoned by a holder that
  // failed, ends host_status's worker; other commands go on.
  try {
    // The lock is still held when the panic unwinds this block, and that is what poisons it.
    // host_status needs it to read the pending tab.
    auto held = state_->pending_tab.lock();
    kestrune::panic("holder failed");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(call("host_status"), fails_with(worker_ended));
  // This command gets as far as the missing daemon, so the poisoned lock does not spread to it.
  EXPECT_TRUE(call("host_device_auth_status").json.find("failed to connect") != std::string::npos);
}

// Without a daemon the quit stops the Agents here; a service lock that
// another holder keeps means the service did not stop.
TEST_F(WindowCommands, a_quit_that_fails_leaves_the_application_running_and_one_that_succeeds_exits_after_its_reply) {
  // The quit works with the test's own agent program instead of an installed one.
  ScopedEnv agent{"KESTRUNE_DESKTOP_AGENT_BINARY", testsupport::test_agent_program().string()};
  // The lock's directory has to exist before the lock file can be taken in the fresh root.
  fs::create_directories(layout::service_lock(root_.path()).parent_path());
  auto held = instance::InstanceLock::acquire(layout::service_lock(root_.path()));
  // Both layers are checked: the attempt must not have failed, and it must have yielded the lock.
  ASSERT_TRUE(held && held->has_value());
  {
    // Its shutdown waits for the call's thread: an exit it would make is made.
    Dispatcher own{state_, port_};
    const CommandReply refused = windowtest::call(own, "app_quit");
    ASSERT_TRUE(own.shutdown(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(value(refused).get<std::string>().starts_with("Agent stop completed, but background host still holds lock"))
        << refused.json;
    // No exit was recorded. Because the shutdown above has waited for the worker, a late one
    // cannot be missed.
    EXPECT_TRUE(port_.calls().empty());
  }

  // Gives the service lock back, so the same command can now succeed. It goes through the
  // fixture's dispatcher, as the other one has been shut down.
  held->reset();
  Replies replies;
  ASSERT_TRUE(dispatcher_.dispatch("app_quit", Value::object(), replies.sink()));
  EXPECT_EQ(replies.await(), (CommandReply{.ok = true, .json = "null"}));
  // The reply may arrive before the exit is recorded, so the exit needs a wait of its own.
  ASSERT_TRUE(port_.await_calls(1));
  EXPECT_EQ(port_.calls(), std::vector<std::string>{"exit 0"});
}

// Dispatch still returns true for a known name, so the caller does not take it for an unknown
// command, but the sink stays silent. That holds both for an opener, which otherwise replies
// before dispatch returns, and for a command that runs on a worker.
TEST_F(WindowCommands, after_shutdown_calls_are_taken_and_never_answered) {
  ASSERT_TRUE(dispatcher_.shutdown(std::chrono::steady_clock::now() + 10s));
  Replies replies;
  EXPECT_TRUE(dispatcher_.dispatch("open_permission_pane", Value{{"pane", "files"}}, replies.sink()));
  EXPECT_TRUE(dispatcher_.dispatch("host_status", Value::object(), replies.sink()));
  // Dropped as well: neither the "show" nor the "emit" that this makes in normal running is
  // recorded.
  dispatcher_.navigate_to_tab("device");
  EXPECT_EQ(replies.count(), 0u);
  EXPECT_TRUE(port_.calls().empty());
}

}  // namespace
