// The desktop application's shared state against the real daemon and the
// test Agent: the status record byte for byte, its fallbacks and error
// precedence, reconnection after the daemon died, quitting the service and
// the update check.
#include <csignal>

#include "app_state.hpp"
#include "foundation/layout.hpp"
#include "foundation/version.hpp"
#include "process/launchd_host.hpp"
#include "process/login_item.hpp"
#include "support/desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::AppState;
using app::DesktopStatus;
using kestrune::json::Value;
using testsupport::gone;
using testsupport::lock_free;
using testsupport::ScopedEnv;

class AppStateTest : public testsupport::DesktopFixture {
 protected:
  std::unique_ptr<AppState> make_state(settings::Settings current = settings::Settings::defaults(),
                                       std::optional<std::string> settings_error = std::nullopt,
                                       std::optional<std::string> error = std::nullopt) {
    return std::make_unique<AppState>(AppState::Init{root_.path(), "2.3.4", gui_relaunch::RelaunchTarget::current(),
                                                     remote::Backend(root_.path()),
                                                     std::move(current), std::move(settings_error), std::move(error)});
  }
  // Waits until the state reads the daemon with its Agent serving.
  void await_running(AppState& state) {
    ASSERT_TRUE(testsupport::wait_until([&] { return state.status_with_activity(false).service == "running"; }, 20s,
                                        100ms));
  }
  // The fixed parts of the record every test sees the same way.
  ScopedEnv update_base_{"KESTRUNE_DESKTOP_UPDATE_BASE", "https://updates.example.test/kestrune"};
  ScopedEnv cloud_url_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://app.example.test/some/path"};
};

TEST_F(AppStateTest, the_record_from_a_scripted_status_has_its_keys_in_order) {
  agent_.script("a", Value{{"methods",
                            {{"status.get",
                              {{"result",
                                {{"activity", {{"own", 2}, {"external", 1}}},
                                 {"providers", Value::array({Value{{"name", "opencode"}, {"label", "OpenCode"},
                                                                   {"status", "ready"}, {"available", true},
                                                                   {"detail", "v1"}}})}}}}}}}});
  launch_daemon();
  // The data root is the home directory here, so it shows as "~/".
  ScopedEnv home("HOME", root_.path().string());
  auto state = make_state();
  const DesktopStatus first = state->status_with_activity(true);
  EXPECT_FALSE(first.attached);
  await_running(*state);
  const DesktopStatus status = state->status_with_activity(true);
  ASSERT_EQ(status.generations.size(), 1u);
  const std::string pid = std::to_string(agent_pid());
  const std::string uptime = std::to_string(status.generations[0].uptime_seconds.value_or(0));
  const std::string provider = R"({"available":true,"detail":"v1","label":"OpenCode","name":"opencode","status":"ready"})";
  EXPECT_EQ(status.to_json_text(),
            R"({"version":"2.3.4","build_metadata":)" + kestrune::json::dump(Value(version::text())) +
                R"(,"service":"running","service_pid":)" + pid + R"(,"instance_id":"test-a-)" + pid +
                R"(","binding":"unknown","account_scope":"","cloud":"unknown","providers":[)" + provider +
                R"(],"generations":[{"error":null,"external_sessions":1,"own_sessions":2,"pid":)" + pid +
                R"(,"providers":[)" + provider + R"(],"slot":"a","state":"current","tag":"v0.0.0-test","uptime_seconds":)" +
                uptime +
                R"(,"version":"7e57a6e47"}],"error":null,"launch_at_login":true,"theme":"system","locale":"system",)"
                R"("early_access":false,"auto_update_service":true,"update_base":"https://updates.example.test/kestrune",)"
                R"("cloud_base_url":"https://app.example.test","data_root":"~/","logs_dir":"~/logs","attached":true,)"
                R"("login_item_state":"not_registered","login_item_detail":null,"service_update":{"available":false,)"
                R"("blocking_agent_upgrade":false,"built_at":null,"can_self_update":false,"checked_at":null,)"
                R"("coexisting":false,"commit":"","current_commit":"","current_version":"","error":null,)"
                R"("install_managed_by":"","phase":"idle","version":""},"agent_upgrade":{"affected_sessions":null,)"
                R"("blocking_reason":"none","coexisting_since":null,"detach_retry_count":0,"error":null,)"
                R"("last_detach_error":null,"manual_force_required":false,"next_retry_seconds":null,)"
                R"("pending_target":null,"phase":"idle"},"network_traffic":null,"open_agent_force_dialog":false,)"
                R"("navigate_tab":null})");
}

TEST_F(AppStateTest, without_the_daemon_the_record_falls_back_and_recovers_on_restart) {
  launch_daemon();
  auto state = make_state(settings::Settings::defaults(), "service.toml: bad theme", "launch failed");
  await_running(*state);
  daemon_->kill(SIGKILL);
  (void)daemon_->wait();
  daemon_.reset();

  // The call on the held connection fails, then no connection opens; the
  // daemon's failure comes before the settings error and the error slot.
  const DesktopStatus broken = state->status_with_activity(true);
  EXPECT_TRUE(broken.attached);
  EXPECT_EQ(broken.service, "failed");
  // Whichever way the dead peer shows first: on the write or on the read.
  ASSERT_TRUE(broken.error.has_value());
  EXPECT_TRUE(*broken.error == "background host channel closed" ||
              broken.error->starts_with("failed to send control request: "))
      << *broken.error;
  const DesktopStatus down = state->status_with_activity(false);
  EXPECT_FALSE(down.attached);
  ASSERT_TRUE(down.error.has_value());
  EXPECT_TRUE(down.error->starts_with("failed to connect to background host: ")) << *down.error;
  const std::string fallback = down.to_json_text();
  for (const std::string part :
       {R"("service":"failed","service_pid":null,"instance_id":null,"binding":"unknown","account_scope":"","cloud":"unknown","providers":[],"generations":[],)",
        R"("service_update":{"available":false,"blocking_agent_upgrade":false,"built_at":null,"can_self_update":false,)",
        R"("agent_upgrade":{"affected_sessions":null,"blocking_reason":"none",)",
        R"("network_traffic":null,"open_agent_force_dialog":false,"navigate_tab":null})"})
    EXPECT_NE(fallback.find(part), std::string::npos) << part << "\n" << fallback;

  // The update check uses a connection of its own and leaves the error slot.
  EXPECT_TRUE(testsupport::error_of(state->update_check()).starts_with("failed to connect to background host: "));
  EXPECT_EQ(*state->error.lock(), "launch failed");

  launch_daemon();
  await_running(*state);
  const DesktopStatus back = state->status_with_activity(true);
  EXPECT_TRUE(back.attached);
  EXPECT_EQ(back.error, "service.toml: bad theme");
}

TEST_F(AppStateTest, error_precedence_and_the_settings_shown) {
  launch_daemon();
  settings::Settings current;
  current.theme = "";
  current.locale = "fr";
  current.update_base = "https://user:secret@updates.example.test/kestrune";
  current.launch_at_login = false;
  auto state = make_state(current, "settings broken", "launch failed");
  await_running(*state);

  DesktopStatus status = state->status_with_activity(false);
  EXPECT_EQ(status.error, "settings broken");
  EXPECT_EQ(status.theme, "system");
  EXPECT_EQ(status.locale, "fr");
  EXPECT_EQ(status.update_base, "");
  EXPECT_FALSE(status.launch_at_login);

  *state->settings_error.lock() = std::nullopt;
  state->settings.lock()->update_base = "";
  status = state->status_with_activity(false);
  EXPECT_EQ(status.error, "launch failed");
  EXPECT_EQ(status.update_base, "https://updates.example.test/kestrune");
  state->set_error(std::nullopt);
  EXPECT_EQ(state->status_with_activity(false).error, std::nullopt);

  // The window's status command takes the pending tab; the record never
  // carries it by itself.
  state->set_pending_tab("device");
  EXPECT_EQ(state->status_with_activity(true).navigate_tab, std::nullopt);
  EXPECT_EQ(state->take_pending_tab(), "device");
  EXPECT_EQ(state->take_pending_tab(), std::nullopt);
}

TEST_F(AppStateTest, the_login_item_shows_in_each_of_its_three_states) {
  auto state = make_state();
  const auto shown = [&] {
    const DesktopStatus status = state->status_with_activity(false);
    return std::pair(status.login_item_state, status.login_item_detail);
  };
  EXPECT_EQ(shown(), std::pair(std::string("not_registered"), std::optional<std::string>()));

  // A property list launchd does not know: failed, with launchctl's own words.
  const auto plist = login_item::plist_path();
  ASSERT_TRUE(plist);
  fs::create_directories(plist->parent_path());
  testsupport::write_file(*plist, "<plist/>");
  const auto [failed, detail] = shown();
  EXPECT_EQ(failed, "failed");
  ASSERT_TRUE(detail.has_value());
  EXPECT_TRUE(detail->starts_with("Could not find service")) << *detail;
  EXPECT_NE(state->status_with_activity(false).to_json_text().find(
                R"("login_item_state":"failed","login_item_detail":)" + kestrune::json::dump(Value(*detail))),
            std::string::npos);

  // Registered for a program that exits at once when started by it.
  ASSERT_TRUE(login_item::install(testsupport::test_program("settings_change"), {"--background"}));
  EXPECT_EQ(shown(), std::pair(std::string("enabled"), std::optional<std::string>()));
}

TEST_F(AppStateTest, quit_product_stops_the_service_and_boots_its_job_out) {
  ScopedEnv use_launchd("KESTRUNE_HOSTD_USE_LAUNCHD", "1");
  auto state = make_state();
  ASSERT_TRUE(state->backend.lock()->launch().has_value());
  await_running(*state);
  const std::uint32_t agent = agent_pid();

  ASSERT_TRUE(state->quit_product().has_value());
  EXPECT_TRUE(lock_free(root_.path()));
  EXPECT_TRUE(gone(agent));
  const std::string target = testsupport::LaunchctlStandin::target(launchd_host::label_for_root(root_.path()));
  EXPECT_NE(launchctl_calls().find("bootout\t" + target + "\n"), std::string::npos) << launchctl_calls();

  // Nothing is left to stop: a second quit finds the lock free.
  EXPECT_TRUE(state->quit_product().has_value());
  // A lock some other process holds keeps the service from counting as down.
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), layout::service_lock(root_.path()).string()});
  ASSERT_EQ(holder.read_line(), "held");
  const std::string refused = testsupport::error_of(state->quit_product());
  EXPECT_TRUE(refused.starts_with("Agent stop completed, but background host still holds lock: failed to connect to "
                                  "background host: "))
      << refused;
}

TEST_F(AppStateTest, a_settings_change_replaces_the_settings_in_force_and_clears_their_load_failure) {
  launch_daemon();
  auto state = make_state(settings::Settings::defaults(), "service.toml: bad theme");
  await_running(*state);
  ASSERT_EQ(state->status_with_activity(false).error, "service.toml: bad theme");

  const settings_writer::SettingsChange change{.theme = "dark", .early_access = true};
  ASSERT_TRUE(change.apply(state->settings_target()).has_value());
  const DesktopStatus status = state->status_with_activity(false);
  EXPECT_EQ(status.theme, "dark");
  EXPECT_TRUE(status.early_access);
  EXPECT_EQ(status.error, std::nullopt);
  const auto saved = settings::load(root_.path());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->theme, "dark");
  EXPECT_TRUE(saved->early_access);
}

TEST(RelaunchTarget, is_the_running_program_and_the_bundle_around_it) {
  const auto self = gui_relaunch::RelaunchTarget::current();
  ASSERT_TRUE(self.has_value()) << self.error();
  EXPECT_EQ(self->executable, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(self->bundle, std::nullopt);

  testsupport::TempDir dir;
  const fs::path contents = dir.path() / "Kestrune Service.app" / "Contents";
  fs::create_directories(contents / "MacOS");
  testsupport::write_file(contents / "Info.plist", "<plist/>");
  const auto bundled = gui_relaunch::RelaunchTarget::for_executable(contents / "MacOS" / "kestrune-desktop");
  EXPECT_EQ(bundled.bundle, dir.path() / "Kestrune Service.app");
}

TEST(DisplayDataPath, shows_paths_under_home_with_a_tilde_and_no_control_characters) {
  struct Case {
    std::optional<std::string> home;
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {"/Users/user", "/Users/user/.kestrune", "~/.kestrune"},
      {"/Users/user", "/Users/user/.kestrune/logs", "~/.kestrune/logs"},
      {"/Users/user/", "/Users/user/.kestrune", "~/.kestrune"},
      {"/Users/user", "/Users/user", "~/"},
      {"/Users/user", "/Users/user2/x", "/Users/user2/x"},
      {"/Users/user", "/opt/data", "/opt/data"},
      {std::nullopt, "/Users/user/.kestrune", "/Users/user/.kestrune"},
      {"/Users/user", "/Users/user/a\tb\nc\x7f" "d\xc2\x85" "e", "~/abcde"},
      {"/Users/user", "/Users/user/bad\xff" "name", "~/bad\xef\xbf\xbdname"},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(app::display_data_path(c.path), c.shown) << c.path;
  }
}

}  // namespace
