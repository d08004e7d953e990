/*
 * Connects the page's commands to the running application in both directions. The shell calls the
 * handler, which passes each command to the dispatcher and turns its answer into the shell's
 * reply; the dispatcher reaches the window, the tray and the exit through the port. The handler
 * captures the bridge by address, so the bridge must outlive it.
 */
#include "desktop/command_bridge.hpp"

#include <utility>

#include "desktop/gui_update.hpp"
#include "desktop/tray_menus.hpp"

namespace desktop {

void ApplicationWindowPort::emit_event(std::string_view event, std::string_view payload_json) {
  auto payload = kestrune::json::parse(payload_json);
  if (!payload) return;  // the dispatcher writes only valid JSON
  (void)app_.emit_event(std::string(event), std::move(*payload));
}

void ApplicationWindowPort::show_window() { app_.apply_presentation(shown_presentation); }

// The namespace qualifier is needed: unqualified, the name would find this one-argument member
// instead of the free function.
void ApplicationWindowPort::refresh_menus_with_status(const app::DesktopStatus& status) {
  desktop::refresh_menus_with_status(app_, status);
}

void ApplicationWindowPort::exit_application(int code) { app_.exit(code); }

kestrune::Status ApplicationWindowPort::update_and_relaunch(std::optional<bool> show_window) {
  return desktop::update_and_relaunch(app_, show_window);
}

CommandBridge::CommandBridge(Application& app) : port_(app), dispatcher_(app.shared_state(), port_) {}

CommandHandler CommandBridge::handler() {
  return [this](std::string_view name, const kestrune::json::Value& args, CommandReply reply) {
    return dispatcher_.dispatch(name, args, [reply = std::move(reply)](window_commands::CommandReply answer) {
      reply(answer.ok, std::move(answer.json));
    });
  };
}

kestrune::Status CommandBridge::shutdown(std::chrono::steady_clock::time_point deadline) {
  return dispatcher_.shutdown(deadline);
}

}  // namespace desktop
