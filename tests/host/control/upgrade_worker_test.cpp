// Whether a shell update helper still owns the daemon, judged from the
// identity recorded for it: alive, gone, or its pid now another process's;
// and what a failed upgrade coordinator does to the daemon's shutdown.
#include "control/upgrade_worker.hpp"

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "control/control.hpp"
#include "foundation/layout.hpp"
#include "foundation/version.hpp"
#include "process/process_identity.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using process_identity::ProcessIdentity;
namespace fs = std::filesystem;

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

// A daemon started from a bundle by a shell update helper: the new bundle
// (this daemon's commit) in place, the old one under the helper's backup
// name beside it, and the helper's staging folder, as a helper killed after
// moving the old bundle aside leaves them.
class UpgradeHeldAfterTheSwap : public ::testing::Test {
 protected:
  UpgradeHeldAfterTheSwap() {
    write_bundle(bundle(), "2.3.5", std::string(version::commit()));
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.host_version = "2.3.5";
    config.app_bundle = bundle();
    state_ = std::make_shared<control::HostdState>(config, std::nullopt);
  }
  static void write_bundle(const fs::path& at, const std::string& version, const std::string& commit) {
    testsupport::write_tree_file(at / "Contents" / "Info.plist",
                                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                 "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
                                 "<key>KestruneCommit</key><string>" + commit + "</string>\n"
                                 "</dict>\n</plist>\n");
  }
  [[nodiscard]] fs::path apps() const { return fs::canonical(apps_.path()); }
  [[nodiscard]] fs::path bundle() const { return apps() / "Kestrune Service.app"; }
  [[nodiscard]] fs::path record() const { return layout::updates_dir(root_.path()) / "current.json"; }
  // The folders a helper of `pid` left: the old bundle's backup and its
  // emptied staging folder.
  std::vector<fs::path> leave_folders_of(pid_t pid) const {
    const std::string staging = ".Kestrune.update-" + std::to_string(pid) + "-c0ffee-0";
    write_bundle(apps() / (staging + ".backup"), "2.3.4", "0123abc");
    fs::create_directories(apps() / staging);
    return {apps() / (staging + ".backup"), apps() / staging};
  }

  testsupport::TempDir root_;
  testsupport::TempDir apps_;
  testsupport::TempDir home_;
  testsupport::ScopedEnv own_home_{"HOME", home_.path().string()};
  testsupport::ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (home_ / "standins").string()};
  std::shared_ptr<control::HostdState> state_;
};

// While the helper that started the daemon lives, what it left beside the
// bundle is its own; once it is gone before resuming the daemon, the daemon
// settles the install at its next look (the update is committed, as the
// daemon of the new bundle runs) and clears the folders away.
TEST_F(UpgradeHeldAfterTheSwap, an_owner_gone_before_the_resume_leaves_the_daemon_to_settle_its_install) {
  testsupport::Child helper({"/bin/sleep", "600"});
  auto owner = ProcessIdentity::observe(static_cast<std::uint32_t>(helper.pid()));
  ASSERT_TRUE(owner.has_value()) << owner.error();
  *state_->upgrade_owner.lock() = *owner;
  const std::vector<fs::path> left = leave_folders_of(helper.pid());

  EXPECT_TRUE(control::upgrade_worker::upgrade_held(*state_));
  for (const fs::path& folder : left) EXPECT_TRUE(fs::exists(folder)) << folder;
  EXPECT_FALSE(fs::exists(record()));

  helper.kill(SIGKILL);
  (void)helper.wait();
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_FALSE(state_->upgrade_owner.lock()->has_value());
  ASSERT_TRUE(fs::exists(record()));
  const auto committed = kestrune::json::parse(testsupport::read_file(record()));
  ASSERT_TRUE(committed.has_value());
  EXPECT_EQ((*committed)["commit"], std::string(version::commit()));
  EXPECT_EQ((*committed)["version"], "2.3.5");
  EXPECT_EQ((*committed)["previous_version"], "2.3.4");
  for (const fs::path& folder : left) EXPECT_FALSE(fs::exists(folder)) << folder;
  EXPECT_NE(testsupport::read_file(bundle() / "Contents" / "Info.plist").find("2.3.5"), std::string::npos);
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
