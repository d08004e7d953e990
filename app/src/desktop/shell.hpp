// The window shell as the desktop application's logic sees it: one web-view
// window "main", the tray icon with its menus, native dialogs, the command
// bridge of the page and the main-thread task queue. The logic never
// touches a toolkit itself; the GTK shell (app/src/shell) implements this on
// Linux, and the tests drive the logic against a recording one.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "tray_model.hpp"

namespace desktop {

// The built-in definition of the window "main".
struct WindowConfig {
  std::string label;
  std::string title;
  std::string page;  // the embedded file the window opens
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool decorations = true;
  bool overlay_title_bar = false;
  bool title_hidden = false;
  int buttons_x = 0;  // where the window buttons float over the page
  int buttons_y = 0;
  bool visible = true;  // shown at creation

  bool operator==(const WindowConfig&) const = default;
};

// A confirmation with two buttons; the first one confirms.
struct ConfirmSpec {
  std::string title;
  std::string message;
  std::string confirm;
  std::string cancel;
  bool destructive = false;

  bool operator==(const ConfirmSpec&) const = default;
};

// With a Dock icon and an application menu, or as a menu-bar-only accessory.
enum class ActivationPolicy { regular, accessory };

// The reply to one command of the page: the compact JSON text of a value, or
// of a failure value (the bare text or the bare relayed failure object),
// passed to the page unchanged. May be called from any thread, exactly once.
using CommandReply = std::function<void(bool ok, std::string json)>;
// Takes a command call of the page and answers through the reply, now or
// later; false declines an unknown name (the shell then answers with its own
// failure).
using CommandHandler =
    std::function<bool(std::string_view name, const kestrune::json::Value& args, CommandReply reply)>;

// What the shell tells the application, always on the main thread.
struct ShellHandlers {
  // A menu item of the menu bar or the tray menu was activated.
  std::function<void(std::string_view id)> menu_event;
  // The user asked to close the window "main"; the shell keeps it open.
  std::function<void()> close_requested;
  // The application was asked to end without an exit code (the session, a
  // signal, the last window gone); the shell keeps running.
  std::function<void()> exit_requested;
  // The application was activated again.
  std::function<void()> reopen;
  // Every command the page sends.
  CommandHandler command;
};

// Every method but `post` must be called on the main thread: from `run`'s
// setup step, a handler, or a task given to `post`.
class Shell {
 public:
  virtual ~Shell() = default;

  // Runs `task` on the main thread, after the tasks posted before it; fails
  // once the event loop is gone (the task is then dropped). Any thread.
  virtual kestrune::Status post(std::function<void()> task) = 0;

  // Builds the window and runs the event loop until `exit`. `setup` runs
  // once on the main thread when the loop is ready, before any handler; its
  // failure ends the loop at once. A shell that cannot be built returns its
  // error instead of an exit code.
  virtual kestrune::Result<int> run(const WindowConfig& window, ShellHandlers handlers,
                                    std::function<kestrune::Status()> setup) = 0;
  // Ends the event loop; `run` returns `code`.
  virtual void exit(int code) = 0;

  // Builds the menu bar, the tray menu and the tray icon showing `normal`.
  // `normal` and `badge` are PNG images.
  virtual kestrune::Status build_tray(const tray::MenuLayout& layout, std::span<const unsigned char> normal,
                                      std::span<const unsigned char> badge) = 0;
  // Changes an item's text, and its enabled state when given.
  virtual kestrune::Status set_menu_item(std::string_view id, const std::string& text, std::optional<bool> enabled) = 0;
  virtual kestrune::Status set_tray_icon(tray::TrayIcon icon) = 0;
  // The text the tray shows on hover (the indicator's title on Linux).
  virtual kestrune::Status set_tooltip(const std::string& text) = 0;

  virtual bool window_exists() = 0;
  virtual bool window_visible() = 0;
  // Un-minimizes, shows and focuses the window.
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void set_activation_policy(ActivationPolicy policy) = 0;

  // Delivers a window event with its payload to the page's listeners.
  virtual kestrune::Status emit_event(std::string_view event, const kestrune::json::Value& payload) = 0;

  // Shows the confirmation without blocking; `answer` receives true for the
  // first button, false for the second, Escape or a dialog that could not
  // be shown. Dialogs show one after the other in the order asked.
  virtual void show_confirm(ConfirmSpec spec, std::function<void(bool)> answer) = 0;
  // Shows an error alert with one button, queued like the confirmations.
  virtual void show_error(std::string title, std::string message, std::string button) = 0;
};

}  // namespace desktop
