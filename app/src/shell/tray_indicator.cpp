#include "shell/tray_indicator.hpp"
#include "notice_log.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

namespace shell {
namespace {

// The indicator's id and what it is.
constexpr const char* indicator_id = "desktop";
constexpr const char* indicator_description = "Kestrune Service";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";

// A session bus that does not answer is asked again, less often each time.
constexpr std::chrono::milliseconds first_retry_delay{250};
constexpr std::chrono::milliseconds max_retry_delay{5'000};
// How long a registration may take once the watcher is there before the
// indicator is built anew: generous, since a main thread busy with the page
// at start holds back the registration's replies as well; and longer after
// every new build, so a panel that is only slow is not pestered.
constexpr std::chrono::milliseconds first_registration_grace{10'000};
constexpr std::chrono::milliseconds max_registration_grace{60'000};

constexpr std::string_view missing_bus_prefix = "the session bus is not reachable yet, asking again: ";
constexpr std::string_view bus_answered_text = "the session bus answered";
constexpr std::string_view rebuilt_text = "the tray did not register with the panel: building it again";


guint timeout_after(std::chrono::milliseconds delay, GSourceFunc function, gpointer data) {
  return g_timeout_add(static_cast<guint>(delay.count()), function, data);
}

}  // namespace

TrayIndicator::TrayIndicator(GtkMenu* menu, std::string icon)
    : menu_(GTK_MENU(g_object_ref(menu))),
      icon_(std::move(icon)),
      title_(indicator_description),
      cancellable_(g_cancellable_new()),
      retry_delay_(first_retry_delay),
      registration_grace_(first_registration_grace) {}

TrayIndicator::~TrayIndicator() {
  // A bus request still out finishes as cancelled and never touches this.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  clear_source(retry_source_);
  clear_source(overdue_source_);
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  drop_indicator();
  if (bus_ != nullptr) g_object_unref(bus_);
  g_object_unref(menu_);
}

void TrayIndicator::start() { ask_for_bus(); }

void TrayIndicator::set_icon(const std::string& icon) {
  icon_ = icon;
  if (indicator_ != nullptr) app_indicator_set_icon_full(indicator_, icon_.c_str(), indicator_description);
}

void TrayIndicator::set_title(const std::string& title) {
  title_ = title;
  if (indicator_ != nullptr) app_indicator_set_title(indicator_, title_.c_str());
}

void TrayIndicator::ask_for_bus() { g_bus_get(G_BUS_TYPE_SESSION, cancellable_, &TrayIndicator::on_bus, this); }

void TrayIndicator::on_bus(GObject*, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);
    return;
  }
  auto* tray = static_cast<TrayIndicator*>(self);
  if (bus == nullptr) {
    // One line for the first miss; the retries stay quiet.
    if (!std::exchange(tray->told_missing_bus_, true))
      notice_log::print_line(missing_bus_prefix, error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    tray->retry_source_ = timeout_after(tray->retry_delay_, &TrayIndicator::on_retry, tray);
    tray->retry_delay_ = std::min(tray->retry_delay_ * 2, max_retry_delay);
    return;
  }
  if (tray->told_missing_bus_) notice_log::print_line(bus_answered_text);
  tray->bus_ = bus;
  // Held from here on, the library's own requests for the bus get this
  // same connection.
  tray->build_indicator();
  tray->watch_ = g_bus_watch_name_on_connection(bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                &TrayIndicator::on_watcher_appeared,
                                                &TrayIndicator::on_watcher_vanished, tray, nullptr);
}

gboolean TrayIndicator::on_retry(gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  tray->retry_source_ = 0;
  tray->ask_for_bus();
  return G_SOURCE_REMOVE;
}

void TrayIndicator::on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  tray->watcher_present_ = true;
  tray->expect_registration();
}

// The library registers again by itself when a watcher comes back.
void TrayIndicator::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  tray->watcher_present_ = false;
  tray->clear_source(tray->overdue_source_);
}

void TrayIndicator::on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  tray->registered_ = connected != FALSE;
  if (tray->registered_)
    tray->clear_source(tray->overdue_source_);
  else
    tray->expect_registration();
}

gboolean TrayIndicator::on_registration_overdue(gpointer self) {
  auto* tray = static_cast<TrayIndicator*>(self);
  tray->overdue_source_ = 0;
  if (!tray->watcher_present_ || tray->registered_) return G_SOURCE_REMOVE;
  notice_log::print_line(rebuilt_text);
  tray->registration_grace_ = std::min(tray->registration_grace_ * 2, max_registration_grace);
  tray->retire_indicator();
  tray->build_indicator();
  tray->expect_registration();
  return G_SOURCE_REMOVE;
}

// While the watcher is there and the indicator has not registered, a timer
// runs that builds it anew when it fires.
void TrayIndicator::expect_registration() {
  if (!watcher_present_ || registered_ || overdue_source_ != 0) return;
  overdue_source_ = timeout_after(registration_grace_, &TrayIndicator::on_registration_overdue, this);
}

void TrayIndicator::build_indicator() {
  registered_ = false;
  indicator_ = app_indicator_new(indicator_id, icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  g_signal_connect(indicator_, "connection-changed", G_CALLBACK(&TrayIndicator::on_connection_changed), this);
  app_indicator_set_menu(indicator_, menu_);
  app_indicator_set_title(indicator_, title_.c_str());
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayIndicator::drop_indicator() {
  if (indicator_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_clear_object(&indicator_);
  registered_ = false;
}

// A stuck indicator is held by the library's own request that never ended,
// so dropping it would leave it on the bus, in the way of the new one:
// disposed here, it leaves the bus at once. The library cannot dispose an
// indicator twice, which its last reference would do, so a retired one is
// kept, never released, for the rest of the process.
void TrayIndicator::retire_indicator() {
  if (indicator_ == nullptr) return;
  static auto* const retired = new std::vector<AppIndicator*>();
  g_signal_handlers_disconnect_by_data(indicator_, this);
  g_object_run_dispose(G_OBJECT(indicator_));
  retired->push_back(std::exchange(indicator_, nullptr));
  registered_ = false;
}

void TrayIndicator::clear_source(guint& source) {
  if (source != 0) g_source_remove(std::exchange(source, 0U));
}

}  // namespace shell
