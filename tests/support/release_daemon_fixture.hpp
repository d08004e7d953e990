// A fixture whose tests run the real daemon against the loopback download
// server, whose Agent release archives the stand-ins trust; Agents left
// running when a test ends are killed.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "process/process_identity.hpp"
#include "support/agent_release.hpp"
#include "support/daemon_fixture.hpp"
#include "support/download_server.hpp"

namespace testsupport {

class ReleaseDaemonFixture : public DaemonFixture {
 protected:
  ReleaseDaemonFixture() { AgentRelease::trust(root_ / "standins"); }
  ~ReleaseDaemonFixture() override {
    // The daemon stops its Agents first; any it could not stop goes after.
    if (daemon_) {
      (void)ask(R"({"id":"q","method":"quit"})");
      (void)daemon_->wait_for(std::chrono::seconds(15));
      daemon_.reset();
    }
    for (const std::string slot : {"a", "b"})
      for (const auto& start : agent_.starts(slot)) {
        const auto pid = start["pid"].get<pid_t>();
        if (!process_identity::exited_process(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
      }
  }

  // The download server as the update base, trusted by curl, then `extra`.
  [[nodiscard]] std::vector<std::string> server_env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin(),
                                    "CURL_CA_BUNDLE=" + server_.ca_bundle().string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // No Agent executable named: the daemon looks in its slots only.
  void launch() { launch_daemon(server_env({"KESTRUNE_DESKTOP_AGENT_BINARY"})); }

  TempDir releases_;
  DownloadServer server_;
};

}  // namespace testsupport
