// The desktop application's logic running against the recording shell: the
// shell's main thread, the shared state on a test's data root and the
// application object, with the menu handler wired as start-up wires it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "app/desktop/recording_shell.hpp"
#include "app_state.hpp"
#include "desktop/application.hpp"
#include "desktop/startup.hpp"
#include "desktop/tray_menus.hpp"

namespace testsupport {

class DesktopHarness {
 public:
  // `adjust` changes what start-up would have settled (the relaunch target,
  // a held gui.lock) before the state is built.
  explicit DesktopHarness(const std::filesystem::path& root, bool build_tray = true,
                          const std::function<void(app::AppState::Init&)>& adjust = {}) {
    app::AppState::Init init{.data_root = root,
                             .version = "2.3.4",
                             .relaunch_target = gui_relaunch::RelaunchTarget::current(),
                             .backend = remote::Backend(root),
                             .settings = settings::Settings::defaults(),
                             .settings_error = std::nullopt,
                             .error = std::nullopt};
    if (adjust) adjust(init);
    state_ = std::make_shared<app::AppState>(std::move(init));
    app_ = std::make_unique<desktop::Application>(shell_, state_);
    desktop::ShellHandlers handlers{
        .menu_event = [this](std::string_view id) { desktop::handle_menu_event(*app_, id); },
        .close_requested = [this] { app_->apply_presentation(desktop::hidden_presentation); },
        .exit_requested = {},
        .reopen = [this] { app_->apply_presentation(desktop::shown_presentation); },
        .command = {}};
    main_ = std::thread([this, handlers, build_tray] {
      result_ = shell_.run(desktop::main_window_config(false), handlers, [this, build_tray]() -> kestrune::Status {
        if (!build_tray) return {};
        return desktop::build_menus(*app_, tray::TrayLocale::en);
      });
    });
    shell_.wait_running();
  }
  DesktopHarness(const DesktopHarness&) = delete;
  DesktopHarness& operator=(const DesktopHarness&) = delete;
  ~DesktopHarness() {
    app_->exit(0);
    if (main_.joinable()) main_.join();
    app_.reset();
  }

  // Waits for the event loop to end and gives its exit code.
  std::optional<int> finished() {
    if (main_.joinable()) main_.join();
    if (!result_ || !*result_) return std::nullopt;
    return **result_;
  }

  RecordingShell& shell() { return shell_; }
  desktop::Application& app() { return *app_; }
  app::AppState& state() { return *state_; }

 private:
  RecordingShell shell_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<desktop::Application> app_;
  std::optional<kestrune::Result<int>> result_;
  std::thread main_;
};

}  // namespace testsupport
