// A fixture for the desktop application's side: the real daemon and the
// test Agent on a fresh data root, with this process's environment set as
// the desktop application would find it, so that a daemon the backend starts
// from here finds the test Agent, and the launchctl stand-in's state kept in
// the root.
#pragma once

#include <csignal>
#include <filesystem>
#include <string>

#include "backend.hpp"
#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/launchctl_standin.hpp"
#include "support/test_support.hpp"

namespace testsupport {

inline bool lock_free(const std::filesystem::path& root) {
  return remote::check_service_lock(root).state == remote::ServiceLockCheck::State::free;
}

class DesktopFixture : public DaemonFixture {
 protected:
  ~DesktopFixture() override {
    // A daemon the backend started is no child of this test: ask it to quit
    // and wait for its lock. No Agent outlives the test either way.
    if (!daemon_)
      if (auto client = remote::HostClient::connect(root_.path())) (void)client->quit_outcome();
    for (const std::string slot : {"a", "b"})
      for (const auto& start : agent_.starts(slot)) {
        const auto pid = start["pid"].get<pid_t>();
        if (!gone(static_cast<std::uint32_t>(pid))) ::kill(pid, SIGKILL);
      }
  }

  // Waits until the daemon answers with its Agent serving.
  void await_running(remote::Backend& backend) {
    ASSERT_TRUE(wait_until(
        [&] {
          auto document = backend.snapshot();
          return document && document->service == "running";
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100)));
  }
  [[nodiscard]] std::uint32_t agent_pid() const { return agent_.starts("a").at(0)["pid"].get<std::uint32_t>(); }
  [[nodiscard]] std::string launchctl_calls() const {
    const std::filesystem::path log = standin_.state() / "calls.log";
    return std::filesystem::exists(log) ? read_file(log) : std::string();
  }

  // What the daemon of these tests needs in this process's environment,
  // since the backend starts it from here.
  ScopedEnv home_{"HOME", (root_ / "home").string()};
  ScopedEnv hostd_{"KESTRUNE_DESKTOP_HOSTD_BINARY", hostd_program().string()};
  ScopedEnv agent_binary_{"KESTRUNE_DESKTOP_AGENT_BINARY", test_agent_program().string()};
  ScopedEnv bundle_{"KESTRUNE_DESKTOP_APP_BUNDLE", std::nullopt};
  ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv agent_dir_{"KESTRUNE_TEST_AGENT_DIR", std::nullopt};
  ScopedEnv owner_{"KESTRUNE_SERVICE_UPGRADE_OWNER", std::nullopt};
  ScopedEnv direct_{"KESTRUNE_HOSTD_DIRECT_LAUNCH", std::nullopt};
  ScopedEnv use_launchd_{"KESTRUNE_HOSTD_USE_LAUNCHD", std::nullopt};
  LaunchctlStandin standin_{root_ / "standins"};
};

}  // namespace testsupport
