// "agent.update.force_apply" on the real daemon: two older Agent
// generations with active sessions are stopped and the pending release
// takes slot "a" alone; the confirmation and the shell update helper's hold
// refuse it.
#include <csignal>

#include "process/process_identity.hpp"
#include "support/agent_release.hpp"
#include "support/release_daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::AgentRelease;
using testsupport::wait_until;

const std::string text_unconfirmed = "force upgrade requires explicit confirmation to interrupt sessions";
const std::string text_changed = "pending upgrade version has changed; please reconfirm";
const std::string text_not_needed = "both slots are no longer occupied; force upgrade is not needed";
const std::string text_refused = "Service state does not currently allow forcing an Agent upgrade";

class ForceUpgrade : public testsupport::ReleaseDaemonFixture {
 public:
  void SetUp() override { KESTRUNE_NEEDS_TEST_HOOKS(); }

 protected:
  [[nodiscard]] Value force(const Value& params) const {
    return Value::parse(ask(Value{{"id", 1}, {"method", "agent.update.force_apply"}, {"params", params}}.dump(), 90s));
  }
  [[nodiscard]] Value upgrade_status() const {
    const Value reply = Value::parse(ask(R"({"id":1,"method":"status"})", 30s), nullptr, false);
    return reply.value("result", Value()).value("agent_upgrade", Value());
  }
  static std::string error_of(const Value& reply) { return reply.value("error", Value("")).get<std::string>(); }

  // Two generations run before the daemon starts, each with sessions of
  // its own and an older commit than the published release.
  void start_two_busy_agents() {
    fs::create_directories(root_ / "agent" / "b");
    fs::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
    for (const auto& [slot, sessions] : {std::pair{"a", 2}, std::pair{"b", 3}}) {
      Value script = {{"initialize", {{"agent", {{"version", {{"commit", std::string("old-") + slot}}}}}}},
                      {"methods", {{"status.get", {{"result", {{"activity", {{"own", sessions}}}}}}}}}};
      if (std::string(slot) == "b") script["initialize"]["role"] = "standby";
      agent_.script(slot, script);
      const fs::path program =
          std::string(slot) == "a" ? testsupport::test_agent_program() : root_ / "agent" / slot / "kestrune-agent";
      agents_.push_back(std::make_unique<testsupport::Child>(std::vector<std::string>{
          program.string(), "--config", (root_ / "agent.toml").string(), "--managed-socket-slot", slot}));
    }
    for (const std::string slot : {"a", "b"})
      ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "run" / ("agent-" + slot + ".json")); }, 10s));
  }

  std::vector<std::unique_ptr<testsupport::Child>> agents_;
};

TEST_F(ForceUpgrade, both_busy_old_generations_are_stopped_and_the_release_runs_alone_in_slot_a) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  start_two_busy_agents();
  launch_daemon(server_env({"KESTRUNE_TEST_UPGRADE_CHECK_MS=300"}));
  const std::uint32_t old_a = agent_.starts("a").at(0)["pid"];
  const std::uint32_t old_b = agent_.starts("b").at(0)["pid"];
  // The coordinator found the release; with both slots busy only a forced
  // upgrade reaches it.
  ASSERT_TRUE(wait_until(
      [&] {
        const Value upgrade = upgrade_status();
        return upgrade.value("manual_force_required", false) &&
               upgrade.value("pending_target", Value()).value("commit", "") == next.commit();
      },
      60s, 200ms))
      << upgrade_status().dump();
  EXPECT_EQ(upgrade_status()["affected_sessions"], 5);

  EXPECT_EQ(error_of(force({{"confirmed", "true"}})), text_unconfirmed);
  EXPECT_EQ(error_of(force(Value::object())), text_unconfirmed);
  EXPECT_EQ(error_of(force({{"confirmed", true}, {"target_commit", 7}})), text_changed);
  EXPECT_EQ(error_of(force({{"confirmed", true}, {"target_commit", "0abc"}})), text_changed);
  EXPECT_FALSE(process_identity::exited_process(old_a));

  agent_.script("a", Value{{"initialize", {{"agent", {{"version", {{"commit", next.commit()}}}}}}}});
  EXPECT_EQ(force({{"confirmed", true}, {"target_commit", next.commit()}}),
            Value({{"id", 1}, {"result", {{"applied", true}, {"commit", next.commit()}, {"slot", "a"}}}}));
  EXPECT_TRUE(process_identity::exited_process(old_a));
  EXPECT_TRUE(process_identity::exited_process(old_b));
  ASSERT_EQ(agent_.starts("a").size(), 2U);
  EXPECT_EQ(agent_.starts("a")[1]["argv"][0], (root_ / "agent" / "a" / "kestrune-agent").string());
  EXPECT_EQ(testsupport::read_file(root_ / "agent" / "current"), "a\n");
  EXPECT_FALSE(fs::exists(root_ / "run" / "agent-b.json"));
  // The upgrade is over: nothing pending, and slot "b" is not restarted.
  EXPECT_TRUE(wait_until([&] { return upgrade_status().value("phase", "") == "idle"; }, 20s)) << upgrade_status().dump();
  EXPECT_FALSE(upgrade_status().value("manual_force_required", true));
  EXPECT_EQ(agent_.starts("b").size(), 1U);
}

TEST_F(ForceUpgrade, is_refused_while_the_shell_update_helper_that_started_the_daemon_lives) {
  testsupport::Child helper({"/bin/sleep", "600"});
  auto identity = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(helper.pid()));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  launch_daemon({"KESTRUNE_SERVICE_UPGRADE_OWNER=" + *identity->to_json_text()});
  EXPECT_EQ(error_of(force({{"confirmed", true}})), text_refused);
  helper.kill(SIGKILL);
  (void)helper.wait();
  // The owner is gone: the hold ends and the request goes on to find
  // nothing to force.
  EXPECT_EQ(error_of(force({{"confirmed", true}})), text_not_needed);
}

TEST_F(ForceUpgrade, a_release_that_fails_before_anything_stopped_hands_the_upgrade_back_to_the_coordinator) {
  // Only the forced upgrade fetches the archive (with both slots busy the
  // coordinator stages nothing), and it does not match its digest.
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  server_.publish("agent/" + next.filename(), "not the release");
  start_two_busy_agents();
  launch_daemon({"KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin(), "CURL_CA_BUNDLE=" + server_.ca_bundle().string(),
                 "KESTRUNE_TEST_UPGRADE_CHECK_MS=300"});
  const auto pending = [&] {
    const Value upgrade = upgrade_status();
    return upgrade.value("manual_force_required", false) &&
           upgrade.value("pending_target", Value()).value("commit", "") == next.commit();
  };
  ASSERT_TRUE(wait_until(pending, 60s, 200ms)) << upgrade_status().dump();

  const std::string error = error_of(force({{"confirmed", true}}));
  EXPECT_TRUE(error.starts_with("archive_digest_mismatch: ")) << error;
  for (const std::string slot : {"a", "b"})
    EXPECT_FALSE(process_identity::exited_process(agent_.starts(slot).at(0)["pid"].get<std::uint32_t>())) << slot;
  // The regular upgrade takes over again where it was: the release is still
  // pending, and the failure is no Agent start error.
  EXPECT_TRUE(wait_until([&] { return pending() && upgrade_status().value("phase", "") != "failed"; }, 20s, 100ms))
      << upgrade_status().dump();
  const Value status = Value::parse(ask(R"({"id":1,"method":"status"})", 30s), nullptr, false)["result"];
  EXPECT_NE(status.value("error", Value()), Value(error)) << status.dump();
}

TEST_F(ForceUpgrade, a_release_that_cannot_start_after_the_stop_stays_failed_until_an_agent_runs_again) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  start_two_busy_agents();
  launch_daemon({"KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin(), "CURL_CA_BUNDLE=" + server_.ca_bundle().string(),
                 "KESTRUNE_TEST_UPGRADE_CHECK_MS=300"});
  ASSERT_TRUE(wait_until([&] { return upgrade_status().value("manual_force_required", false); }, 60s, 200ms))
      << upgrade_status().dump();
  const std::uint32_t old_a = agent_.starts("a").at(0)["pid"];
  const std::uint32_t old_b = agent_.starts("b").at(0)["pid"];
  // The new release's Agent exits before it opens its socket.
  agent_.script("a", Value{{"exit_before_socket", 3}});

  const std::string error = error_of(force({{"confirmed", true}}));
  ASSERT_FALSE(error.empty());
  EXPECT_TRUE(process_identity::exited_process(old_a));
  EXPECT_TRUE(process_identity::exited_process(old_b));
  // Shown as a failed upgrade with nothing pending, and as the Agent start
  // error, tick after tick while no Agent runs.
  const auto failed = [&] {
    const Value status = Value::parse(ask(R"({"id":1,"method":"status"})", 30s), nullptr, false)["result"];
    const Value upgrade = status.value("agent_upgrade", Value());
    return upgrade.value("phase", "") == "failed" && upgrade.value("error", "") == error &&
           upgrade.value("pending_target", Value()).is_null() && status.value("error", Value()).is_string();
  };
  EXPECT_TRUE(failed()) << upgrade_status().dump();
  const auto archive_fetches = [&] {
    const auto paths = server_.requested();
    return std::count(paths.begin(), paths.end(), "/agent/" + next.filename());
  };
  const auto fetched = archive_fetches();
  const auto starts = agent_.starts("a").size();
  ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() >= starts + 2; }, 30s))
      << "the coordinator tries the Agent again on its checks";
  // Nor does the regular upgrade that takes up the release meanwhile show
  // itself in place of the failure.
  ASSERT_TRUE(wait_until([&] { return archive_fetches() > fetched; }, 30s)) << "the coordinator stages the release";
  EXPECT_TRUE(failed()) << upgrade_status().dump();

  // Once an Agent runs again and reports its cloud connection, the failure
  // goes.
  agent_.script("a", Value{{"initialize", {{"agent", {{"version", {{"commit", next.commit()}}}}}}},
                           {"methods", {{"status.get", {{"result", {{"agent", {{"cloud", {{"state", "connected"}}}}}}}}}}}});
  EXPECT_TRUE(wait_until([&] { return upgrade_status().value("phase", "") == "idle"; }, 30s, 100ms))
      << upgrade_status().dump();
}

}  // namespace
