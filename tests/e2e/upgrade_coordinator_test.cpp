// The daemon's upgrade coordinator on its own, with real test Agents and the
// loopback download server: checks on its schedule (shortened for tests),
// staging and starting a new Agent release, replacing an Agent that died,
// and stopping cleanly in the middle of its work.
#include <csignal>
#include <sstream>

#include "process/process_identity.hpp"
#include "support/agent_release.hpp"
#include "support/release_daemon_fixture.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/diagnostic_service.hpp"
#include "support/download_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using process_identity::ProcessIdentity;
using testsupport::AgentRelease;
using testsupport::wait_until;

// The coordinator's first check and the spacing of checks in these tests.
const std::string quick_checks = "KESTRUNE_TEST_UPGRADE_CHECK_MS=300";

class UpgradeCoordinator : public testsupport::ReleaseDaemonFixture {
 public:
  void SetUp() override { KESTRUNE_NEEDS_TEST_HOOKS(); }

 protected:
  // The test Agent is the daemon's Agent; releases come from the server.
  void launch(const std::vector<std::string>& extra = {}) { launch_daemon(server_env(extra)); }

  [[nodiscard]] Value call(const std::string& method, std::chrono::seconds timeout = 30s) const {
    const std::string line = ask(Value{{"id", 1}, {"method", method}}.dump(), timeout);
    return Value::parse(line, nullptr, false);
  }
  [[nodiscard]] Value status() const { return call("status").value("result", Value()); }

  [[nodiscard]] std::uint32_t pid_of(const std::string& slot, std::size_t start) const {
    return agent_.starts(slot).at(start)["pid"].get<std::uint32_t>();
  }
  // The methods the Agent process `pid` in `slot` received, with params.
  [[nodiscard]] std::vector<Value> calls_of(const std::string& slot, std::uint32_t pid) const {
    std::vector<Value> found;
    for (const auto& c : agent_.calls(slot))
      if (c["pid"] == pid) found.push_back(c);
    return found;
  }
  [[nodiscard]] bool received(const std::string& slot, std::uint32_t pid, const std::string& method,
                              const Value& params) const {
    for (const auto& c : calls_of(slot, pid))
      if (c["method"] == method && c["params"] == params) return true;
    return false;
  }
  // Waits until the daemon's start-up has brought the slot's first Agent up
  // and the coordinator has seen it serve (its first push of the Service
  // update state has reached it); its pid.
  std::uint32_t serving_agent(const std::string& slot) const {
    const auto pushed = [&] {
      const auto methods = agent_.methods(slot);
      return std::find(methods.begin(), methods.end(), "service.update.status") != methods.end();
    };
    EXPECT_TRUE(wait_until(pushed, 20s)) << Value(agent_.methods(slot)).dump();
    return agent_.starts(slot).empty() ? 0 : pid_of(slot, 0);
  }
  // The generation digest of a live process, as the daemon computes it.
  static std::string digest_of(std::uint32_t pid) {
    auto identity = ProcessIdentity::observe(pid);
    EXPECT_TRUE(identity.has_value());
    if (!identity) return {};
    auto digest = identity->generation();
    EXPECT_TRUE(digest.has_value());
    return digest.value_or("");
  }
  static void kill_and_wait(std::uint32_t pid) {
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return process_identity::exited_process(pid); }, 5s));
  }

};

TEST_F(UpgradeCoordinator, an_agent_that_dies_is_replaced_and_the_new_one_is_told_which_process_died) {
  launch();
  const std::uint32_t first = serving_agent("a");
  ASSERT_NE(first, 0U);
  const std::string digest = digest_of(first);
  kill_and_wait(first);

  // No request asks for it: the coordinator's next tick brings a
  // replacement up.
  ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() >= 2; }, 20s));
  const std::uint32_t second = pid_of("a", 1);
  EXPECT_TRUE(wait_until([&] { return received("a", second, "recover.previous", {{"generation", digest}}); }, 20s))
      << Value(calls_of("a", second)).dump();
  EXPECT_TRUE(wait_until([&] { return status().value("service", "") == "running"; }, 20s)) << status().dump();
  EXPECT_EQ(agent_.starts("a").size(), 2U);
}

// The Service update state goes to the Agent with its members in the
// order of its own writer, while on hostd.sock, like every object there, it
// has its keys sorted.
TEST_F(UpgradeCoordinator, the_service_update_state_keeps_its_member_order_on_the_way_to_the_agent) {
  launch();
  ASSERT_NE(serving_agent("a"), 0U);
  const auto keys_of = [](const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
  };
  const std::vector<std::string> writer_order = {
      "phase",           "available",      "version",    "commit", "built_at", "current_version", "current_commit",
      "checked_at",      "error",          "can_self_update", "install_managed_by", "blocking_agent_upgrade",
      "coexisting"};
  std::optional<nlohmann::ordered_json> pushed;
  std::istringstream ledger(testsupport::read_file(agent_.dir() / "ledger-a.jsonl"));
  for (std::string line; std::getline(ledger, line);) {
    auto request = nlohmann::ordered_json::parse(line);
    if (request.value("method", "") == "service.update.status") pushed = request;
  }
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(keys_of(*pushed), (std::vector<std::string>{"id", "jsonrpc", "method", "params"}));
  EXPECT_EQ(keys_of((*pushed)["params"]), writer_order);

  const auto reply = nlohmann::ordered_json::parse(ask(R"({"id":1,"method":"status"})"));
  std::vector<std::string> sorted = writer_order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys_of(reply["result"]["service_update"]), sorted);
}

TEST_F(UpgradeCoordinator, a_newer_release_is_staged_beside_the_running_agent_and_started_once_that_is_gone) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  // The release's Agent reports its own commit, so the upgrade ends there.
  agent_.script("b", Value{{"initialize", {{"agent", {{"version", {{"commit", next.commit()}}}}}}}});
  launch({quick_checks});
  const std::uint32_t old = serving_agent("a");
  ASSERT_NE(old, 0U);

  // Checked, downloaded, verified and put into the free slot; the running
  // Agent keeps serving meanwhile.
  ASSERT_TRUE(wait_until(
      [&] {
        const Value upgrade = status().value("agent_upgrade", Value());
        return upgrade.value("phase", "") == "preparing" &&
               upgrade.value("pending_target", Value()).value("commit", "") == next.commit() &&
               fs::exists(root_ / "agent" / "b" / ".kestrune-slot-files.json");
      },
      60s, 100ms))
      << status().dump() << testsupport::service_log_text(root_.path());
  EXPECT_EQ(testsupport::read_file(root_ / "agent" / "current"), "a\n");
  EXPECT_TRUE(agent_.starts("b").empty());
  const auto paths = server_.requested();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/" + next.filename()), 1);

  // With the old Agent gone, the staged one starts in its slot, is told
  // which process it replaces and becomes the serving Agent.
  const std::string digest = digest_of(old);
  kill_and_wait(old);
  ASSERT_TRUE(wait_until([&] { return !agent_.starts("b").empty(); }, 30s));
  const std::uint32_t started = pid_of("b", 0);
  EXPECT_EQ(agent_.starts("b")[0]["argv"][0], (root_ / "agent" / "b" / "kestrune-agent").string());
  EXPECT_TRUE(wait_until([&] { return received("b", started, "recover.previous", {{"generation", digest}}); }, 30s));
  EXPECT_TRUE(wait_until([&] { return testsupport::read_file(root_ / "agent" / "current") == "b\n"; }, 30s));
  EXPECT_TRUE(wait_until([&] { return status().value("agent_upgrade", Value()).value("phase", "") == "idle"; }, 30s))
      << status().dump();
  // The old slot was not restarted.
  EXPECT_EQ(agent_.starts("a").size(), 1U);
}

TEST_F(UpgradeCoordinator, quit_while_a_release_downloads_stops_everything_and_the_daemon_exits) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  // The archive arrives a byte at a time: the coordinator is inside its
  // download when "quit" comes.
  server_.fault("agent/" + next.filename(), {{"trickle", 0.05}});
  launch({quick_checks});
  const std::uint32_t agent = serving_agent("a");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto paths = server_.requested();
        return std::count(paths.begin(), paths.end(), "/agent/" + next.filename()) > 0;
      },
      30s, 50ms));
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(call("quit"), Value({{"id", 1}, {"result", {{"stop_error", nullptr}, {"stopped", true}}}}));
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  daemon_.reset();
  EXPECT_TRUE(process_identity::exited_process(agent));
  EXPECT_FALSE(fs::exists(root_ / "agent" / "b"));
  EXPECT_EQ(testsupport::service_log_text(root_.path()).find("exited unexpectedly"), std::string::npos);
}

TEST_F(UpgradeCoordinator, a_detach_during_a_long_release_download_succeeds_within_its_deadline) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  server_.fault("agent/" + next.filename(), {{"trickle", 0.05}});
  launch({quick_checks});
  const std::uint32_t agent = serving_agent("a");
  ASSERT_TRUE(wait_until(
      [&] {
        const auto paths = server_.requested();
        return std::count(paths.begin(), paths.end(), "/agent/" + next.filename()) > 0;
      },
      30s, 50ms));
  const auto asked = std::chrono::steady_clock::now();
  const Value reply = call("service.detach", 60s);
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["agents"].size(), 1U);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  daemon_.reset();
  // Handed over, not stopped.
  EXPECT_FALSE(process_identity::exited_process(agent));
}

TEST_F(UpgradeCoordinator, an_agent_that_notifies_on_every_request_keeps_serving_past_a_thousand_requests) {
  // Each answer comes after a notification that asks for the Service update,
  // which a daemon without an application bundle refuses with a warning:
  // every tick that drained some leaves one more warning in the log.
  const Value notification = {{"jsonrpc", "2.0"}, {"method", "service.update.apply_requested"}, {"params", {}}};
  agent_.script("a", Value{{"methods", {{"traffic_control.get", {{"before", {notification}}, {"result", {{"ok", true}}}}}}}});
  launch();
  ASSERT_NE(serving_agent("a"), 0U);
  const std::string drained = "Linux Service is managed by a package manager and cannot self-update";
  auto drains = [&] {
    const std::string log = testsupport::service_log_text(root_.path());
    std::size_t count = 0;
    for (auto at = log.find(drained); at != std::string::npos; at = log.find(drained, at + 1)) ++count;
    return count;
  };
  // Batches of 100 with a drain after each, so that fewer notifications than
  // the channel's queue holds are ever waiting, however slowly ticks come.
  constexpr int batches = 11;
  for (int batch = 0; batch < batches; ++batch) {
    const std::size_t before = drains();
    for (int i = 0; i < 100; ++i) {
      const Value reply = call("traffic_control.get");
      ASSERT_EQ(reply.value("result", Value()), Value({{"ok", true}})) << "request " << batch * 100 + i << ": "
                                                                         << reply.dump();
    }
    ASSERT_TRUE(wait_until([&] { return drains() > before; }, 20s)) << "batch " << batch;
  }
  EXPECT_EQ(agent_.starts("a").size(), 1U);
}

TEST_F(UpgradeCoordinator, a_failed_staging_is_the_agent_error_and_its_fault_beacon_goes_out_once) {
  // The release's archive does not match its digest; the bound device
  // consents to diagnostics, whose service listens on loopback too. curl
  // trusts both servers.
  testsupport::DiagnosticService service;
  const auto keys = signed_request::keys(7);
  signed_request::bind(root_.path(), signed_request::device_json(service.origin(), keys));
  signed_request::consent(root_.path(), true);
  const fs::path trusted = releases_ / "trusted.pem";
  testsupport::write_file(trusted, testsupport::read_file(server_.ca_bundle()) + testsupport::read_file(service.ca_bundle()));
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  {
    std::ofstream archive(server_.www() / "agent" / next.filename(), std::ios::app | std::ios::binary);
    archive << "tampered";
  }
  launch_daemon({"KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin(), "KESTRUNE_DESKTOP_CLOUD_BASE_URL=" + service.origin(),
                 "CURL_CA_BUNDLE=" + trusted.string(), quick_checks});
  const std::uint32_t agent = serving_agent("a");
  const std::string failure = "archive_digest_mismatch: Agent release verification failed; new version not started";

  // The tick's error is the daemon's last Agent error until a tick goes by
  // without one, and the serving Agent is told.
  EXPECT_TRUE(wait_until([&] { return status().value("error", Value()) == failure; }, 30s, 50ms)) << status().dump();
  EXPECT_TRUE(wait_until([&] { return received("a", agent, "upgrade.failure", {{"summary", failure}}); }, 30s));
  // Every check fails the same way; the fault's beacon went out once, signed.
  const auto fetches = [&] {
    const auto paths = server_.requested();
    return std::count(paths.begin(), paths.end(), "/agent/" + next.filename());
  };
  ASSERT_TRUE(wait_until([&] { return fetches() >= 4; }, 60s, 100ms));
  std::vector<Value> beacons;
  for (const auto& r : service.requests())
    if (r["path"] == "/api/v1/diagnostics/service-beacon") beacons.push_back(r);
  ASSERT_EQ(beacons.size(), 1U) << Value(beacons).dump();
  EXPECT_TRUE(signed_request::signature_ok(beacons[0], keys.public_key));
  const Value body = Value::parse(beacons[0]["body"].get<std::string>());
  EXPECT_EQ(body["error_code"], "archive_digest_mismatch");
  EXPECT_EQ(body["stage"], "verify");
  // Nothing was put into a slot, and the Agent serves on.
  EXPECT_FALSE(fs::exists(root_ / "agent" / "b"));
  EXPECT_FALSE(process_identity::exited_process(agent));
}

TEST_F(UpgradeCoordinator, an_agent_in_a_stale_security_session_is_moved_into_the_daemons_once_it_is_idle) {
  // The daemon runs in audit session 77; its Agent reports 4242, as one
  // started before the user logged in again would. It is busy the first
  // time it is asked.
  testsupport::write_file(root_ / "standins" / "audit-session-id", "77\n");
  agent_.script("a", Value{{"initialize", {{"macos_audit_session_id", 4242}}},
                           {"methods", {{"upgrade.idle", Value::array({{{"result", {{"idle", false}}}}, {{"default", true}}})}}}});
  launch();
  ASSERT_TRUE(wait_until([&] { return !agent_.starts("a").empty(); }, 20s));
  const std::uint32_t stale = pid_of("a", 0);
  // Agents started from now on report the session they were started in.
  agent_.script("a", Value::object());

  const std::string drifted =
      "adopted Agent slot a is running in stale macOS audit session 4242 (host Aqua session 77); scheduling "
      "idle-gated migration";
  EXPECT_TRUE(wait_until([&] { return testsupport::service_log_text(root_.path()).find(drifted) != std::string::npos; }, 20s))
      << testsupport::service_log_text(root_.path());
  // Once idle, it is stopped and started again in the daemon's session.
  ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() >= 2; }, 30s)) << testsupport::service_log_text(root_.path());
  EXPECT_TRUE(wait_until([&] { return process_identity::exited_process(stale); }, 10s));
  const std::uint32_t moved = pid_of("a", 1);
  EXPECT_TRUE(wait_until(
      [&] {
        return testsupport::service_log_text(root_.path()).find("migrated Agent slot a into current macOS Aqua security session") !=
               std::string::npos;
      },
      20s));
  std::vector<std::string> asked;
  for (const Value& c : calls_of("a", stale)) asked.push_back(c["method"].get<std::string>());
  EXPECT_GE(std::count(asked.begin(), asked.end(), "upgrade.idle"), 3) << Value(asked).dump();
  EXPECT_TRUE(received("a", stale, "provider.upgrades.pause", {{"paused", true}}));
  bool told_session = false;
  for (const Value& c : calls_of("a", moved))
    told_session |= c["method"] == "initialize" && c["params"].value("host_macos_audit_session_id", 0) == 77;
  EXPECT_TRUE(told_session) << Value(calls_of("a", moved)).dump();
  EXPECT_TRUE(wait_until([&] { return status().value("service", "") == "running"; }, 20s)) << status().dump();

  // The drift was logged and recorded once, for the stale Agent alone, and
  // the Agent in the right session is left where it is.
  const std::string log = testsupport::read_file(root_ / "logs" / "service.log");
  EXPECT_EQ(log.find(drifted), log.rfind(drifted)) << log;
  const Value preview = call("diagnostics.preview").value("result", Value());
  const Value body = Value::parse(preview.value("body", std::string("{}")));
  Value faults = Value::array();
  for (const Value& entry : body.value("recent_errors", Value::array()))
    if (entry["error_code"] == "macos_security_session_drifted") faults.push_back(entry);
  EXPECT_EQ(faults, Value::array({Value{{"component", "service"},
                                        {"count", 1},
                                        {"error_code", "macos_security_session_drifted"},
                                        {"event", "application.lifecycle"},
                                        {"reason", "security_session"}}}))
      << body.dump();
  EXPECT_EQ(agent_.starts("a").size(), 2U);
}

TEST_F(UpgradeCoordinator, a_revoked_authorization_holds_agent_upgrades_until_a_binding_refreshes_it) {
  const AgentRelease next(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(server_.www());
  // The Agent reports a revoked credential as soon as the daemon connects,
  // and confirms the revocation when asked.
  const Value revoked = {{"jsonrpc", "2.0"}, {"method", "authorization.revoked"}, {"params", {{"credential_id", "cred-1"}}}};
  agent_.script("a", Value{{"on_connect", {revoked}},
                           {"methods",
                            {{"authorization.revoke", {{"result", {{"revoked", true}}}}},
                             {"device.bind", {{"result", nullptr}}}}}});
  launch({quick_checks});
  const std::uint32_t agent = serving_agent("a");
  ASSERT_NE(agent, 0U);
  ASSERT_TRUE(wait_until([&] { return received("a", agent, "authorization.revoke", {{"credential_id", "cred-1"}}); }, 20s));

  // While the authorization is revoked nothing is checked, staged or shown,
  // though checks fall due every 300 ms.
  const auto release_checked = [&] {
    const auto paths = server_.requested();
    return std::ranges::any_of(paths, [](const std::string& path) { return path.starts_with("/agent/"); });
  };
  const auto pending_commit = [&] {
    const Value target = status().value("agent_upgrade", Value()).value("pending_target", Value());
    return target.is_object() ? target.value("commit", "") : std::string();
  };
  EXPECT_FALSE(wait_until([&] { return release_checked() || !pending_commit().empty(); }, 3s))
      << Value(server_.requested()).dump() << status().dump();

  // A binding has the live Agent refresh its authorization, and upgrades
  // resume at the next check.
  EXPECT_EQ(Value::parse(ask(R"({"id":1,"method":"bind","params":{"token":"tok"}})", 30s)),
            Value({{"id", 1}, {"result", {{"bound", true}}}}));
  EXPECT_TRUE(wait_until([&] { return received("a", agent, "authorization.refresh", Value::object()); }, 20s));
  EXPECT_TRUE(wait_until([&] { return pending_commit() == next.commit(); }, 60s, 100ms))
      << status().dump() << testsupport::service_log_text(root_.path());
  EXPECT_TRUE(release_checked());
  // The credential was revoked once, however often the Agent repeated it.
  const auto calls = calls_of("a", agent);
  EXPECT_EQ(std::ranges::count_if(calls, [](const Value& c) { return c["method"] == "authorization.revoke"; }), 1);
}

}  // namespace
