// What the management window's commands need of the window and of the
// application around it. The shell implements it over GTK; the tests record
// the calls.
#pragma once

#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "base/result.hpp"

namespace window_commands {

// The one window event the page listens to.
inline constexpr std::string_view event_navigate_tab = "service-navigate-tab";

// Every member may be called from any command thread, at any time until the
// dispatcher that holds the port has shut down. None may wait for the UI
// thread: the UI thread may itself be waiting for the dispatcher's threads
// (at shutdown). Post the work to the UI thread and return.
class WindowPort {
 public:
  virtual ~WindowPort() = default;

  // Delivers `event` with the JSON text `payload_json` to every listener of
  // the page; nothing when the window "main" does not exist.
  virtual void emit_event(std::string_view event, std::string_view payload_json) = 0;
  // Shows the window "main" and brings it to the front.
  virtual void show_window() = 0;
  // Sets the tray's and menus' texts, enabled states, icon and tooltip from
  // `status` (a set update-check flag of the state shows a running check).
  virtual void refresh_menus_with_status(const app::DesktopStatus& status) = 0;
  // Ends the application with `code`, letting the exit through without the
  // quit confirmation.
  virtual void exit_application(int code) = 0;
  // Applies the downloaded Service update and replaces this application
  // with the new copy (its window shown or not as `show_window` says, as
  // before when none). Runs on the calling command thread and blocks; on
  // success the application is on its way out and the return value is
  // never read by the page. Fails with the update's or relaunch's text.
  virtual kestrune::Status update_and_relaunch(std::optional<bool> show_window) = 0;
};

}  // namespace window_commands
