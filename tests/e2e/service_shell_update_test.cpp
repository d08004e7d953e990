// Applying a found Service update: "update.apply_remote" on the real daemon,
// which runs the shell update helper as its ".updater" launchd job (the
// launchctl stand-in) or as a direct child, and the desktop application's
// update, which tells the daemon and runs the helper itself. A small helper
// script stands in the bundle's daemon program.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/desktop/desktop_harness.hpp"
#include "desktop/gui_update.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "support/daemon_fixture.hpp"
#include "support/agent_release.hpp"
#include "support/launchctl_standin.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string update_arch(build_settings::architecture);

std::string bundle_plist() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>com.kestrune.example.desktop</string>\n"
         "<key>CFBundleExecutable</key><string>Kestrune</string>\n"
         "<key>CFBundleShortVersionString</key><string>2.3.4</string>\n"
         "<key>KestruneCommit</key><string>aaaaaaa</string>\n"
         "</dict>\n</plist>\n";
}

// Writes the result file as the helper does: a temporary sibling renamed
// into place.
const std::string write_result =
    "tmp=\"$(dirname \"$KESTRUNE_SERVICE_UPDATE_RESULT_FILE\")/.service-update-result-tmp-$$.json\"\n"
    "printf '%s' \"$OUTCOME\" > \"$tmp\" && mv \"$tmp\" \"$KESTRUNE_SERVICE_UPDATE_RESULT_FILE\"\n";

class ShellUpdate : public DaemonFixture {
 protected:
  ShellUpdate() {
    // The daemon's upgrade coordinator applies a found update only when a
    // test asks it to.
    write_file(root_ / "service.toml", "auto_update_service = false\n");
    write_tree_file(bundle() / "Contents" / "Info.plist", bundle_plist());
    write_tree_file(updates() / "service" / update_arch / "latest.json",
                    json{{"version", "2.4.0"}, {"arch", update_arch}, {"commit", "bbbbbbb"}, {"url", "/srv/k.zip"},
                         {"sha256", std::string(64, 'a')}}
                        .dump());
  }
  [[nodiscard]] fs::path bundle() const { return root_ / "apps" / "Kestrune Service.app"; }
  [[nodiscard]] fs::path updates() const { return root_ / "updates-server"; }
  [[nodiscard]] fs::path scratch() const { return root_ / "scratch"; }

  // The bundle's daemon program becomes a shell script; "{dir}" names a
  // scratch directory.
  void install_helper(std::string body) const {
    fs::create_directories(scratch());
    for (std::size_t at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
      body.replace(at, 5, scratch().string());
    write_tree_file(bundle() / "Contents/MacOS/kestrune-desktop-hostd", "#!/bin/sh\n" + body);
    ::chmod((bundle() / "Contents/MacOS/kestrune-desktop-hostd").c_str(), 0755);
  }

  // The daemon from the build tree, told its bundle and the local update
  // directory; `launchd` makes it run its jobs through the stand-in.
  void start(bool launchd, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"KESTRUNE_DESKTOP_APP_BUNDLE=" + bundle().string(),
                                 "KESTRUNE_DESKTOP_UPDATE_BASE=" + updates().string() + "/",
                                 launchd ? "KESTRUNE_HOSTD_USE_LAUNCHD=1" : "KESTRUNE_HOSTD_USE_LAUNCHD"};
    all.insert(all.end(), env.begin(), env.end());
    launch_daemon(all);
  }
  json call(const std::string& method, const json& params = json::object()) {
    const std::string line = ask(json{{"id", 1}, {"method", method}, {"params", params}}.dump(), 60s);
    return json::parse(line);
  }
  json service_update() { return call("status", {{"include_activity", false}})["result"]["service_update"]; }
  // Waits for the Service update record to reach `phase`.
  json await_phase(const std::string& phase) {
    json record;
    EXPECT_TRUE(wait_until(
        [&] {
          record = service_update();
          return record["phase"] == phase;
        },
        60s, 50ms))
        << record.dump();
    return record;
  }

  LaunchctlStandin standin_{root_ / "standins"};
};

TEST_F(ShellUpdate, apply_remote_runs_the_helper_as_the_updater_job_once_and_records_its_failure) {
  install_helper("echo \"$*|$XPC_SERVICE_NAME|$KESTRUNE_DESKTOP_DATA_ROOT\" >> {dir}/runs\n"
                 "while [ -e {dir}/gate ]; do sleep 0.05; done\n"
                 "OUTCOME='{\"error\":\"bundle signature mismatch\"}'\n" +
                 write_result);
  write_file(scratch() / "gate", "");
  start(true);
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");

  EXPECT_EQ(call("update.apply_remote")["result"], (json{{"commit", "bbbbbbb"}, {"status", "applying"}}));
  EXPECT_EQ(service_update()["phase"], "applying");
  ASSERT_TRUE(wait_until([&] { return fs::exists(scratch() / "runs"); }, 30s));
  // Asked again while it runs: the same answer, and no second helper.
  EXPECT_EQ(call("update.apply_remote")["result"], (json{{"commit", "bbbbbbb"}, {"status", "applying"}}));
  fs::remove(scratch() / "gate");

  const json failed = await_phase("failed");
  EXPECT_EQ(failed["error"], "bundle signature mismatch");
  EXPECT_EQ(failed["commit"], "bbbbbbb");
  const std::string runs = read_file(scratch() / "runs");
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
  EXPECT_TRUE(runs.starts_with("--apply-service-update|")) << runs;
  EXPECT_NE(runs.find(".updater|" + root_.path().string()), std::string::npos) << runs;
  EXPECT_FALSE(service_log_line(root_.path(), "Service shell update failed: bundle signature mismatch").empty());
  EXPECT_FALSE(
      service_log_line(root_.path(), "remote Service shell update accepted and starting for commit bbbbbbb").empty());
}

TEST_F(ShellUpdate, without_launchd_the_helper_runs_as_the_daemons_child) {
  install_helper("echo \"${KESTRUNE_SERVICE_UPDATE_CALLER-unset}\" > {dir}/caller\n"
                 "echo '{\"error\":\"no space left for the new bundle\"}'\n");
  start(false, {"KESTRUNE_SERVICE_UPDATE_CALLER=gui"});
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  EXPECT_EQ(call("update.apply_remote")["result"]["status"], "applying");
  EXPECT_EQ(await_phase("failed")["error"], "no space left for the new bundle");
  EXPECT_EQ(read_file(scratch() / "caller"), "unset\n");
}

TEST_F(ShellUpdate, apply_remote_refuses_without_an_installable_update) {
  install_helper("touch {dir}/ran\n");
  start(true);
  // Never checked: the bundle is not known to update itself yet.
  EXPECT_EQ(call("update.apply_remote")["error"], "service_update_package_manager_managed");
  fs::remove(updates() / "service" / update_arch / "latest.json");
  write_tree_file(updates() / "service" / update_arch / "latest.json",
                  json{{"version", "2.3.4"}, {"arch", update_arch}, {"commit", "aaaaaaa"}, {"url", "/srv/k.zip"},
                       {"sha256", std::string(64, 'a')}}
                      .dump());
  ASSERT_EQ(call("update.check")["result"]["phase"], "current");
  EXPECT_EQ(call("update.apply_remote")["error"], "service_update_not_available");
  EXPECT_EQ(service_update()["phase"], "current");
  EXPECT_FALSE(fs::exists(scratch() / "ran"));
  EXPECT_FALSE(service_log_line(root_.path(), "remote Service shell update rejected: no installable update available")
                   .empty());
}

// ---------------------------------------------------------------- from the desktop application

TEST_F(ShellUpdate, the_desktop_update_tells_the_daemon_and_runs_the_helper_as_its_child) {
  install_helper("echo \"$*|${KESTRUNE_SERVICE_UPDATE_CALLER-unset}\" > {dir}/seen\n"
                 "echo '{\"result\":{\"gui_handoff\":\"caller_gui\",\"previous_version\":\"2.3.4\","
                 "\"version\":\"2.4.0\"}}'\n");
  start(false);
  // Nothing found yet: the daemon refuses to begin and no helper runs.
  auto refused = desktop::apply_service_update_from_gui(root_.path(), bundle());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no installable update available, or an update is already in progress");
  EXPECT_FALSE(fs::exists(scratch() / "seen"));

  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  auto applied = desktop::apply_service_update_from_gui(root_.path(), bundle());
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, (json{{"gui_handoff", "caller_gui"}, {"previous_version", "2.3.4"}, {"version", "2.4.0"}}));
  EXPECT_EQ(read_file(scratch() / "seen"), "--apply-service-update|gui\n");
  EXPECT_EQ(service_update()["phase"], "applying");
}

TEST_F(ShellUpdate, a_failed_desktop_update_is_reported_to_the_daemon) {
  install_helper("echo 'swap failed' >&2\nexit 3\n");
  start(false);
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  auto applied = desktop::apply_service_update_from_gui(root_.path(), bundle());
  ASSERT_FALSE(applied);
  const std::string reason = "shell update helper exited (exit status: 3): swap failed\n";
  EXPECT_EQ(applied.error(), reason);
  const json record = service_update();
  EXPECT_EQ(record["phase"], "failed");
  EXPECT_EQ(record["error"], reason);
}

TEST_F(ShellUpdate, a_failure_the_daemon_cannot_be_told_names_both) {
  // The helper takes the daemon's socket away before it fails.
  install_helper("mv \"$KESTRUNE_DESKTOP_DATA_ROOT/hostd.sock\" {dir}/hostd.sock\n"
                 "echo '{\"error\":\"download failed\"}'\n");
  start(false);
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  auto applied = desktop::apply_service_update_from_gui(root_.path(), bundle());
  fs::rename(scratch() / "hostd.sock", socket());
  ASSERT_FALSE(applied);
  EXPECT_TRUE(applied.error().starts_with("download failed; failed to report shell update status: ")) << applied.error();
  EXPECT_EQ(service_update()["phase"], "applying");
}

// The whole update from the application: the worker under gui.lock's mutex,
// the helper, and on success the hand-over to a new copy of the bundle's
// application (the `fake_gui` program, started directly from a bundle under
// the temporary directory), after which this copy ends.
class DesktopUpdateWorker : public ShellUpdate {
 protected:
  DesktopUpdateWorker() {
    fs::create_directories(bundle() / "Contents/MacOS");
    fs::copy_file(test_program("fake_gui"), bundle() / "Contents/MacOS/Kestrune", fs::copy_options::overwrite_existing);
  }
  // An application that runs from the bundle and holds gui.lock.
  std::unique_ptr<DesktopHarness> application() {
    return std::make_unique<DesktopHarness>(root_.path(), false, [this](app::AppState::Init& init) {
      init.relaunch_target = gui_relaunch::RelaunchTarget{.executable = bundle() / "Contents/MacOS/Kestrune",
                                                          .bundle = bundle()};
      auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
      ASSERT_TRUE(lock && *lock);
      init.gui_lock = std::move(**lock);
    });
  }
  [[nodiscard]] bool gui_lock_free() const {
    auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
    return lock && lock->has_value();
  }

  ScopedEnv data_root_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
};

TEST_F(DesktopUpdateWorker, a_failed_helper_keeps_the_application_and_its_lock) {
  install_helper("echo 'swap failed' >&2\nexit 3\n");
  start(false);
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  auto app = application();
  EXPECT_EQ(error_of(desktop::update_and_relaunch(app->app(), std::nullopt)),
            "shell update helper exited (exit status: 3): swap failed\n");
  EXPECT_TRUE(app->state().gui_lock.lock()->has_value());
  EXPECT_FALSE(gui_lock_free());
  EXPECT_EQ(service_update()["phase"], "failed");
}

TEST_F(DesktopUpdateWorker, a_successful_update_hands_over_to_a_new_copy_and_ends_this_one) {
  install_helper("echo \"${KESTRUNE_SERVICE_UPDATE_CALLER-unset}\" > {dir}/caller\n"
                 "echo '{\"result\":{\"gui_handoff\":\"caller_gui\",\"previous_version\":\"2.3.4\","
                 "\"version\":\"2.4.0\"}}'\n");
  start(false);
  ASSERT_EQ(call("update.check")["result"]["phase"], "available");
  auto app = application();
  // The window was hidden: the new copy starts in the background.
  EXPECT_EQ(error_of(desktop::update_and_relaunch(app->app(), false)), "");
  EXPECT_EQ(app->finished(), 0);
  EXPECT_EQ(read_file(scratch() / "caller"), "gui\n");
  EXPECT_FALSE(app->state().gui_lock.lock()->has_value());
  EXPECT_FALSE(gui_lock_free()) << "the new copy holds gui.lock";
  std::string record;
  for (const auto& entry : fs::directory_iterator(root_.path()))
    if (entry.path().filename().string().starts_with("fake-gui-")) record = read_file(entry.path());
  EXPECT_NE(record.find("--background"), std::string::npos) << record;
}

// ---------------------------------------------------------------- from the upgrade coordinator

// The daemon's upgrade coordinator checks on a short schedule and, with the
// setting on, applies a found update by itself.
class CoordinatorShellUpdate : public ShellUpdate {
 public:
  void SetUp() override { KESTRUNE_NEEDS_TEST_HOOKS(); }

 protected:
  void start_checking(std::vector<std::string> env = {}) {
    env.push_back("KESTRUNE_TEST_UPGRADE_CHECK_MS=300");
    start(false, env);
  }
  // Runs of the helper so far.
  [[nodiscard]] std::size_t runs() const {
    const std::string text = fs::exists(scratch() / "runs") ? read_file(scratch() / "runs") : std::string();
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  const std::string failing_helper = "echo \"$*\" >> {dir}/runs\n"
                                     "echo '{\"error\":\"bundle signature mismatch\"}'\n";
  // Waits for the failed Service update record as the daemon told it to the
  // serving Agent. The status alone cannot show it for sure: the next check,
  // 300 ms later, replaces the failed record with the update it finds again,
  // and a status poll on a busy machine can take longer than that.
  json pushed_failure() {
    json failed;
    EXPECT_TRUE(wait_until(
        [&] {
          for (const std::string slot : {"a", "b"})
            for (const json& pushed : agent_.calls(slot))
              if (pushed["method"] == "service.update.status" && pushed["params"]["phase"] == "failed")
                failed = pushed["params"];
          return !failed.is_null();
        },
        60s, 50ms))
        << service_update().dump();
    return failed;
  }
};

TEST_F(CoordinatorShellUpdate, an_update_found_on_schedule_is_applied_automatically_once) {
  fs::remove(root_ / "service.toml");
  install_helper(failing_helper);
  start_checking();
  // No request: the coordinator's check finds the update and runs the
  // helper, which fails here.
  const json failed = pushed_failure();
  EXPECT_EQ(failed["error"], "bundle signature mismatch");
  EXPECT_EQ(failed["commit"], "bbbbbbb");
  EXPECT_EQ(read_file(scratch() / "runs"), "--apply-service-update\n");
  // Later checks find the same commit again; it is not applied twice.
  (void)await_phase("available");
  EXPECT_FALSE(wait_until([&] { return runs() > 1; }, 2s, 50ms));
  EXPECT_EQ(service_update()["commit"], "bbbbbbb");
}

TEST_F(CoordinatorShellUpdate, a_remote_update_asked_for_during_an_agent_upgrade_starts_once_the_upgrade_is_over) {
  // An Agent release waits staged beside the running Agent: an Agent
  // upgrade transition that ends when the new Agent takes over.
  AgentRelease::trust(root_ / "standins");
  TempDir releases;
  const AgentRelease next(releases.path(), "0abc123def4567", "2030-01-02 03:04:05");
  next.publish(updates());
  agent_.script("b", json{{"initialize", {{"agent", {{"version", {{"commit", next.commit()}}}}}}}});
  install_helper(failing_helper);
  start_checking();
  const auto agent_upgrade = [&] { return call("status", {{"include_activity", false}})["result"]["agent_upgrade"]; };
  ASSERT_TRUE(wait_until(
      [&] {
        return agent_upgrade()["phase"] == "preparing" && fs::exists(root_ / "agent" / "b" / ".kestrune-slot-files.json");
      },
      60s, 50ms))
      << agent_upgrade().dump();
  ASSERT_EQ(await_phase("available")["commit"], "bbbbbbb");

  EXPECT_EQ(call("update.apply_remote")["result"], (json{{"commit", "bbbbbbb"}, {"status", "queued"}}));
  EXPECT_EQ(service_update()["phase"], "applying");
  EXPECT_EQ(runs(), 0U);

  const auto old = agent_.starts("a").at(0)["pid"].get<pid_t>();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  EXPECT_EQ(pushed_failure()["error"], "bundle signature mismatch");
  EXPECT_EQ(runs(), 1U);
  EXPECT_FALSE(agent_.starts("b").empty());
  EXPECT_FALSE(service_log_line(root_.path(), "starting queued remote Service shell update (requested commit bbbbbbb) "
                                              "now that transient Agent transition finished")
                   .empty());
}

}  // namespace
