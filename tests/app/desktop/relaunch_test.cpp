// Giving gui.lock up for a replacement and taking it back when the
// replacement fails.
#include <gtest/gtest.h>

#include "app/desktop/desktop_harness.hpp"
#include "channel/remote.hpp"
#include "desktop/gui_update.hpp"
#include "desktop/relaunch.hpp"
#include "foundation/layout.hpp"
#include "support/test_support.hpp"

namespace {

using desktop::GuiLockHolder;
using desktop::RelaunchError;

TEST(RelaunchError, text_names_the_launch_and_the_recovery) {
  EXPECT_EQ((RelaunchError{"boom", std::nullopt}).text(), "启动新版管理窗口失败：boom");
  EXPECT_EQ((RelaunchError{"boom", "held"}).text(), "启动新版管理窗口失败：boom；恢复管理窗口实例锁失败：held");
}

class RelaunchLock : public ::testing::Test {
 protected:
  [[nodiscard]] std::filesystem::path lock_path() const { return layout::gui_lock(root_.path()); }
  testsupport::TempDir root_;
};

TEST_F(RelaunchLock, a_free_lock_is_taken_back_and_one_held_elsewhere_is_named) {
  GuiLockHolder holder;
  const RelaunchError free = desktop::recover_lock_on_error("failed", holder, lock_path());
  EXPECT_EQ(free, (RelaunchError{"failed", std::nullopt}));
  EXPECT_TRUE(holder.has_value());

  GuiLockHolder second;
  const RelaunchError taken = desktop::recover_lock_on_error("failed", second, lock_path());
  EXPECT_EQ(taken, (RelaunchError{"failed", "实例锁已被另一管理窗口取得"}));
  EXPECT_FALSE(second.has_value());
}

TEST_F(RelaunchLock, a_replacement_that_cannot_start_gives_the_lock_back) {
  auto lock = instance::InstanceLock::acquire(lock_path());
  GuiLockHolder holder = std::move(**lock);
  const gui_relaunch::RelaunchTarget target{.executable = root_ / "missing-program", .bundle = std::nullopt};
  auto started = desktop::launch_replacement(target, false, holder, root_.path());
  ASSERT_FALSE(started);
  EXPECT_FALSE(started.error().recovery) << started.error().text();
  EXPECT_TRUE(holder.has_value());
  EXPECT_FALSE(*instance::InstanceLock::acquire(lock_path()));  // held again, by this holder
}

class GuiUpdate : public ::testing::Test {
 protected:
  testsupport::TempDir root_;
};

TEST_F(GuiUpdate, refused_while_another_holds_the_lock_mutex_or_the_lock_is_not_held) {
  testsupport::DesktopHarness harness(root_.path(), false);
  {
    auto busy = harness.state().gui_lock.lock();
    EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
              "正在更新 Kestrune Service");
  }
  EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
            "管理窗口不再持有实例锁，无法应用更新");
}

// What start-up settles with gui.lock held and the given relaunch target.
std::function<void(app::AppState::Init&)> holding_the_lock(const std::filesystem::path& root,
                                                           kestrune::Result<gui_relaunch::RelaunchTarget> target) {
  return [root, target](app::AppState::Init& init) {
    init.relaunch_target = target;
    init.gui_lock = std::move(**instance::InstanceLock::acquire(layout::gui_lock(root)));
  };
}

TEST_F(GuiUpdate, a_program_path_that_could_not_be_read_is_named_with_the_systems_text) {
  testsupport::DesktopHarness harness(
      root_.path(), false,
      holding_the_lock(root_.path(), gui_relaunch::RelaunchTarget::of(kestrune::fail("Permission denied"))));
  EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
            "无法确定管理窗口启动路径：Permission denied");
}

// "relaunch" from the update helper while the relay through the daemon is
// the way to start the new copy, but no daemon answers: the failure is
// told on standard error and kept as the application's error, and this
// copy keeps gui.lock and keeps running.
TEST_F(GuiUpdate, an_external_relaunch_without_a_daemon_keeps_the_lock_and_records_the_failure) {
  testsupport::ScopedEnv through_daemon("KESTRUNE_GUI_RELAUNCH_USE_OPEN", "1");
  const std::filesystem::path bundle = root_ / "Kestrune Service.app";
  const gui_relaunch::RelaunchTarget target{.executable = bundle / "Contents" / "MacOS" / "Kestrune", .bundle = bundle};
  testsupport::DesktopHarness harness(root_.path(), false, holding_the_lock(root_.path(), target));
  const auto unreachable = remote::HostClient::connect(root_.path());
  ASSERT_FALSE(unreachable.has_value());

  desktop::relaunch_for_external_upgrade(harness.app());
  std::optional<std::string> error;
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        error = *harness.state().error.lock();
        return error.has_value();
      },
      std::chrono::seconds(10)));
  EXPECT_EQ(*error, "Kestrune Service 外部升级协同重启失败：启动新版管理窗口失败：" + unreachable.error());
  EXPECT_TRUE(harness.state().gui_lock.lock()->has_value());
  EXPECT_FALSE(*instance::InstanceLock::acquire(layout::gui_lock(root_.path())));
  const auto log = harness.shell().log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "exit:0"), 0);
}

}  // namespace
