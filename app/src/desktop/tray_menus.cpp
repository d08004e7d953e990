/*
 * Turns the service's status into what the tray shows, and carries out the menu items. A refresh
 * reads the status and works out a view off the main thread, then posts it to the main thread,
 * where the shell is changed. Menu events arrive on the main thread and hand waiting work to
 * spawned threads. Atomic flags in the application state admit one check, forced upgrade or quit
 * at a time; the view is built with the check and quit flags, so each change of those two is
 * followed by a refresh.
 */
#include "desktop/tray_menus.hpp"

#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "base/thread.hpp"
#include "channel/remote.hpp"
#include "desktop/gui_update.hpp"
#include "desktop/tray_icons.hpp"
#include "tray_texts.hpp"

namespace desktop {
namespace {

using tray::TextKey;

constexpr std::string_view refresh_failure_prefix = "Kestrune Service 菜单状态刷新失败：";
constexpr std::string_view quit_failure_prefix = "Kestrune Service quit: ";
// The window event that shows a tab of the page, and the tab of binding.
constexpr std::string_view navigate_tab_event = "service-navigate-tab";
constexpr std::string_view device_tab = "device";

void print_tray_line(std::string_view prefix, std::string_view text) {
  std::string line;
  line.append(prefix).append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string text_of(tray::TrayLocale locale, TextKey key) { return std::string(tray::text(locale, key)); }

// Clears an operation's flag and shows the menus without it, however the
// operation ends.
class FlagRelease {
 public:
  // The flag must already have been won with set_flag: a guard made without that would clear the
  // flag of the operation that is really running.
  FlagRelease(Application& app, std::atomic<bool>& flag) : app_(app), flag_(flag) {}
  FlagRelease(const FlagRelease&) = delete;
  FlagRelease& operator=(const FlagRelease&) = delete;
  ~FlagRelease() {
    // Cleared before the refresh, which reads the check flag again; the other way round the menus
    // would show a finished check as still running. The refresh waits for the daemon, so a guard
    // must not end on the main thread.
    flag_.store(false);
    refresh_menus(app_);
  }

 private:
  Application& app_;
  std::atomic<bool>& flag_;
};

// True for the one caller that turned the flag from false to true. Of two threads arriving
// together, one gets true and the other false, which a separate load and store could not promise.
bool set_flag(std::atomic<bool>& flag) {
  bool expected = false;
  return flag.compare_exchange_strong(expected, true);
}

// Applies one view in order, stopping at the first failure. Main thread.
kestrune::Status apply_view(Shell& shell, MenuState& menus, const tray::TrayView& view) {
  for (const tray::ItemState& item : view.items)
    if (auto set = shell.set_menu_item(item.id, item.text, item.enabled); !set) return set;
  if (const auto change = menus.badge.change_to(view.icon))
    if (auto set = shell.set_tray_icon(*change); !set) return set;
  return shell.set_tooltip(view.tooltip);
}

// The tray update task: applies the available Service update and hands over
// to the new copy; on failure the application shows why and keeps running.
void apply_update_from_tray(Application& app, tray::TrayLocale locale) {
  const bool visible = app.window_visible();
  auto updated = update_and_relaunch(app, visible);
  if (updated) return;
  app.state().set_error(updated.error());
  refresh_menus(app);
  app.show_error_on_main_thread(text_of(locale, TextKey::upgrade_restart), updated.error(),
                                text_of(locale, TextKey::ok_button));
}

}  // namespace

tray::TrayStatus tray_status_of(const app::DesktopStatus& status) {
  return {.service = status.service,
          .binding = status.binding,
          .cloud = status.cloud,
          .locale = status.locale,
          .error = status.error,
          .providers = status.providers,
          .generations = status.generations,
          .service_update = status.service_update,
          .agent_upgrade = status.agent_upgrade,
          .network_traffic = status.network_traffic};
}

kestrune::Status build_menus(Application& app, tray::TrayLocale locale) {
  auto built = app.shell().build_tray(tray::build_menu_layout(locale), tray_icon_png(tray::TrayIcon::normal),
                                      tray_icon_png(tray::TrayIcon::badge));
  if (!built) return built;
  // Only a tray that was built gets registered; until then refreshes find no menus and return
  // early.
  app.register_menus(std::make_unique<MenuState>());
  return {};
}

void refresh_menus(Application& app) { refresh_menus_with_status(app, app.state().status_with_activity(false)); }

void refresh_menus_with_status(Application& app, const app::DesktopStatus& status) {
  MenuState* menus = app.menus();
  if (menus == nullptr) return;
  // The flags are read here, at call time, and not when the posted task runs, so a caller that
  // changes one must do so before it refreshes.
  const tray::TrayFlags flags{.update_check_running = app.state().update_check_running.load(),
                              .quit_running = app.state().quit_running.load()};
  // Worked out on the calling thread and moved into the task, which leaves just the shell calls to
  // the main thread. The result of the post is dropped: with the event loop gone there is no tray
  // to update.
  auto view = tray::tray_view(tray_status_of(status), flags);
  (void)app.post([&app, menus, view = std::move(view)] {
    if (auto applied = apply_view(app.shell(), *menus, view); !applied)
      print_tray_line(refresh_failure_prefix, applied.error());
  });
}

void handle_menu_event(Application& app, std::string_view id) {
  if (id == tray::ids::open || id == tray::ids::tray_open) {
    app.apply_presentation(shown_presentation);
  } else if (id == tray::ids::tray_bind) {
    app.state().set_pending_tab(std::string(device_tab));
    app.apply_presentation(shown_presentation);
    // Behind the presentation in the queue, so the page is shown first;
    // a window that is gone drops the event.
    (void)app.emit_event(std::string(navigate_tab_event), kestrune::json::Value(std::string(device_tab)));
  } else if (id == tray::ids::tray_update) {
    app.spawn("tray-update", [&app] { trigger_tray_update(app); });
  } else if (id == tray::ids::quit || id == tray::ids::tray_quit) {
    // Taken on the main thread before the spawn, so a second click on quit while the question is
    // open starts nothing. run_quit_confirmation gives the flag back if the application stays.
    if (!set_flag(app.state().quit_running)) return;
    app.spawn("tray-quit", [&app] {
      refresh_menus(app);
      run_quit_confirmation(app);
    });
  }
}

void trigger_tray_update(Application& app) {
  const app::DesktopStatus status = app.state().status_with_activity(true);
  const tray::TrayLocale locale = tray::resolve_locale(status.locale);
  // This reading of the check flag only helps pick the action. Two triggers can both read false
  // and both pick the check; set_flag in run_tray_update_check then lets one through.
  const auto action = tray::tray_update_action(tray_status_of(status), app.state().update_check_running.load());
  switch (action.kind) {
    case tray::TrayUpdateAction::Kind::nothing:
      return;
    case tray::TrayUpdateAction::Kind::force_upgrade:
      run_tray_force_upgrade(app, locale, action.commit);
      return;
    case tray::TrayUpdateAction::Kind::apply_update:
      app.spawn("tray-update-apply", [&app, locale] { apply_update_from_tray(app, locale); });
      return;
    case tray::TrayUpdateAction::Kind::check:
      run_tray_update_check(app);
      return;
  }
}

void run_tray_update_check(Application& app) {
  if (!set_flag(app.state().update_check_running)) return;
  FlagRelease release(app, app.state().update_check_running);
  refresh_menus(app);
  // The error is stored first; the guard then clears the flag and refreshes as this returns.
  if (auto checked = app.state().update_check(); !checked) app.state().set_error(checked.error());
}

void run_tray_force_upgrade(Application& app, tray::TrayLocale locale, const std::string& commit) {
  // The flag covers the question as well as the request, so a second click cannot stack another
  // dialog.
  if (!set_flag(app.state().force_upgrade_running)) return;
  FlagRelease release(app, app.state().force_upgrade_running);
  const bool confirmed = app.show_confirm_on_main_thread({.title = text_of(locale, TextKey::upgrade_restart),
                                                          .message = text_of(locale, TextKey::force_upgrade_body),
                                                          .confirm = text_of(locale, TextKey::continue_button),
                                                          .cancel = text_of(locale, TextKey::cancel_button),
                                                          .destructive = true});
  if (!confirmed) return;
  // Folds both ways to fail, no connection and a failed request, into one status, so a single path
  // below reports them.
  kestrune::Status forced = [&]() -> kestrune::Status {
    auto client = remote::HostClient::connect(app.state().data_root);
    if (!client) return kestrune::fail(client.error());
    auto reply = client->agent_update_force_apply(commit);
    if (!reply) return kestrune::fail(reply.error());
    return {};
  }();
  if (forced) return;
  app.state().set_error(forced.error());
  app.show_error_on_main_thread(text_of(locale, TextKey::upgrade_restart), forced.error(),
                                text_of(locale, TextKey::ok_button));
}

// Expects quit_running to be set already. Each way out that keeps the application running clears
// it and refreshes; after a successful quit it stays set, so the tray cannot start a second quit
// while the loop ends.
void run_quit_confirmation(Application& app) {
  const app::DesktopStatus status = app.state().status_with_activity(true);
  const tray::TrayLocale locale = tray::resolve_locale(status.locale);
  const std::uint64_t sessions = tray::quit_active_sessions(tray_status_of(status));
  const bool confirmed =
      app.show_confirm_on_main_thread({.title = text_of(locale, TextKey::quit_confirm_title),
                                       .message = tray::render_quit_confirm_body(sessions, locale),
                                       .confirm = text_of(locale, TextKey::quit_confirm_button),
                                       .cancel = text_of(locale, TextKey::cancel_button),
                                       .destructive = true});
  if (!confirmed) {
    app.state().quit_running.store(false);
    refresh_menus(app);
    return;
  }
  // The loop is ended only after this has succeeded; exiting first would leave nobody to report a
  // failure to.
  auto quit = app.state().quit_product();
  if (quit) {
    app.exit(0);
    return;
  }
  print_tray_line(quit_failure_prefix, quit.error());
  app.state().set_error(quit.error());
  app.state().quit_running.store(false);
  refresh_menus(app);
  app.show_error_on_main_thread(text_of(locale, TextKey::quit_confirm_title), quit.error(),
                                text_of(locale, TextKey::ok_button));
}

}  // namespace desktop
