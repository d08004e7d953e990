// Start-up of the desktop application in this process, against the
// recording shell: the version, a second copy, and a full start on the real
// daemon with the test Agent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "app/desktop/recording_shell.hpp"
#include "desktop/startup.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/version.hpp"
#include "platform/unix_socket.hpp"
#include "process/gui_launch.hpp"
#include "process/login_item.hpp"
#include "support/desktop_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::RecordingShell;

// launchd's answer to every registration in these tests.
constexpr std::string_view refused_bootstrap = "Bootstrap failed: 125: Domain does not support specified action";

class Startup : public testsupport::DesktopFixture {
 protected:
  // Start-up installs a missing login item naming the running program, this
  // test program, which launchd would start at once on its own, with the
  // test's home, as a second run of these tests. launchd refuses to load it
  // here: the item is still written and its registration asked for, and
  // nothing starts.
  Startup() { standin_.script("fail/bootstrap", "125\n" + std::string(refused_bootstrap) + "\n"); }

  // Runs start-up with a recording shell that the test can reach once made.
  int run(std::vector<std::string> args, RecordingShell* shell = nullptr) {
    return desktop::run_desktop(
        args,
        [shell]() -> std::unique_ptr<desktop::Shell> {
          if (shell == nullptr) return std::make_unique<RecordingShell>();
          // The test keeps its shell; start-up gets a forwarding owner.
          struct Borrowed final : desktop::Shell {
            explicit Borrowed(RecordingShell& s) : s_(s) {}
            kestrune::Status post(std::function<void()> t) override { return s_.post(std::move(t)); }
            kestrune::Result<int> run(const desktop::WindowConfig& w, desktop::ShellHandlers h,
                                      std::function<kestrune::Status()> setup) override {
              return s_.run(w, std::move(h), std::move(setup));
            }
            void exit(int code) override { s_.exit(code); }
            kestrune::Status build_tray(const tray::MenuLayout& l, std::span<const unsigned char> n,
                                        std::span<const unsigned char> b) override {
              return s_.build_tray(l, n, b);
            }
            kestrune::Status set_menu_item(std::string_view id, const std::string& t, std::optional<bool> e) override {
              return s_.set_menu_item(id, t, e);
            }
            kestrune::Status set_tray_icon(tray::TrayIcon i) override { return s_.set_tray_icon(i); }
            kestrune::Status set_tooltip(const std::string& t) override { return s_.set_tooltip(t); }
            bool window_exists() override { return s_.window_exists(); }
            bool window_visible() override { return s_.window_visible(); }
            void show_window() override { s_.show_window(); }
            void hide_window() override { s_.hide_window(); }
            void set_activation_policy(desktop::ActivationPolicy p) override { s_.set_activation_policy(p); }
            kestrune::Status emit_event(std::string_view e, const kestrune::json::Value& v) override {
              return s_.emit_event(e, v);
            }
            void show_confirm(desktop::ConfirmSpec spec, std::function<void(bool)> a) override {
              s_.show_confirm(std::move(spec), std::move(a));
            }
            void show_error(std::string t, std::string m, std::string b) override {
              s_.show_error(std::move(t), std::move(m), std::move(b));
            }
            RecordingShell& s_;
          };
          return std::make_unique<Borrowed>(*shell);
        });
  }

  // A stand-in first copy: holds gui.lock and answers one connection on
  // gui.sock with `reply`, reporting what it read.
  std::future<std::string> first_copy(std::string reply) {
    auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
    held_.emplace(std::move(**lock));
    auto listener = held_->bind(layout::gui_socket(root_.path()));
    return std::async(std::launch::async, [fd = std::move(*listener), reply] {
      kestrune::UniqueFd connection(::accept(fd.get(), nullptr, nullptr));
      if (!connection) return std::string("(no connection)");
      (void)kestrune::unix_socket::set_read_timeout(connection, 10s);
      kestrune::unix_socket::LineReader reader(connection.get());
      auto line = reader.read_line(8192);
      (void)kestrune::unix_socket::write_all(connection, reply);
      return line.line;
    });
  }

  std::optional<instance::InstanceLock> held_;
  testsupport::ScopedEnv root_env_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
  testsupport::ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
};

TEST_F(Startup, version_is_printed_even_while_another_copy_holds_the_lock) {
  auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
  ASSERT_TRUE(lock && *lock);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({"kestrune-desktop", "--version"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), version::text());
}

TEST_F(Startup, a_second_copy_in_background_leaves_the_first_alone) {
  auto lock = instance::InstanceLock::acquire(layout::gui_lock(root_.path()));
  ASSERT_TRUE(lock && *lock);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"kestrune-desktop", "--background"}), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(layout::gui_socket(root_.path())));
}

TEST_F(Startup, a_second_copy_asks_the_first_to_show_and_checks_its_answer) {
  struct Case {
    std::string reply;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {"  kestrune-service-gui \n", 0, ""},
      {"kestrune-service-gui-x\n", 1, "Kestrune Service: management window product identity mismatch\n"},
  };
  for (const auto& c : cases) {
    auto seen = first_copy(c.reply);
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"kestrune-desktop"}), c.code) << c.reply;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(seen.get(), "show\n");
    held_.reset();
  }
}

TEST_F(Startup, a_full_start_serves_gui_sock_shows_the_settings_error_and_quits_the_service) {
  launch_daemon();
  testsupport::write_file(root_ / "service.toml", "launch_at_login = \"yes\"\n");
  RecordingShell shell;
  testing::internal::CaptureStderr();
  auto code = std::async(std::launch::async, [&] { return run({"kestrune-desktop", "--background"}, &shell); });
  ASSERT_TRUE(shell.wait_running());
  EXPECT_FALSE(shell.window().visible);
  EXPECT_EQ(shell.layout().tray_menu.size(), 5u);
  // The first refresh comes at once; the daemon's own error is absent, so
  // the settings error shows.
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) { return s.tooltips_set() >= 1; }));
  auto ping = gui_launch::ping_gui(root_.path());
  ASSERT_TRUE(ping) << ping.error();
  EXPECT_FALSE(ping->window_visible);
  EXPECT_EQ(ping->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_TRUE(shell.logged("policy:accessory"));

  // The page's commands reach the dispatcher; an unknown name is declined.
  shell.command("host_status", kestrune::json::Value::object());
  shell.command("Host_status", kestrune::json::Value::object());
  ASSERT_TRUE(shell.wait_for([](RecordingShell& s) {
    for (const auto& line : s.log())
      if (line.starts_with("reply:host_status:ok:{\"version\":\"2.3.4\"")) return s.logged("reply:Host_status:declined");
    return false;
  }));

  auto client = gui_launch::exchange_word(root_.path(), "quit", 750ms);
  ASSERT_TRUE(client);
  EXPECT_EQ(*client, "kestrune-service-gui");
  EXPECT_EQ(code.get(), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("Kestrune Service settings: ", 0), 0u) << err;
  EXPECT_TRUE(testsupport::lock_free(root_.path()));
  ASSERT_TRUE(daemon_->wait_for(15s));
  daemon_.reset();
}

TEST_F(Startup, a_shell_that_cannot_build_its_tray_ends_start_up_with_101) {
  launch_daemon();
  testsupport::write_file(root_ / "service.toml", "launch_at_login = false\n");
  RecordingShell shell;
  shell.fail_tray_ = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run({"kestrune-desktop", "--background"}, &shell), 101);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Kestrune Service runtime failed to start: tray refused\n");
}

// Start-up puts a missing login item in place only when the settings ask to
// run at login; a shell that cannot build its tray ends the start right
// after the settings are read.
TEST_F(Startup, installs_a_missing_login_item_only_when_launch_at_login_is_set) {
  launch_daemon();
  const auto plist = login_item::plist_path();
  ASSERT_TRUE(plist) << plist.error();
  const std::string registration = "bootstrap\t" + testsupport::LaunchctlStandin::domain() + "\t" + plist->string();
  const std::pair<std::string, bool> cases[] = {
      {"launch_at_login = false\n", false}, {"launch_at_login = true\n", true}, {"", true}};
  for (const auto& [settings, installed] : cases) {
    std::filesystem::remove(*plist);
    std::filesystem::remove(standin_.state() / "calls.log");
    testsupport::write_file(root_ / "service.toml", settings);
    RecordingShell shell;
    shell.fail_tray_ = true;
    testing::internal::CaptureStderr();
    EXPECT_EQ(run({"kestrune-desktop", "--background"}, &shell), 101) << settings;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::filesystem::exists(*plist), installed) << settings << err;
    EXPECT_EQ(launchctl_calls().find(registration) != std::string::npos, installed) << settings << launchctl_calls();
    EXPECT_EQ(err.find(refused_bootstrap) != std::string::npos, installed) << settings << err;
  }
}

TEST(WindowConfig, the_main_window_is_hidden_only_in_background_mode) {
  const auto shown = desktop::main_window_config(false);
  EXPECT_EQ(shown.label, "main");
  EXPECT_EQ(shown.title, "Kestrune Service");
  EXPECT_EQ(shown.page, "index.html");
  EXPECT_EQ(std::pair(shown.width, shown.height), std::pair(720, 520));
  EXPECT_EQ(std::pair(shown.min_width, shown.min_height), std::pair(640, 480));
  EXPECT_TRUE(shown.visible);
  EXPECT_FALSE(desktop::main_window_config(true).visible);
  EXPECT_TRUE(desktop::background_mode({"p", "x", "--background"}));
  EXPECT_FALSE(desktop::background_mode({"--background"}));
  EXPECT_FALSE(desktop::background_mode({"p", "--background=1"}));
}

}  // namespace
