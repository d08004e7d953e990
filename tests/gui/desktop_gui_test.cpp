// The desktop application under Xvfb with the real daemon and the test
// Agent: its tray over D-Bus, its window and dialogs over AT-SPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "gui/gui_fixture.hpp"
#include "process/gui_launch.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::GuiFixture;

// The labels of the tray menu's items, separators left out.
std::vector<std::string> labels(const Value& tray) {
  std::vector<std::string> out;
  for (const auto& item : tray.value("menu", Value::array()))
    if (item.value("type", "") != "separator") out.push_back(item.value("label", ""));
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The environment entries of the web process that `app` started, or none
// while it has not started one.
std::vector<std::string> web_process_environment(pid_t app) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != app || !stat.substr(open + 1, close - open - 1).starts_with("WebKitWebProc")) continue;
    std::ifstream environ_file(entry.path() / "environ");
    std::vector<std::string> out;
    for (std::string item; std::getline(environ_file, item, '\0');) out.push_back(item);
    return out;
  }
  return {};
}

class DesktopGui : public GuiFixture {
 protected:
  // Waits for the application's gui.sock to answer.
  std::optional<gui_launch::GuiPing> await_ping() {
    std::optional<gui_launch::GuiPing> ping;
    testsupport::wait_until(
        [&] {
          auto answer = gui_launch::ping_gui(root_.path());
          if (answer) ping = *answer;
          return answer.has_value();
        },
        60s, 100ms);
    return ping;
  }
};

TEST_F(DesktopGui, the_indicator_registers_with_its_menu_and_the_five_tooltip_lines_and_the_page_runs_under_its_policy) {
  launch_daemon();
  start_app();
  const Value tray = this->tray("Uptime: 0m");
  EXPECT_EQ(tray.value("id", ""), "desktop");
  EXPECT_EQ(tray.value("status", ""), "Active");
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Kestrune", "Bind Device", "Check for Updates", "Quit Kestrune"}));
  const auto title = lines(tray.value("title", ""));
  ASSERT_EQ(title.size(), 5u) << tray.value("title", "");
  EXPECT_EQ(title[0], "Kestrune · Cloud offline");
  EXPECT_EQ(title[1], "Uptime: 0m");
  EXPECT_EQ(title[4], "Active sessions: --");
  EXPECT_TRUE(tray.value("icon", "").ends_with("/tray-icon.png"));

  // The page ran its scripts and read the status through the bridge: the
  // version line shows the status's version.
  EXPECT_TRUE(probe_ok({"find", "heading", "Overview", "--timeout", "60"}));
  EXPECT_TRUE(probe_ok({"find", "push button", "Quit Kestrune Service"}));
  EXPECT_TRUE(probe_ok({"find-text", "v2.3.4", "--timeout", "60"}));
  // The page's scripts run on the light engine: no optimising compilers,
  // one marking thread.
  const auto web_env = web_process_environment(app_->pid());
  for (const char* option : {"JSC_useDFGJIT=false", "JSC_useFTLJIT=false", "JSC_numberOfGCMarkers=1",
                             "JSC_useConcurrentGC=false"})
    EXPECT_NE(std::find(web_env.begin(), web_env.end(), option), web_env.end()) << option;
  screenshot("window-light.png", true);
  ASSERT_TRUE(probe_ok({"menu-shot", (shots_dir() / "tray-menu.png").string()}));
  EXPECT_EQ(app_err().find("page policy violation"), std::string::npos) << app_err();
  // Reading every node of the window over the accessibility bus, as a
  // screen reader does, leaves the toolkit nothing to warn about.
  EXPECT_TRUE(probe_ok({"names"}));
  EXPECT_EQ(app_err().find("CRITICAL"), std::string::npos) << app_err();
}

// The session bus is not there when the application starts and answers a
// moment later: the tray registers once it does.
TEST_F(DesktopGui, the_tray_registers_once_a_session_bus_missing_at_start_appears) {
  launch_daemon();
  const std::filesystem::path late = root_ / "late.bus";
  app_ = launch({}, testsupport::gui_program(), {std::string(bus_variable) + "unix:path=" + late.string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return app_err().find("session bus") != std::string::npos; }, 60s))
      << "the application never looked for its bus";
  open_late_bus(late);
  ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(late); }, 30s));
  const Value tray = this->tray("Uptime");
  EXPECT_EQ(tray.value("id", ""), "desktop");
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Open Kestrune", "Bind Device", "Check for Updates", "Quit Kestrune"}));
}

// A panel that never answers the indicator's registration: the application
// builds its indicator again, and that one registers.
TEST_F(DesktopGui, an_indicator_whose_registration_goes_unanswered_is_built_again) {
  hold_next_registration();
  launch_daemon();
  start_app();
  const Value tray = this->tray("Uptime");
  EXPECT_EQ(tray.value("id", ""), "desktop");
  EXPECT_NE(app_err().find("the tray did not register with the panel"), std::string::npos) << app_err();
}

TEST_F(DesktopGui, a_french_preference_gives_the_french_menu_and_a_dark_theme_the_dark_window) {
  testsupport::write_file(root_ / "service.toml", "locale = \"fr\"\ntheme = \"dark\"\n");
  launch_daemon();
  start_app();
  const Value tray = this->tray("Durée de fonctionnement");
  EXPECT_EQ(labels(tray),
            (std::vector<std::string>{"Ouvrir Kestrune", "Lier l'appareil", "Vérifier les mises à jour", "Quitter Kestrune"}));
  EXPECT_TRUE(probe_ok({"find", "heading", "Aperçu", "--timeout", "60"}));
  screenshot("window-dark.png", true);
}

// A CJK locale needs its own glyphs in the menu and the window alike.
TEST_F(DesktopGui, a_japanese_preference_gives_the_japanese_menu_and_window) {
  testsupport::write_file(root_ / "service.toml", "locale = \"ja\"\ntheme = \"light\"\n");
  launch_daemon();
  start_app();
  const Value tray = this->tray("稼働時間");
  EXPECT_EQ(labels(tray), (std::vector<std::string>{"Kestrune を開く", "デバイスを連携", "アップデートを確認",
                                                    "Kestrune を終了"}));
  EXPECT_TRUE(probe_ok({"find", "heading", "概要", "--timeout", "60"}));
  screenshot("window-ja-light.png", true);
}

TEST_F(DesktopGui, bind_device_shows_the_window_on_the_device_tab) {
  launch_daemon();
  start_app({"--background"});
  auto ping = await_ping();
  ASSERT_TRUE(ping);
  EXPECT_FALSE(ping->window_visible);
  EXPECT_EQ(ping->commit, build_settings::commit);
  EXPECT_EQ(ping->version, "2.3.4");
  ASSERT_TRUE(probe_ok({"click", "Bind Device", "--timeout", "60"}));
  EXPECT_TRUE(probe_ok({"find", "heading", "Device", "--timeout", "60"}));
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto now = gui_launch::ping_gui(root_.path());
    return now && now->window_visible;
  }, 20s, 100ms));
}

TEST_F(DesktopGui, quit_names_the_own_sessions_cancel_enables_the_quit_item_again_and_confirming_stops_the_service) {
  agent_.script("a", Value{{"methods", {{"status.get", {{"result", {{"activity", {{"own", 3}, {"external", 5}}}}}}}}}});
  launch_daemon();
  start_app();
  (void)tray("Active sessions: 8");
  const std::string body =
      "This Agent currently has 3 active session(s). Quitting will interrupt them immediately and disconnect remote "
      "access (external client sessions are unaffected).";

  ASSERT_TRUE(probe_ok({"click", "Quit Kestrune"}));
  ASSERT_TRUE(probe_ok({"find", "label", body}));
  EXPECT_FALSE(menu_item(tray(), "Quit Kestrune").value("enabled", true));
  ASSERT_TRUE(probe_ok({"press", "push button", "Cancel"}));
  ASSERT_TRUE(testsupport::wait_until([&] { return menu_item(tray(), "Quit Kestrune").value("enabled", false); }, 30s,
                                      100ms));

  ASSERT_TRUE(probe_ok({"click", "Quit Kestrune"}));
  ASSERT_TRUE(probe_ok({"find", "alert", "Quit Kestrune Service"}));
  ASSERT_TRUE(probe_ok({"press", "push button", "Quit Service"}));
  EXPECT_EQ(app_->wait_for(30s), 0);
  app_.reset();
  EXPECT_EQ(daemon_->wait_for(30s), 0);
  daemon_.reset();
  EXPECT_TRUE(testsupport::lock_free(root_.path()));
  EXPECT_TRUE(testsupport::gone(agent_pid()));
}

// The device name is typed into the page with the keyboard, as a user
// would: the page trims it, and the daemon relays it unchanged to the Agent.
TEST_F(DesktopGui, a_name_typed_in_the_page_reaches_the_agent_as_device_rename_and_the_page_shows_it) {
  agent_.script("a", Value{{"capability_scenario", Value::object()}});
  launch_daemon();
  start_app();
  ASSERT_TRUE(probe_ok({"press", "push button", "Device", "--timeout", "60"}));
  ASSERT_TRUE(probe_ok({"press", "push button", "Rename", "--timeout", "60"}));
  // The field holds the shown name; a click puts the pointer and the
  // keyboard focus on it.
  ASSERT_TRUE(probe_ok({"click-at", "entry", "*", "--timeout", "30"}));
  ASSERT_TRUE(probe_ok({"keys", "ctrl+a"}));
  ASSERT_TRUE(probe_ok({"type", "  Studio Mac "}));
  ASSERT_TRUE(probe_ok({"keys", "Return"}));

  Value rename;
  ASSERT_TRUE(testsupport::wait_until([&] {
    for (const auto& call : agent_.calls("a"))
      if (call["method"] == "device.rename") rename = call;
    return !rename.is_null();
  }, 30s, 100ms)) << app_err();
  EXPECT_EQ(rename["params"], Value({{"device_name", "Studio Mac"}}));
  EXPECT_TRUE(probe_ok({"find-text", "Saved", "--timeout", "30"}));
  // The page reads the device state again and keeps showing the new name.
  EXPECT_TRUE(probe_ok({"find", "push button", "Rename", "--timeout", "30"}));
  EXPECT_TRUE(probe_ok({"find-text", "Studio Mac", "--timeout", "30"}));
}

// A language picked in the page is saved, and the tray's next refresh
// renders every label and the title in it.
TEST_F(DesktopGui, a_language_picked_in_the_settings_tab_is_saved_and_the_tray_speaks_it) {
  agent_.script("a", Value{{"capability_scenario", Value::object()}});
  launch_daemon();
  start_app();
  // A bound, connected Agent whose providers are all available: the first
  // line is the product word alone.
  Value english;
  ASSERT_TRUE(testsupport::wait_until([&] {
    english = tray("Uptime");
    return lines(english.value("title", "")).at(0) == "Kestrune";
  }, 60s, 200ms)) << english.value("title", "");
  EXPECT_EQ(labels(english), (std::vector<std::string>{"Open Kestrune", "Unbind Device", "Check for Updates", "Quit Kestrune"}));
  ASSERT_TRUE(probe_ok({"press", "push button", "Settings", "--timeout", "60"}));
  // The closed list takes the keyboard's type-ahead: F picks Français.
  ASSERT_TRUE(probe_ok({"focus", "combo box", "*", "--timeout", "30"}));
  ASSERT_TRUE(probe_ok({"keys", "shift+f"}));
  const Value french = tray("Durée de fonctionnement");
  EXPECT_EQ(lines(french.value("title", "")).at(0), "Kestrune");
  EXPECT_EQ(labels(french),
            (std::vector<std::string>{"Ouvrir Kestrune", "Délier l'appareil", "Vérifier les mises à jour", "Quitter Kestrune"}));
  EXPECT_NE(testsupport::read_file(root_ / "service.toml").find("locale = \"fr\""), std::string::npos);
}

TEST_F(DesktopGui, a_second_launch_shows_the_running_window_and_a_background_one_leaves_quietly) {
  launch_daemon();
  start_app({"--background"});
  auto first = await_ping();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->window_visible);

  auto quiet = launch({"--background"});
  EXPECT_EQ(quiet->wait_for(30s), 0);
  EXPECT_FALSE(gui_launch::ping_gui(root_.path())->window_visible);

  auto second = launch({});
  EXPECT_EQ(second->wait_for(30s), 0);
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto now = gui_launch::ping_gui(root_.path());
    return now && now->window_visible && now->pid == first->pid;
  }, 20s, 100ms));
  EXPECT_EQ(app_err(), "");
}

// A bundle of the real program, its executable named as the product's.
std::filesystem::path make_bundle(const std::filesystem::path& dir) {
  const auto bundle = dir / "Kestrune Service.app";
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  testsupport::write_file(bundle / "Contents" / "Info.plist", testsupport::info_plist("Kestrune"));
  std::filesystem::copy_file(testsupport::gui_program(), bundle / "Contents" / "MacOS" / "Kestrune");
  return bundle;
}

TEST_F(DesktopGui, relaunch_through_the_daemon_starts_the_new_copy_once_the_old_one_has_exited_0) {
  // The daemon starts the new copy through LaunchServices (the open
  // stand-in), in this desktop session.
  const auto bundle = make_bundle(root_ / "apps");
  std::vector<std::string> env = session_env();
  env.push_back("KESTRUNE_DESKTOP_APP_BUNDLE=" + bundle.string());
  launch_daemon(env);
  app_ = launch({"--background"}, bundle / "Contents" / "MacOS" / "Kestrune", {"KESTRUNE_GUI_RELAUNCH_USE_OPEN=1"});
  auto old = await_ping();
  ASSERT_TRUE(old);
  auto asked = gui_launch::exchange_word(root_.path(), "relaunch", gui_launch::relaunch_io_timeout);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "kestrune-service-gui");
  EXPECT_EQ(app_->wait_for(30s), 0);
  app_.reset();
  std::optional<gui_launch::GuiPing> replacement;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto now = gui_launch::ping_gui(root_.path());
    if (now && now->pid != old->pid) replacement = *now;
    return replacement.has_value();
  }, 30s, 100ms)) << app_err();
  EXPECT_FALSE(replacement->window_visible);
  auto quit = gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::gone(replacement->pid); }, 30s, 100ms));
  daemon_->wait_for(30s);
  daemon_.reset();
}

TEST_F(DesktopGui, relaunch_inside_a_bundle_hands_over_to_a_new_copy_and_the_old_one_exits_0) {
  launch_daemon();
  // Under the temporary directory the new copy is started directly and must
  // answer "ping" before the old one leaves.
  const auto bundle = make_bundle(root_ / "apps");
  app_ = launch({"--background"}, bundle / "Contents" / "MacOS" / "Kestrune");
  auto old = await_ping();
  ASSERT_TRUE(old);

  auto asked = gui_launch::exchange_word(root_.path(), "relaunch", gui_launch::relaunch_io_timeout);
  ASSERT_TRUE(asked);
  EXPECT_EQ(*asked, "kestrune-service-gui");
  EXPECT_EQ(app_->wait_for(30s), 0);
  app_.reset();
  std::optional<gui_launch::GuiPing> replacement;
  ASSERT_TRUE(testsupport::wait_until([&] {
    auto now = gui_launch::ping_gui(root_.path());
    if (now && now->pid != old->pid) replacement = *now;
    return replacement.has_value();
  }, 30s, 100ms));
  // The old copy's window was hidden, so the new one starts hidden too.
  EXPECT_FALSE(replacement->window_visible);
  // The new copy is no child of this test: it is asked to leave.
  auto quit = gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout);
  ASSERT_TRUE(quit);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::gone(replacement->pid); }, 30s, 100ms));
  daemon_->wait_for(30s);
  daemon_.reset();
}

}  // namespace
