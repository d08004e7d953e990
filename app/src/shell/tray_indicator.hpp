// The tray's indicator on the session bus. The indicator library asks for
// the bus and for the panel's StatusNotifierWatcher in two requests of its
// own: when the bus is not there yet it gives up for good, and when the
// watcher's answer comes before its bus, it builds its watcher proxy on a
// connection it does not have and never tries again. Either way the tray
// never registers. So the indicator is built only once this process holds
// the session bus, asked for through the main loop until it answers; and an
// indicator that has not registered a while after the watcher is seen is
// built anew. Main thread only.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <chrono>
#include <string>

namespace shell {

class TrayIndicator {
 public:
  // Keeps a reference to `menu`; shows `icon` (a file) and, until a title
  // is set, what the application is.
  TrayIndicator(GtkMenu* menu, std::string icon);
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;
  ~TrayIndicator();

  // Asks for the session bus; the indicator follows once it answers.
  void start();
  // Changes what the indicator shows, now or once it is built.
  void set_icon(const std::string& icon);
  void set_title(const std::string& title);

 private:
  static void on_bus(GObject* source, GAsyncResult* result, gpointer self);
  static gboolean on_retry(gpointer self);
  static void on_watcher_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner, gpointer self);
  static void on_watcher_vanished(GDBusConnection* bus, const gchar* name, gpointer self);
  static void on_connection_changed(AppIndicator* indicator, gboolean connected, gpointer self);
  static gboolean on_registration_overdue(gpointer self);

  void ask_for_bus();
  void build_indicator();
  void drop_indicator();
  void retire_indicator();
  void expect_registration();
  void clear_source(guint& source);

  GtkMenu* menu_;
  std::string icon_;
  std::string title_;
  GCancellable* cancellable_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  guint watch_ = 0;
  guint retry_source_ = 0;
  guint overdue_source_ = 0;
  bool watcher_present_ = false;
  bool registered_ = false;
  bool told_missing_bus_ = false;
  std::chrono::milliseconds retry_delay_;
  std::chrono::milliseconds registration_grace_;
};

}  // namespace shell
