// The tray at work: building the menus and the icon, keeping them in step
// with the service, and carrying out each menu item (open, bind, the update
// check or forced Agent upgrade, quit after a confirmation).
#pragma once

#include <string>
#include <string_view>

#include "app_state.hpp"
#include "base/result.hpp"
#include "desktop/application.hpp"
#include "tray_model.hpp"

namespace desktop {

// The members of the status record the tray reads.
tray::TrayStatus tray_status_of(const app::DesktopStatus& status);

// Builds the menu bar, the tray menu and the tray icon in that language and
// registers the menus. Main thread.
kestrune::Status build_menus(Application& app, tray::TrayLocale locale);

// One refresh from a fresh tray status ("status.tray"). Any thread but the
// main one: it waits for the daemon.
void refresh_menus(Application& app);
// Applies one status to the menus, the icon and the tooltip, on the main
// thread; the icon is set only when its variant changes. Nothing happens
// before the menus are registered. A failure is printed and ends that
// refresh. Any thread.
void refresh_menus_with_status(Application& app, const app::DesktopStatus& status);

// Carries out a menu item. Main thread; the work that waits runs on a
// thread of its own.
void handle_menu_event(Application& app, std::string_view id);

// The work behind "tray_update", judged from a status with activity.
void trigger_tray_update(Application& app);
// An update check unless one runs.
void run_tray_update_check(Application& app);
// Asks to force the Agent upgrade to `commit` and does it once confirmed.
void run_tray_force_upgrade(Application& app, tray::TrayLocale locale, const std::string& commit);
// Asks to quit (naming the Agent's own sessions) and quits once confirmed;
// the application keeps running when the service cannot be stopped.
void run_quit_confirmation(Application& app);

}  // namespace desktop
