// A test of the desktop application as a user meets it: a desktop session of
// its own (Xvfb, a D-Bus session bus, a StatusNotifierWatcher, an
// accessibility bus; session.py),
// the real daemon with the test Agent on the test's data root, and the
// application itself, looked at and driven over D-Bus and AT-SPI (probe.py).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/desktop_fixture.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class GuiFixture : public DesktopFixture {
 protected:
  GuiFixture() {
    session_ = std::make_unique<Child>(std::vector<std::string>{system_python, gui_tool("session.py"), session_file()});
    const bool ready = wait_until([&] { return std::filesystem::exists(session_file()); }, std::chrono::seconds(30));
    if (!ready) ADD_FAILURE() << "the desktop session did not start";
    std::ifstream in(session_file());
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) session_env_.push_back(line);
    std::filesystem::create_directories(root_ / "home");
    // The session's accessibility bus is its own, in the session's runtime
    // directory, never one another session of the user would share.
    const RunResult a11y = probe({"a11y-bus"});
    if (!a11y.out.starts_with("unix:path=" + session_file() + ".runtime/"))
      ADD_FAILURE() << "the accessibility bus is not the session's own: " << a11y.out << a11y.err;
  }

  ~GuiFixture() override {
    if (HasFailure()) std::cerr << "the application's standard error:\n" << app_err();
    // A copy still running is asked to end as the session would end it.
    if (app_) {
      app_->kill(SIGTERM);
      if (!app_->wait_for(std::chrono::seconds(20))) app_->kill(SIGKILL);
    }
    app_.reset();
    // Ending the application quits the service: the daemon is then gone
    // already and has nothing left to be asked.
    if (daemon_ && !listening(socket())) {
      (void)daemon_->wait_for(std::chrono::seconds(20));
      daemon_.reset();
    }
    if (session_) {
      session_->kill(SIGTERM);
      (void)session_->wait_for(std::chrono::seconds(20));
    }
  }

  // What every program of the session gets: the display and the bus, the
  // data root and the programs the daemon needs.
  [[nodiscard]] std::vector<std::string> app_env() const {
    std::vector<std::string> env = session_env_;
    const std::vector<std::string> more = {
        "KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(),
        "HOME=" + (root_ / "home").string(),
        "KESTRUNE_STANDIN_DIR=" + (root_ / "standins").string(),
        "KESTRUNE_DESKTOP_AGENT_BINARY=" + test_agent_program().string(),
        "KESTRUNE_DESKTOP_HOSTD_BINARY=" + hostd_program().string(),
        "KESTRUNE_GUI_ERR=" + err_file().string(),
        "LSAN_OPTIONS=suppressions=" + gui_tool("lsan.supp") + ":print_suppressions=0",
        "LANG=C.UTF-8",
        "LC_ALL",
        "LC_MESSAGES",
        "KESTRUNE_DESKTOP_APP_BUNDLE",
        "KESTRUNE_DESKTOP_CLOUD_BASE_URL",
        "KESTRUNE_SERVICE_UPGRADE_OWNER",
    };
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }

  // Starts the application (or `program`) with `args`; its standard error
  // goes to err_file().
  std::unique_ptr<Child> launch(const std::vector<std::string>& args,
                                const std::filesystem::path& program = gui_program(),
                                const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>>\"$KESTRUNE_GUI_ERR\"",
                                     program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = app_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return std::make_unique<Child>(argv, env);
  }
  // The display and the bus, for a program that starts the application.
  [[nodiscard]] const std::vector<std::string>& session_env() const { return session_env_; }
  void start_app(const std::vector<std::string>& args = {}) { app_ = launch(args); }

  // Opens a session bus at `socket` from now on: a relay to the session's
  // own bus, for a program that was pointed there before it existed. It
  // lasts until the fixture ends, after the application.
  void open_late_bus(const std::filesystem::path& socket) {
    std::string address;
    for (const std::string& entry : session_env_)
      if (entry.starts_with(bus_variable)) address = entry.substr(bus_variable.size());
    late_bus_ = std::make_unique<Child>(
        std::vector<std::string>{system_python, gui_tool("late_bus.py"), socket.string(), address});
  }
  static constexpr std::string_view bus_variable = "DBUS_SESSION_BUS_ADDRESS=";
  // The session's watcher leaves the next registration unanswered.
  void hold_next_registration() const { write_file(session_file() + ".hold-registration", ""); }

  // Runs the probe; its output, or a test failure naming what it saw.
  RunResult probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {system_python, gui_tool("probe.py")};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, app_env());
  }
  bool probe_ok(const std::vector<std::string>& args) const {
    const RunResult result = probe(args);
    if (result.exit_code != 0) ADD_FAILURE() << "probe " << args.at(0) << ": " << result.err;
    return result.exit_code == 0;
  }
  // The tray item as the watcher sees it, once its title holds `title_part`.
  kestrune::json::Value tray(const std::string& title_part = "Uptime") const {
    const RunResult result = probe({"tray", "--wait-title", title_part, "--timeout", "60"});
    if (result.exit_code != 0) {
      ADD_FAILURE() << "no tray item: " << result.err;
      return kestrune::json::Value::object();
    }
    return kestrune::json::parse(result.out).value_or(kestrune::json::Value::object());
  }
  // The menu item of that label, or null.
  static kestrune::json::Value menu_item(const kestrune::json::Value& tray, const std::string& label) {
    if (tray.contains("menu"))
      for (const auto& item : tray["menu"])
        if (item.value("label", "") == label) return item;
    return nullptr;
  }
  // Saves the screen (or the window's part of it) with the tests' output.
  void screenshot(const std::string& name, bool window_only) const {
    std::filesystem::create_directories(shots_dir());
    std::vector<std::string> args = {"screenshot", (shots_dir() / name).string()};
    if (window_only) args.insert(args.end(), {"0", "0", "720", "520"});
    EXPECT_TRUE(probe_ok(args));
  }
  static std::filesystem::path shots_dir() { return build_dir() / "gui-screenshots"; }

  [[nodiscard]] std::filesystem::path err_file() const { return root_ / "app.err"; }
  [[nodiscard]] std::string app_err() const {
    return std::filesystem::exists(err_file()) ? read_file(err_file()) : std::string();
  }

  std::unique_ptr<Child> app_;

 private:
  [[nodiscard]] std::string session_file() const { return (root_ / "session.env").string(); }
  static std::string gui_tool(const std::string& name) {
    return (std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests" / "gui" / name).string();
  }

  // GObject introspection belongs to the system's Python.
  static constexpr const char* system_python = "/usr/bin/python3";
  std::unique_ptr<Child> session_;
  std::unique_ptr<Child> late_bus_;
  std::vector<std::string> session_env_;
};

}  // namespace testsupport
