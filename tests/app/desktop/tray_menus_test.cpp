// The tray's actions and refreshes against the recording shell, with no
// daemon (the service shows as failed) or the real one with the test Agent.
#include <gtest/gtest.h>

#include <future>

#include "app/desktop/desktop_harness.hpp"
#include "desktop/tray_menus.hpp"
#include "foundation/status_document.hpp"
#include "support/desktop_fixture.hpp"
#include "support/scripted_hostd.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::DesktopHarness;
using testsupport::RecordingShell;

// The lines of `log` that match one of `wanted`, in order.
std::vector<std::string> only(const std::vector<std::string>& log, const std::vector<std::string>& wanted) {
  // The result follows the order of `log`, not of `wanted`, and keeps repeats: from a, x, b, a
  // with b and a wanted it gives a, b, a. Tests can therefore compare both order and number of
  // events.
  std::vector<std::string> out;
  for (const auto& line : log)
    if (std::find(wanted.begin(), wanted.end(), line) != wanted.end()) out.push_back(line);
  return out;
}

// A healthy, bound service in which only the update flag varies. The fixed locale is what makes
// the English item texts below predictable.
app::DesktopStatus status_with_update(bool available) {
  app::DesktopStatus status;
  status.service = "running";
  status.binding = "logged_in";
  status.cloud = "connected";
  status.locale = "en";
  status.service_update.available = available;
  return status;
}

class TrayMenuActions : public testsupport::DesktopFixture {
 protected:
  // A running, bound service with no update found, as a stand-in daemon
  // reports it; the application's own error is then the status's error.
  void serve_running_service() {
    supervisor::HostSnapshot doc;
    doc.service = "running";
    doc.binding = "logged_in";
    doc.cloud = "connected";
    doc.service_update.current_version = "2.3.4";
    const kestrune::json::Value status = doc.to_json();
    // Both status requests get the same document, so the window's view and the tray's view cannot
    // differ.
    hostd_.emplace(root_.path(), std::map<std::string, kestrune::json::Value>{{"status", status}, {"status.tray", status}});
  }
  std::optional<std::string> status_error(DesktopHarness& harness) {
    return harness.state().status_with_activity(false).error;
  }
  // Empty unless a test calls `serve_running_service`. As a member of the derived class it is
  // destroyed before the fixture's own members, among them the directory it serves.
  std::optional<testsupport::ScriptedHostd> hostd_;
};

TEST_F(TrayMenuActions, a_refresh_sets_every_item_and_the_icon_only_when_its_variant_changes) {
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  // Five refreshes with two changes of variant: the first sets the badge, the fourth sets the
  // normal icon, and the second, third and fifth leave the icon alone.
  for (bool available : {true, true, true, false, false}) {
    desktop::refresh_menus_with_status(harness.app(), status_with_update(available));
  }
  // Refreshes are applied on the main thread after the calls return, so the test waits until all
  // five have set their tooltip.
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.tooltips_set() == 5; }));
  EXPECT_EQ(only(shell.log(), {"icon:badge", "icon:normal"}), (std::vector<std::string>{"icon:badge", "icon:normal"}));
  EXPECT_EQ(shell.item("tray_update").text, "Check for Updates");
  EXPECT_EQ(shell.item("tray_bind").text, "Unbind Device");
  EXPECT_EQ(shell.item("open").text, "Open Kestrune");
  // Only the first line is compared, because the lines after it carry figures.
  EXPECT_EQ(shell.tooltip().substr(0, shell.tooltip().find('\n')), "Kestrune");
  EXPECT_FALSE(shell.main_thread_violated());
}

TEST_F(TrayMenuActions, an_item_that_cannot_be_updated_ends_the_refresh_with_a_report) {
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  // Makes the shell refuse this one item, which sits between items that are set before it and
  // items that come after it.
  shell.fail_item_ = "tray_update";
  testing::internal::CaptureStderr();
  desktop::refresh_menus_with_status(harness.app(), status_with_update(true));
  // A second refresh behind it in the queue shows that the first has run.
  std::promise<void> ran;
  ASSERT_TRUE(harness.app().post([&] { ran.set_value(); }));
  ran.get_future().wait();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Kestrune Service 菜单状态刷新失败：item refused: tray_update\n");
  EXPECT_EQ(shell.item("tray_bind").text, "Unbind Device");  // applied before the failure
  EXPECT_EQ(shell.item("tray_quit").text, "");                // never reached
  // The icon and the tooltip come after the items, so a refused item leaves both untouched even
  // though an update is available.
  EXPECT_FALSE(shell.logged("icon:badge"));
  EXPECT_EQ(shell.tooltips_set(), 0u);
}

TEST_F(TrayMenuActions, without_a_daemon_the_first_tooltip_line_names_the_service_error) {
  DesktopHarness harness(root_.path());
  std::thread refresher([&] { desktop::refresh_menus(harness.app()); });
  refresher.join();
  auto& shell = harness.shell();
  // Joining the thread is not enough, since the menu itself is changed on the main thread.
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.tooltips_set() == 1; }));
  // Without a daemon there are no figures, and each value is shown as "--" rather than as zero.
  EXPECT_EQ(shell.tooltip(), "Kestrune · Service error\nUptime: --\nLive rate: --\nTotal transfer: --\nActive sessions: --");
}

TEST_F(TrayMenuActions, opening_adds_the_dock_icon_before_the_window_and_closing_removes_it_after) {
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  for (const char* id : {"open", "tray_open"}) {
    // Closing first gives each round a hidden window and no Dock icon, so both menu items start
    // from the same state.
    shell.request_close();
    shell.click(id);
    ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.count("show_window") >= 1; }));
  }
  // In the second round the wait inside the loop is already satisfied by the first round's
  // showing, so the second one is awaited here.
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.count("show_window") == 2; }));
  // The full sequence is compared. The icon returns before the window appears and goes only after
  // it is hidden, in both rounds.
  EXPECT_EQ(only(shell.log(), {"policy:regular", "policy:accessory", "show_window", "hide_window"}),
            (std::vector<std::string>{"hide_window", "policy:accessory", "policy:regular", "show_window",
                                      "hide_window", "policy:accessory", "policy:regular", "show_window"}));
  EXPECT_EQ(harness.app().activation_policy(), desktop::ActivationPolicy::regular);
}

TEST_F(TrayMenuActions, bind_item_keeps_the_device_tab_for_the_page_and_tells_it_after_showing) {
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  shell.click("tray_bind");
  // The event follows the showing of the window, so once it is logged both lines can be compared.
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.logged("event:service-navigate-tab:\"device\""); }));
  EXPECT_EQ(only(shell.log(), {"show_window", "event:service-navigate-tab:\"device\""}),
            (std::vector<std::string>{"show_window", "event:service-navigate-tab:\"device\""}));
  // Taking the tab clears it: the first call gives "device" and the second nothing, so a page
  // picks up the request once.
  EXPECT_EQ(harness.state().take_pending_tab(), "device");
  EXPECT_EQ(harness.state().take_pending_tab(), std::nullopt);
}

TEST_F(TrayMenuActions, quit_twice_asks_once_and_cancelling_enables_the_quit_items_again) {
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  shell.click("tray_quit");
  // The second click comes from the other menu and finds a quit already under way, so it must not
  // open another dialog.
  shell.click("quit");
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.open_confirms() == 1; }));
  EXPECT_TRUE(harness.state().quit_running.load());
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return !s.item("tray_quit").enabled && !s.item("quit").enabled; }));
  const auto spec = shell.confirm_spec();
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->title, "Quit Kestrune Service");
  EXPECT_EQ(spec->confirm, "Quit Service");
  EXPECT_EQ(spec->cancel, "Cancel");
  EXPECT_TRUE(spec->destructive);
  // No daemon answers, so no session count is known and the general wording is used.
  EXPECT_EQ(spec->message.rfind("This will stop the background Agent", 0), 0u);  // no own sessions

  ASSERT_TRUE(shell.answer_confirm(false));
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.item("tray_quit").enabled && s.item("quit").enabled; }));
  EXPECT_FALSE(harness.state().quit_running.load());
  // Counted after the whole exchange, because a second dialog could have opened later than the
  // first wait.
  EXPECT_EQ(shell.count("confirm:Quit Kestrune Service:" + spec->message), 1u);
  EXPECT_FALSE(shell.logged("exit:0"));
}

TEST_F(TrayMenuActions, confirmed_quit_names_the_own_sessions_stops_the_service_and_exits_0) {
  // The two counts differ so that the message shows which one it uses: 3 own sessions are named,
  // and the 4 external ones are not added.
  agent_.script("a", kestrune::json::Value{
                         {"methods", {{"status.get", {{"result", {{"activity", {{"own", 3}, {"external", 4}}}}}}}}}});
  launch_daemon();
  DesktopHarness harness(root_.path());
  remote::Backend backend(root_.path());
  // The Agent has to be running before the click, or the dialog would have no session count to
  // show.
  await_running(backend);
  auto& shell = harness.shell();
  shell.click("tray_quit");
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.open_confirms() == 1; }));
  EXPECT_EQ(shell.confirm_spec()->message,
            "This Agent currently has 3 active session(s). Quitting will interrupt them immediately and disconnect "
            "remote access (external client sessions are unaffected).");
  ASSERT_TRUE(shell.answer_confirm(true));
  EXPECT_EQ(harness.finished(), 0);
  // The exit code alone does not prove that the service stopped, so the lock, the Agent process
  // and the daemon are each checked.
  EXPECT_TRUE(testsupport::lock_free(root_.path()));
  EXPECT_TRUE(testsupport::gone(agent_pid()));
  ASSERT_TRUE(daemon_->wait_for(15s));
  daemon_.reset();
}

// A check that fails leaves its text in the status, where the window and
// the tooltip read it, and the item offers the check again.
TEST_F(TrayMenuActions, a_failed_update_check_keeps_its_text_in_the_status_and_offers_the_check_again) {
  serve_running_service();
  hostd_->set_error("update.check", "the download server did not answer");
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  shell.click("tray_update");
  ASSERT_TRUE(testsupport::wait_until([&] { return status_error(harness).has_value(); }, 20s));
  EXPECT_EQ(status_error(harness), "the download server did not answer");
  EXPECT_EQ(hostd_->params_of("update.check").size(), 1u);
  // The error can be visible before the check has wound up, so the running flag and the item are
  // waited for together.
  EXPECT_TRUE(shell.wait_for([&](RecordingShell& s) {
    return !harness.state().update_check_running.load() && s.item("tray_update").text == "Check for Updates" &&
           s.item("tray_update").enabled;
  })) << shell.item("tray_update").text;
}

// A quit the daemon cannot carry out is shown in an alert and kept in the
// status; the application stays and offers the quit again.
TEST_F(TrayMenuActions, a_failed_quit_keeps_its_text_in_the_status_shows_it_and_the_application_stays) {
  serve_running_service();
  hostd_->set_error("quit", "the Agent did not stop in time");
  DesktopHarness harness(root_.path());
  auto& shell = harness.shell();
  testing::internal::CaptureStderr();
  shell.click("tray_quit");
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.open_confirms() == 1; }));
  ASSERT_TRUE(shell.answer_confirm(true));
  const std::string alert = "error:Quit Kestrune Service:the Agent did not stop in time:OK";
  // The result is kept instead of asserted at once, so that the capture of standard error is ended
  // before the test can return early.
  const bool shown = shell.wait_for([&](RecordingShell& s) { return s.logged(alert); });
  (void)testing::internal::GetCapturedStderr();
  ASSERT_TRUE(shown) << testing::PrintToString(shell.log());
  EXPECT_EQ(status_error(harness), "the Agent did not stop in time");
  EXPECT_TRUE(shell.wait_for([](RecordingShell& s) { return s.item("tray_quit").enabled && s.item("quit").enabled; }));
  // The user confirmed, yet the failed request must not lead to an exit.
  EXPECT_FALSE(shell.logged("exit:0"));
}

TEST_F(TrayMenuActions, a_confirmation_the_shell_drops_answers_false) {
  DesktopHarness harness(root_.path());
  // The call blocks until the dialog is answered, so it runs on its own thread while the test acts
  // on the shell.
  auto asked = std::async(std::launch::async, [&] {
    return harness.app().show_confirm_on_main_thread({.title = "t", .message = "m", .confirm = "y", .cancel = "n",
                                                      .destructive = false});
  });
  // The dialog must be open before the exit, or the test would cover only the case of a loop that
  // has already gone.
  ASSERT_TRUE(harness.shell().wait_for([](RecordingShell& s) { return s.open_confirms() == 1; }));
  harness.app().exit(0);
  EXPECT_EQ(harness.finished(), 0);
  ASSERT_EQ(asked.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(asked.get());
  // Once the loop is gone nothing is shown and nothing is confirmed.
  EXPECT_FALSE(harness.app().show_confirm_on_main_thread({}));
}

TEST(DialogText, nul_characters_become_blanks) {
  // The length is given because the text contains NUL characters; without it the string would end
  // after "a". Both NULs become blanks, including the last one, so the length stays 4.
  EXPECT_EQ(desktop::dialog_text(std::string("a\0b\0", 4)), "a b ");
  EXPECT_EQ(desktop::dialog_text("plain"), "plain");
}

}  // namespace
