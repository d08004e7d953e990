// "agent.update.check" on the real daemon against the loopback download
// server: the announced release's commit beside the serving Agent's own.
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/download_server.hpp"
#include "upgrade/release.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;
using namespace std::chrono_literals;

// What the test Agent reports as its commit in "initialize".
constexpr const char* test_agent_commit = "7e57a6e47";

std::string announcement(const std::string& commit) {
  const std::string platform(agent_update::platform_name());
  std::string key = platform;
  std::replace(key.begin(), key.end(), '-', '_');
  return "component: agent\ncommit: " + commit + "\ntag: v9.9.9\nbuilt_at: 2030-01-02 03:04:05\nfilename_" + key +
         ": " + agent_update::archive_filename(platform, commit) + "\nsha256sum_" + key + ": " +
         std::string(64, 'e') + "\n";
}

class AgentUpdateCheck : public DaemonFixture {
 protected:
  ~AgentUpdateCheck() override {
    // Whatever happened to the daemon, no Agent outlives the test.
    for (const auto& start : agent_.starts("a")) {
      const auto pid = start["pid"].get<pid_t>();
      if (!process_identity::exited_process(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
    }
  }
  void start() {
    launch_daemon({"CURL_CA_BUNDLE=" + server_.ca_bundle().string(),
                   "KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin() + "/base/"});
  }
  json check() { return json::parse(ask(R"({"id":1,"method":"agent.update.check"})", 60s)); }

  DownloadServer server_;
};

TEST_F(AgentUpdateCheck, reports_a_release_whose_commit_differs_from_the_serving_agent) {
  server_.publish("base/agent/latest.txt", announcement("1234abc"));
  start();
  ASSERT_TRUE(wait_until([&] { return !agent_.calls("a").empty(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return check()["result"]["current_version"] == test_agent_commit; }, 20s))
      << check().dump();
  EXPECT_EQ(check(), json({{"id", 1},
                           {"result", {{"available", true}, {"current_version", test_agent_commit},
                                       {"version", "1234abc"}}}}));
  EXPECT_EQ(server_.requested().back(), "/base/agent/latest.txt");

  // The same commit announced: nothing to install.
  server_.publish("base/agent/latest.txt", announcement(test_agent_commit));
  EXPECT_EQ(check()["result"], json({{"available", false}, {"current_version", test_agent_commit},
                                     {"version", test_agent_commit}}));
  // A document that is not an Agent release is the reply's error.
  server_.publish("base/agent/latest.txt", "component: service\n");
  EXPECT_EQ(check(), json({{"error", "download target is not Agent"}, {"id", 1}}));
}

TEST_F(AgentUpdateCheck, without_a_serving_agent_the_current_version_is_empty) {
  agent_.script("a", {{"exit_before_socket", 3}});
  server_.publish("base/agent/latest.txt", announcement("1234abc"));
  start();
  ASSERT_TRUE(wait_until([&] { return !agent_.starts("a").empty(); }, 20s));
  EXPECT_EQ(check()["result"], json({{"available", true}, {"current_version", ""}, {"version", "1234abc"}}));
}

}  // namespace
