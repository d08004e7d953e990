// A fixture whose tests run the real daemon on a fresh data root with the
// test Agent as its Agent.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/unix_socket.hpp"
#include "process/process_identity.hpp"
#include "support/line_client.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class DaemonFixture : public ::testing::Test {
 protected:
  // Asks a daemon still running to quit, so no Agent outlives the test.
  ~DaemonFixture() override {
    if (!daemon_ || daemon_->wait_for(std::chrono::milliseconds(0)).has_value()) return;
    LineClient client(socket());
    (void)client.send("{\"id\":\"q\",\"method\":\"quit\"}\n");
    (void)client.read_line();
    (void)daemon_->wait_for(std::chrono::seconds(15));
  }

  [[nodiscard]] std::filesystem::path socket() const { return root_ / "hostd.sock"; }

  // The daemon's environment: this data root, the test Agent, the
  // stand-ins' state inside the root, and nothing inherited that would
  // change what the daemon does.
  [[nodiscard]] std::vector<std::string> daemon_env() const {
    return {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(),
            "HOME=" + (root_ / "home").string(),
            "KESTRUNE_STANDIN_DIR=" + (root_ / "standins").string(),
            "KESTRUNE_DESKTOP_AGENT_BINARY=" + test_agent_program().string(),
            "KESTRUNE_DESKTOP_APP_BUNDLE",
            "KESTRUNE_DESKTOP_CLOUD_BASE_URL",
            "KESTRUNE_TEST_AGENT_DIR",
            "KESTRUNE_SERVICE_UPGRADE_OWNER"};
  }

  // Starts a daemon with `daemon_env` plus `extra_env` (later entries win);
  // the test owns it.
  [[nodiscard]] std::unique_ptr<Child> spawn_daemon(const std::vector<std::string>& extra_env = {}) const {
    std::vector<std::string> env = daemon_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(std::vector<std::string>{hostd_program().string()}, env);
  }

  // Whether a daemon listens on the socket within 10 s.
  [[nodiscard]] bool daemon_listens() const {
    return wait_until([&] { return listening(socket()); }, std::chrono::seconds(10));
  }

  // Starts the fixture's daemon (asked to quit when the test ends) and waits
  // for its socket.
  void launch_daemon(const std::vector<std::string>& extra_env = {}) {
    daemon_ = spawn_daemon(extra_env);
    ASSERT_TRUE(daemon_listens());
  }

  // One request on a connection of its own; the reply line.
  [[nodiscard]] std::string ask(const std::string& request,
                                std::chrono::seconds read_timeout = std::chrono::seconds(10)) const {
    LineClient client(socket());
    (void)kestrune::unix_socket::set_read_timeout(client.fd(), read_timeout);
    EXPECT_TRUE(client.send(request + "\n"));
    return client.read_line().value_or("(no reply)");
  }

  // The environment entry that names `helper` as the shell update helper
  // that started the daemon. While it lives the daemon's upgrade
  // coordinator does nothing, so a test sees what requests alone do, to a
  // dead Agent say.
  [[nodiscard]] static std::string owned_by(const Child& helper) {
    auto identity = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(helper.pid()));
    EXPECT_TRUE(identity.has_value());
    return "KESTRUNE_SERVICE_UPGRADE_OWNER=" + (identity ? identity->to_json_text().value_or("") : std::string());
  }

  TempDir root_;
  // A daemon's own commands (the start-up's launchctl probes) may outlive
  // it under load; they end before the folder they write into goes.
  EndsWhatNames ends_{root_.path()};
  TestAgentFiles agent_{root_.path()};
  std::unique_ptr<Child> daemon_;
};

}  // namespace testsupport
