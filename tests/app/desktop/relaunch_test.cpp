// Giving gui.lock up for a replacement and taking it back when the
// replacement fails.
#include <gtest/gtest.h>

#include <future>

#include "app/desktop/desktop_harness.hpp"
#include "channel/remote.hpp"
#include "desktop/gui_update.hpp"
#include "desktop/relaunch.hpp"
#include "foundation/layout.hpp"
#include "foundation/status_document.hpp"
#include "process/gui_launch.hpp"
#include "support/scripted_hostd.hpp"
#include "support/test_support.hpp"

namespace {

using desktop::GuiLockHolder;
using desktop::RelaunchError;

// Drives the hand-over of gui.lock from a running copy of the desktop application to its
// replacement: error text and lock recovery alone, then launches of small programs, then updates
// through the harness. Each test has its own temporary directory as data root, holding the lock
// and any helper programs. A GuiLockHolder is filled from InstanceLock::acquire and handed to the
// launch. Afterwards it is empty if the replacement started and full again if it did not.
// Environment overrides are set before the call that depends on them.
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
  // An empty holder stands for a copy that has already let go. Nobody else has the lock, so
  // recovery fills the holder and leaves the second field of the error unset.
  GuiLockHolder holder;
  const RelaunchError free = desktop::recover_lock_on_error("failed", holder, lock_path());
  EXPECT_EQ(free, (RelaunchError{"failed", std::nullopt}));
  EXPECT_TRUE(holder.has_value());

  // `holder` is still alive and owns the lock, so this recovery must fail even within one process.
  // The launch error stays "failed", and the reason the lock was not regained goes into the
  // separate recovery field.
  GuiLockHolder second;
  const RelaunchError taken = desktop::recover_lock_on_error("failed", second, lock_path());
  EXPECT_EQ(taken, (RelaunchError{"failed", "实例锁已被另一管理窗口取得"}));
  EXPECT_FALSE(second.has_value());
}

TEST_F(RelaunchLock, a_replacement_that_cannot_start_gives_the_lock_back) {
  auto lock = instance::InstanceLock::acquire(lock_path());
  // The first star unwraps the result and the second the optional, which is empty when someone
  // else holds the lock. Moving makes `holder` the only owner.
  GuiLockHolder holder = std::move(**lock);
  const gui_relaunch::RelaunchTarget target{.executable = root_ / "missing-program", .bundle = std::nullopt};
  auto started = desktop::launch_replacement(target, false, holder, root_.path());
  ASSERT_FALSE(started);
  // An unset recovery means the launch failed but taking the lock back did not, so the caller can
  // carry on as before.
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
    // This thread keeps the mutex during the call, so the update has to try the mutex and refuse;
    // waiting for it would never end. The inner scope releases it before the second call, which
    // would otherwise get the same refusal.
    auto busy = harness.state().gui_lock.lock();
    EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
              "正在更新 Kestrune Service");
  }
  // The mutex is free now, so the next check is reached. This harness was built without
  // `holding_the_lock`, hence its holder is empty.
  EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
            "管理窗口不再持有实例锁，无法应用更新");
}

// A helper that cannot run: the daemon hears "update.failed" with the
// failure and, under `previous`, exactly the state "update.begin" gave, so
// that it can put that state back.
TEST_F(GuiUpdate, a_failed_apply_reports_the_error_with_the_state_begin_replied_as_previous) {
  const kestrune::json::Value begun{{"phase", "available"}, {"available", true}, {"target_version", "2.4.0"}};
  testsupport::ScriptedHostd hostd(root_.path(), {{"update.begin", begun}});
  // The path names no file, so the failure comes only after "update.begin" has been answered, when
  // there is a state to hand back.
  testsupport::ScopedEnv helper("KESTRUNE_DESKTOP_HOSTD_BINARY", (root_ / "no-such-helper").string());
  const auto applied = desktop::apply_service_update_from_gui(root_.path(), std::nullopt);
  ASSERT_FALSE(applied);
  const auto requests = hostd.requests();
  // Exactly two requests: nothing else is sent between the start and the failure report. The
  // assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["method"], "update.begin");
  EXPECT_EQ(requests[1]["method"], "update.failed");
  EXPECT_EQ(requests[1]["params"], kestrune::json::Value({{"error", applied.error()}, {"previous", begun}}));
}

// The replacement starts with "--background" exactly when this copy's
// window is known to be hidden.
TEST_F(RelaunchLock, the_replacement_gets_background_only_when_the_window_was_hidden) {
  const auto program = root_ / "replacement";
  const auto args_file = root_ / "args";
  // The brackets make an empty argument list visible: the script writes "[]" for no arguments and
  // "[--background]" for that one.
  testsupport::write_file(program, "#!/bin/sh\necho \"[$*]\" > \"" + args_file.string() + "\"\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const gui_relaunch::RelaunchTarget target{.executable = program, .bundle = std::nullopt};
  // The first member is the window's visibility, so false is the hidden case. An unknown
  // visibility is treated like a shown window and adds no argument.
  const std::pair<std::optional<bool>, std::string> cases[] = {
      {false, "[--background]\n"}, {true, "[]\n"}, {std::nullopt, "[]\n"}};
  for (const auto& [visible, args] : cases) {
    // The last two cases expect the same text, so a file left from the round before could hide a
    // program that wrote nothing.
    std::filesystem::remove(args_file);
    // The launch in the previous round emptied its holder, which leaves the lock free to be
    // acquired again here.
    auto lock = instance::InstanceLock::acquire(lock_path());
    GuiLockHolder holder = std::move(**lock);
    auto started = desktop::launch_replacement(target, visible, holder, root_.path());
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_FALSE(holder.has_value());
    ASSERT_TRUE(*started);
    // The script writes its file while running, so the file is read only after the program has
    // ended.
    ASSERT_TRUE((*started)->wait());
    EXPECT_EQ(testsupport::read_file(args_file), args) << (visible ? (*visible ? "shown" : "hidden") : "unknown");
  }
}

// What start-up settles with gui.lock held and the given relaunch target.
std::function<void(app::AppState::Init&)> holding_the_lock(const std::filesystem::path& root,
                                                           kestrune::Result<gui_relaunch::RelaunchTarget> target) {
  // Both values are captured by copy, so the function does not depend on the caller's arguments
  // staying alive. The lock under `root` must be free when it runs, because the acquired value is
  // unwrapped without a check.
  return [root, target](app::AppState::Init& init) {
    init.relaunch_target = target;
    init.gui_lock = std::move(**instance::InstanceLock::acquire(layout::gui_lock(root)));
  };
}

TEST_F(GuiUpdate, a_program_path_that_could_not_be_read_is_named_with_the_systems_text) {
  // The failed path lookup is only stored at start-up and surfaces when an update is asked for.
  // The lock is held here so that the refusal for a missing lock does not come first.
  testsupport::DesktopHarness harness(
      root_.path(), false,
      holding_the_lock(root_.path(), gui_relaunch::RelaunchTarget::of(kestrune::fail("Permission denied"))));
  EXPECT_EQ(testsupport::error_of(desktop::update_and_relaunch(harness.app(), std::nullopt)),
            "无法确定管理窗口启动路径：Permission denied");
}

// Once the replacement answers, the old copy gives up its window and its
// Dock icon on the main thread, and only then lets go of gui.lock and ends.
TEST_F(GuiUpdate, the_old_copy_hides_its_window_and_dock_icon_before_it_exits_for_the_replacement) {
  testsupport::ScopedEnv data_root("KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string());
  const gui_relaunch::RelaunchTarget target{.executable = testsupport::build_dir() / "testprogs" / "fake_gui",
                                            .bundle = std::nullopt};
  testsupport::DesktopHarness harness(root_.path(), false, holding_the_lock(root_.path(), target));
  // The window is shown first, so the log has a "show_window" that the later hiding can be
  // compared with.
  harness.app().apply_presentation(desktop::shown_presentation);
  {
    // The launch changes the holder inside the mutex, so the guard spans the whole call and ends
    // before the harness is waited for.
    auto holder = harness.state().gui_lock.lock();
    auto relaunched = desktop::launch_and_exit_with_prepare(harness.app(), target, true, *holder, desktop::takeover_timeout);
    ASSERT_TRUE(relaunched) << relaunched.error().text();
    EXPECT_FALSE(holder->has_value());
  }
  EXPECT_EQ(harness.finished(), 0);
  auto log = harness.shell().log();
  // Gives the one-based position of the last matching line, or 0 if there is none. With the log
  // show_window, hide_window, exit:0 it returns 3 for "exit:0" and 2 for "hide_window".
  const auto at = [&](const std::string& line) { return std::find(log.rbegin(), log.rend(), line).base() - log.begin(); };
  ASSERT_NE(at("exit:0"), 0) << testing::PrintToString(log);
  EXPECT_LT(at("hide_window"), at("exit:0")) << testing::PrintToString(log);
  EXPECT_LT(at("policy:accessory"), at("exit:0")) << testing::PrintToString(log);
  // Compares the last hiding with the last showing, so a window brought back after being hidden
  // would fail here.
  EXPECT_GT(at("hide_window"), at("show_window")) << testing::PrintToString(log);
  // The replacement outlives the old copy. An answer to "quit" shows that it serves this data
  // root, and asks it to end.
  EXPECT_TRUE(gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout));
}

// The tray's "Upgrade & Restart" installs the update and starts the new copy
// hidden exactly when this copy's window was hidden, so an update the user
// did not watch opens no window.
TEST_F(GuiUpdate, a_tray_update_starts_the_new_copy_hidden_exactly_when_the_window_was_hidden) {
  supervisor::HostSnapshot doc;
  doc.service = "running";
  doc.binding = "logged_in";
  doc.cloud = "connected";
  doc.service_update.current_version = "2.3.4";
  // With an update reported as available, the click on "tray_update" goes on to install it instead
  // of checking for one.
  doc.service_update.phase = service_update::UpdatePhase::available;
  doc.service_update.available = true;
  doc.service_update.version = "2.4.0";
  const kestrune::json::Value status = doc.to_json();
  // The update helper installs nothing and reports success.
  const std::filesystem::path helper = root_ / "helper";
  testsupport::write_file(helper, "#!/bin/sh\necho '{\"result\":{\"installed\":true}}'\n");
  std::filesystem::permissions(helper, std::filesystem::perms::owner_all);
  testsupport::ScopedEnv helper_program("KESTRUNE_DESKTOP_HOSTD_BINARY", helper.string());
  const gui_relaunch::RelaunchTarget target{.executable = testsupport::build_dir() / "testprogs" / "fake_gui",
                                            .bundle = std::nullopt};

  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown ? "shown" : "hidden");
    std::vector<std::string> log;
    // A fresh root for each round keeps the files of the first replacement out of the count made
    // in the second.
    const testsupport::TempDir round;
    const std::filesystem::path root = round.path();
    testsupport::ScopedEnv data_root("KESTRUNE_DESKTOP_DATA_ROOT", root.string());
    testsupport::ScriptedHostd hostd(root, {{"status", status},
                                            {"status.tray", status},
                                            {"update.begin", status["service_update"]}});
    {
      testsupport::DesktopHarness harness(root, true, holding_the_lock(root, target));
      harness.app().apply_presentation(shown ? desktop::shown_presentation : desktop::hidden_presentation);
      harness.shell().click("tray_update");
      ASSERT_EQ(harness.finished(), 0) << testing::PrintToString(harness.shell().log());
      // Copied out because the harness is gone by the time the checks below print the log.
      log = harness.shell().log();
    }
    std::vector<kestrune::json::Value> started;
    // The started program leaves a JSON file with its arguments in the data root, so the number of
    // files is the number of copies started.
    for (const auto& entry : std::filesystem::directory_iterator(root))
      if (entry.path().filename().string().starts_with("fake-gui-") && entry.path().extension() == ".json")
        started.push_back(kestrune::json::Value::parse(testsupport::read_file(entry.path())));
    // Sent before the assertions that can leave the test early, so a failed count does not leave
    // the new copy running.
    EXPECT_TRUE(gui_launch::exchange_word(root, "quit", gui_launch::ping_io_timeout));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0]["args"], shown ? kestrune::json::Value::array() : kestrune::json::Value::array({"--background"}))
        << testing::PrintToString(log);
    EXPECT_EQ(hostd.params_of("update.begin").size(), 1u);
  }
}

// A main thread that is stuck does not hold up the exit: the release waits
// for it only a moment, and its part runs once the thread is free again.
TEST_F(GuiUpdate, releasing_the_dock_slot_does_not_wait_for_a_stuck_main_thread) {
  testsupport::DesktopHarness harness(root_.path(), false);
  std::promise<void> stuck;
  std::promise<void> free;
  // This task occupies the main thread from the moment it fulfils `stuck` until the test fulfils
  // `free`.
  ASSERT_TRUE(harness.app().post([&] {
    stuck.set_value();
    free.get_future().wait();
  }));
  // Without this wait the release could reach the main thread's queue ahead of the blocking task,
  // and nothing would be stuck.
  stuck.get_future().wait();
  auto released = std::async(std::launch::async, [&] { harness.app().release_dock_slot_before_relaunch_exit(); });
  // A non-fatal check, so a failure still reaches `free.set_value()` below and the main thread is
  // let go.
  EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(harness.shell().logged("hide_window"));
  free.set_value();
  EXPECT_TRUE(harness.shell().wait_for([](testsupport::RecordingShell& s) {
    return s.logged("hide_window") && s.logged("policy:accessory");
  }));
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
  // The test makes the same connection itself to learn the exact error text, which the recorded
  // message must end with.
  const auto unreachable = remote::HostClient::connect(root_.path());
  ASSERT_FALSE(unreachable.has_value());

  desktop::relaunch_for_external_upgrade(harness.app());
  std::optional<std::string> error;
  // The failure may be recorded after the call has returned, so it is polled for. Each poll takes
  // the mutex only long enough to copy the text.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        error = *harness.state().error.lock();
        return error.has_value();
      },
      std::chrono::seconds(10)));
  // Three parts nest here: the external upgrade's prefix, the launch error and the connection's
  // text. No lock recovery part follows, so regaining the lock was not a problem.
  EXPECT_EQ(*error, "Kestrune Service 外部升级协同重启失败：启动新版管理窗口失败：" + unreachable.error());
  EXPECT_TRUE(harness.state().gui_lock.lock()->has_value());
  // Checks the lock itself as well as the holder: a fresh attempt gets nothing.
  EXPECT_FALSE(*instance::InstanceLock::acquire(layout::gui_lock(root_.path())));
  const auto log = harness.shell().log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "exit:0"), 0);
}

}  // namespace
