/*
 * Takes the program from its arguments to a running event loop and back to an exit code. Start-up
 * first settles whether this copy may run: a version request, or a lock held by another copy, ends
 * it before settings are read or the daemon is launched. Later failures of the settings, the login
 * item or the daemon do not stop it; they are printed or carried in the shared state. Setup then
 * starts the background threads from inside the loop, and run_application stops them under one
 * deadline.
 */
#include "desktop/startup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app_state.hpp"
#include "backend.hpp"
#include "base/thread.hpp"
#include "channel/remote.hpp"
#include "desktop/command_bridge.hpp"
#include "desktop/gui_listener.hpp"
#include "desktop/tray_menus.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/settings.hpp"
#include "foundation/version.hpp"
#include "process/login_item.hpp"
#include "settings_writer.hpp"
#include "tray_texts.hpp"
#include "update/pending_backups.hpp"
#include "notice_log.hpp"

namespace desktop {
namespace {

using namespace std::chrono_literals;

constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_runtime_failed = 101;
constexpr mode_t data_root_mode = 0700;

constexpr std::chrono::milliseconds status_refresh_period = 2s;
constexpr std::chrono::milliseconds backup_cleanup_wait = 3s;
// How long the threads get to end once the event loop is over; one still
// inside a daemon call after that is left to the process's exit.
constexpr std::chrono::milliseconds thread_stop_wait = 3s;

constexpr std::string_view fatal_prefix = "Kestrune Service: ";
constexpr std::string_view settings_failure_prefix = "Kestrune Service settings: ";
constexpr std::string_view login_item_failure_prefix = "Kestrune Service login item: ";
constexpr std::string_view runtime_failure_prefix = "Kestrune Service runtime failed to start: ";
constexpr std::string_view setup_failure_prefix = "Kestrune Service setup failed: ";
constexpr std::string_view backup_warning_prefix = "Kestrune Service 延迟备份清理告警：";
constexpr std::string_view background_flag = "--background";
constexpr std::string_view settings_lock_name = "settings lock";

// The window as defined for the program, before start-up adjusts it.
constexpr int window_width = 720;
constexpr int window_height = 520;
constexpr int window_min_width = 640;
constexpr int window_min_height = 480;
constexpr int window_buttons_x = 16;
constexpr int window_buttons_y = 18;


int fatal(std::string_view text) {
  notice_log::print_line(fatal_prefix, text);
  return exit_failed;
}

// An existing directory is no error for create_directories, so each start that gets this far sets
// the mode back to 0700 with chmod, whatever the umask. Parent directories made on the way keep
// their default mode.
kestrune::Status create_data_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return kestrune::fail(kestrune::errno_text(ec.value()));
  if (::chmod(root.c_str(), data_root_mode) != 0) return kestrune::fail(kestrune::errno_text(errno));
  return {};
}

// The settings in force and the load failure, if any; the login item is
// installed when it should run at login and its property list is missing.
std::pair<settings::Settings, std::optional<std::string>> load_settings(const std::filesystem::path& root) {
  auto loaded = settings::load(root);
  if (!loaded) {
    notice_log::print_line(settings_failure_prefix, loaded.error());
    return {settings::Settings::defaults(), loaded.error()};
  }
  // The login item's status is asked for only when the setting is on. A failed install is printed
  // and not returned, so it does not count as a settings failure.
  if (loaded->launch_at_login && login_item::status().kind == login_item::ItemStatus::Kind::plist_missing)
    if (auto installed = settings_writer::apply_login_item(true); !installed)
      notice_log::print_line(login_item_failure_prefix, installed.error());
  return {std::move(*loaded), std::nullopt};
}

// Cleans the deferred-backup queue, waiting a little for a copy that is
// still exiting to let go of its bundle.
void clean_pending_backups(const std::filesystem::path& root, const std::optional<std::filesystem::path>& bundle) {
  const auto report = pending_backups::cleanup_waiting_for_exit(root, bundle, backup_cleanup_wait);
  for (const std::string& warning : report.warnings) notice_log::print_line(backup_warning_prefix, warning);
}

// One refresh at once, then one every 2 s until the application stops.
void refresh_periodically(Application& app) {
  // The wait starts when a refresh ends, so a refresh that takes 1 s puts the next one 3 s after
  // its own start. A true result from wait_for_stop ends the loop.
  do {
    refresh_menus(app);
  } while (!app.wait_for_stop(status_refresh_period));
}

kestrune::Status setup(Application& app, kestrune::UniqueFd& listener) {
  std::string locale_setting;
  {
    auto held = app.state().settings.lock();
    if (held.poisoned()) kestrune::panic(settings_lock_name);
    locale_setting = held->locale;
  }
  // The menus come first because a refresh finds nothing to update until they are registered. A
  // failure here returns before the listener or a thread is started.
  if (auto built = build_menus(app, tray::resolve_locale(locale_setting)); !built) return built;
  start_gui_listener(app, std::move(listener));
  std::optional<std::filesystem::path> bundle;
  if (app.state().relaunch_target) bundle = app.state().relaunch_target->bundle;
  // Root and bundle are captured by value, as this thread can go on after setup has returned and
  // its locals are gone.
  app.spawn("backup-cleanup", [root = app.state().data_root, bundle] { clean_pending_backups(root, bundle); });
  // The first refresh runs on the refresh thread too, so the main thread
  // never waits for the daemon.
  app.spawn("status-refresh", [&app] { refresh_periodically(app); });
  return {};
}

// The lambdas keep a reference to app, so it must outlive the event loop. Closing the window just
// hides it, and a request to end goes through spawn_external_quit instead of ending the loop here.
ShellHandlers handlers_for(Application& app, CommandHandler commands) {
  return {.menu_event = [&app](std::string_view id) { handle_menu_event(app, id); },
          .close_requested = [&app] { app.apply_presentation(hidden_presentation); },
          .exit_requested = [&app] { spawn_external_quit(app); },
          .reopen = [&app] { app.apply_presentation(shown_presentation); },
          .command = std::move(commands)};
}

// Runs the event loop and ends the commands and the application's threads
// after it.
int run_application(Shell& shell, std::shared_ptr<app::AppState> state, kestrune::UniqueFd listener,
                    bool background) {
  Application app(shell, std::move(state));
  CommandBridge commands(app);
  if (background) app.set_dock_icon(false);
  auto code = shell.run(main_window_config(background), handlers_for(app, commands.handler()),
                        [&app, &listener]() { return setup(app, listener); });
  int exit_code = exit_runtime_failed;
  if (!code) notice_log::print_line(runtime_failure_prefix, code.error());
  else exit_code = *code;
  // One point in time serves both waits: if the commands take 2 s to end, the threads have 1 s
  // left, and the whole stop stays within about 3 s.
  const auto deadline = std::chrono::steady_clock::now() + thread_stop_wait;
  // Kept in a variable so that the threads are still asked to stop when the commands did not end
  // in time.
  const bool commands_ended = commands.shutdown(deadline).has_value();
  if (!app.stop_threads(deadline) || !commands_ended) {
    // A thread still inside a daemon call would outlive the objects it
    // uses; the process ends here instead.
    std::fflush(nullptr);
    // _Exit runs no destructors and need not flush stdio buffers, hence the fflush before it.
    std::_Exit(exit_code);
  }
  return exit_code;
}

}  // namespace

WindowConfig main_window_config(bool background) {
  return {.label = "main",
          .title = std::string(build_settings::product_name),
          .page = "index.html",
          .width = window_width,
          .height = window_height,
          .min_width = window_min_width,
          .min_height = window_min_height,
          .decorations = true,
          .overlay_title_bar = true,
          .title_hidden = true,
          .buttons_x = window_buttons_x,
          .buttons_y = window_buttons_y,
          .visible = !background};
}

bool background_mode(const std::vector<std::string>& args) {
  // Starts at 1 to skip the program name, so a list holding just "--background" gives false, as
  // does an empty one.
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == background_flag) return true;
  return false;
}

int run_desktop(const std::vector<std::string>& args, const ShellFactory& make_shell) {
  if (version::print_if_requested(args)) return exit_ok;
  // A failure to read the program's path is not fatal: the result, error included, goes into the
  // shared state, and setup then cleans the backups with no bundle.
  auto target = gui_relaunch::RelaunchTarget::current();

  auto root = config_paths::data_root();
  if (!root) return fatal(root.error());
  if (auto created = create_data_root(*root); !created) return fatal(created.error());
  const bool background = background_mode(args);

  auto lock = instance::InstanceLock::acquire(layout::gui_lock(*root));
  if (!lock) return fatal(lock.error());
  // The outer result carries an error; the inner value is empty when another copy has the lock. A
  // background start then ends quietly with 0, while a normal one asks that copy to show its
  // window.
  if (!*lock) {
    if (background) return exit_ok;
    if (auto shown = remote::show_existing_window(*root); !shown) return fatal(shown.error());
    return exit_ok;
  }
  auto listener = (*lock)->bind(layout::gui_socket(*root));
  if (!listener) return fatal(listener.error());

  // Done with the lock held, so a second copy neither installs the login item nor launches a
  // daemon.
  auto [current, settings_error] = load_settings(*root);
  remote::Backend backend(*root);
  std::optional<std::string> daemon_error;
  if (auto launched = backend.launch(); !launched) daemon_error = launched.error();

  // The lock moves into the state and is held for as long as the state keeps it. The bind above
  // uses the lock, so it has to come before this move.
  auto state = std::make_shared<app::AppState>(app::AppState::Init{.data_root = *root,
                                                                   .version = std::string(version::number()),
                                                                   .relaunch_target = std::move(target),
                                                                   .backend = std::move(backend),
                                                                   .settings = std::move(current),
                                                                   .settings_error = std::move(settings_error),
                                                                   .error = std::move(daemon_error),
                                                                   .gui_lock = std::move(*lock)});
  auto shell = make_shell();
  return run_application(*shell, std::move(state), std::move(*listener), background);
}

}  // namespace desktop
