// The page's commands as the application runs them: the window command
// dispatcher behind the shell's command bridge, and the window port through
// which the commands reach the window, the tray and the application's exit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "commands/window_commands.hpp"
#include "commands/window_port.hpp"
#include "desktop/application.hpp"
#include "desktop/shell.hpp"

namespace desktop {

// The window port on the running application; never waits for the main
// thread longer than a presentation hand-over.
class ApplicationWindowPort final : public window_commands::WindowPort {
 public:
  explicit ApplicationWindowPort(Application& app) : app_(app) {}

  void emit_event(std::string_view event, std::string_view payload_json) override;
  void show_window() override;
  void refresh_menus_with_status(const app::DesktopStatus& status) override;
  void exit_application(int code) override;
  kestrune::Status update_and_relaunch(std::optional<bool> show_window) override;

 private:
  Application& app_;
};

// The command dispatcher with its port, for the lifetime of the event loop.
class CommandBridge {
 public:
  explicit CommandBridge(Application& app);
  CommandBridge(const CommandBridge&) = delete;
  CommandBridge& operator=(const CommandBridge&) = delete;

  // The handler the shell calls for each command of the page.
  CommandHandler handler();
  // Takes no further commands and waits for those under way until
  // `deadline`; afterwards no command touches the application.
  kestrune::Status shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  ApplicationWindowPort port_;
  window_commands::Dispatcher dispatcher_;
};

}  // namespace desktop
