// Whether a shell update helper still owns the daemon, judged from the
// identity recorded for it: alive, gone, or its pid now another process's;
// and what a failed upgrade coordinator does to the daemon's shutdown.
#include "control/upgrade_worker.hpp"

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "control/control.hpp"
#include "process/process_identity.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using process_identity::ProcessIdentity;

// A daemon state of its own on a temporary data root.
class UpgradeWorkerDaemon : public ::testing::Test {
 protected:
  UpgradeWorkerDaemon() {
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.host_version = "2.3.4";
    state_ = std::make_shared<control::HostdState>(config, std::nullopt);
  }

  testsupport::TempDir root_;
  // The launchctl stand-in the daemon's state asks keeps its state here.
  testsupport::ScopedEnv home_env_{"HOME", (root_ / "home").string()};
  testsupport::ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
  std::shared_ptr<control::HostdState> state_;
};

class UpgradeHeld : public UpgradeWorkerDaemon {
 protected:
  void own(std::optional<ProcessIdentity> owner) { *state_->upgrade_owner.lock() = std::move(owner); }
  [[nodiscard]] bool owner_kept() { return state_->upgrade_owner.lock()->has_value(); }
};

TEST_F(UpgradeHeld, a_live_owner_holds_and_one_gone_or_replaced_is_cleared) {
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));

  testsupport::Child helper({"/bin/sleep", "600"});
  auto live = ProcessIdentity::observe(static_cast<std::uint32_t>(helper.pid()));
  ASSERT_TRUE(live.has_value()) << live.error();
  own(*live);
  EXPECT_TRUE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_TRUE(owner_kept());

  // The pid now names another process (a start time that is not the
  // recorded one): the helper is gone.
  ProcessIdentity replaced = *live;
  replaced.started_at = "Thu Jan  1 00:00:00 1970";
  own(replaced);
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_FALSE(owner_kept());

  own(*live);
  helper.kill(SIGKILL);
  (void)helper.wait();
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_FALSE(owner_kept());
}

// The coordinator's thread, started by `spawn` on a daemon state of its own,
// and the threads that ended early meanwhile, as the daemon's thread hooks
// would hear of them.
class CoordinatorEnd : public UpgradeWorkerDaemon {
 protected:
  CoordinatorEnd() {
    ended().clear();
    kestrune::set_thread_hooks({.report = [](kestrune::ThreadEnd end, std::string_view name, std::string_view message) {
      if (end != kestrune::ThreadEnd::panicked) return;
      std::lock_guard lock(ended_lock());
      ended().push_back(std::string(name) + ": " + std::string(message));
    }});
  }
  ~CoordinatorEnd() override { kestrune::set_thread_hooks({}); }

  static std::mutex& ended_lock() {
    static std::mutex lock;
    return lock;
  }
  static std::vector<std::string>& ended() {
    static std::vector<std::string> names;
    return names;
  }
  static std::vector<std::string> panics() {
    std::lock_guard lock(ended_lock());
    return ended();
  }

  control::upgrade_worker::Coordinator spawn() {
    auto coordinator = control::upgrade_worker::spawn(state_, [] { return true; });
    EXPECT_TRUE(coordinator.has_value());
    return std::move(*coordinator);
  }

  // Shutdown as the daemon runs it: the coordinator first, then the stage
  // that stops serving (and with it the Agents), which runs only when
  // everything before it went well.
  kestrune::Status shut_down(control::upgrade_worker::Coordinator& coordinator, bool& stopped_serving) {
    const std::vector<control::ShutdownStage> stages = {
        {.name = "upgrade coordinator",
         .needs_success = true,
         .waits_to_end = true,
         .run = [&](auto) { return coordinator.stop_and_join(); }},
        {.name = "stop serving",
         .needs_success = true,
         .run = [&](auto) {
           stopped_serving = true;
           return kestrune::Status{};
         }},
    };
    return control::shut_down({}, stages, 10s);
  }
};

TEST_F(CoordinatorEnd, a_coordinator_that_failed_fails_the_shutdown_and_leaves_the_agents_alone) {
  // A holder of the upgrade status failed while holding it: the coordinator
  // gives up at the end of its first tick.
  try {
    auto status = state_->upgrades.status.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  auto coordinator = spawn();
  ASSERT_TRUE(testsupport::wait_until([] { return !panics().empty(); }, 10s));
  EXPECT_EQ(panics(), std::vector<std::string>{"upgrade-coordinator: upgrade status lock"});

  bool stopped_serving = false;
  EXPECT_EQ(shut_down(coordinator, stopped_serving),
            kestrune::Status(kestrune::fail(
                std::string("Service upgrade coordinator exited unexpectedly; Agent remains unchanged"))));
  EXPECT_FALSE(stopped_serving);
}

TEST_F(CoordinatorEnd, a_coordinator_stopped_while_ticking_lets_the_shutdown_go_on) {
  // A stale failure that a tick replaces with the record's own status.
  state_->upgrades.status.lock()->phase = upgrade_status::Phase::failed;
  state_->upgrades.status.lock()->pending_target = upgrade_status::PendingAgentRelease{"1.0", "abc", "2030"};
  auto coordinator = spawn();
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return state_->upgrades.status.lock()->phase == upgrade_status::Phase::idle; }, 10s));
  bool stopped_serving = false;
  EXPECT_EQ(shut_down(coordinator, stopped_serving), kestrune::Status{});
  EXPECT_TRUE(stopped_serving);
  EXPECT_TRUE(panics().empty());
}

}  // namespace
