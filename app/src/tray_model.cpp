/*
 * Turns one status record into what the tray displays: item texts with their enabled flags, an
 * icon variant and a five-line tooltip. tray_view resolves the language once per call and hands it
 * to the helpers, so the labels of one view agree. build_menu_layout supplies the starting menus,
 * and later views address the same items by id. The update item's label and the action
 * tray_update_action chooses are computed separately from the same phases, so a new phase has to
 * be handled in both. The functions here keep no state; TrayBadge alone does, behind a lock.
 */
#include "tray_model.hpp"

#include <cstdio>
#include <limits>

#include "base/thread.hpp"

namespace tray {

namespace {

constexpr std::string_view product_word = "Kestrune";
constexpr std::string_view line_separator = " · ";
constexpr std::string_view no_value = "--";
// The menu bar's titles and its close-window item read the same in every
// language.
constexpr std::string_view app_submenu_title = "Kestrune Service";
constexpr std::string_view window_submenu_title = "窗口";
constexpr std::string_view close_window_text = "关闭窗口";
constexpr std::string_view quit_accelerator = "Command+Q";

constexpr std::uint64_t kib = 1024;
constexpr std::uint64_t seconds_per_minute = 60;
constexpr std::uint64_t seconds_per_hour = 3600;
constexpr std::uint64_t seconds_per_day = 86400;

// Compares b with the room left above a, so the test itself cannot overflow. With a two below 2^64
// and b = 3 the room is 1, and the result is the maximum instead of a wrapped 1.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

MenuEntry item(std::string_view id, TrayLocale locale, TextKey key, std::optional<std::string> accelerator = {}) {
  return {MenuEntry::Kind::item, std::string(id), std::string(text(locale, key)), std::move(accelerator)};
}

MenuEntry separator() { return {MenuEntry::Kind::separator, {}, {}, {}}; }

// Healthy gives no text, so the tooltip's first line then carries no state part. The switch has no
// default, which lets a compiler warn when a new state is not handled here.
std::optional<TextKey> state_text(ServiceState state) {
  switch (state) {
    case ServiceState::healthy: return std::nullopt;
    case ServiceState::unbound: return TextKey::status_unbound;
    case ServiceState::binding: return TextKey::status_binding;
    case ServiceState::rebind_required: return TextKey::status_rebind_required;
    case ServiceState::capability_unavailable: return TextKey::status_capability_unavailable;
    case ServiceState::cloud_offline: return TextKey::status_cloud_offline;
    case ServiceState::service_error: return TextKey::status_service_error;
    case ServiceState::starting: return TextKey::status_starting;
  }
  return std::nullopt;
}

// Either source is enough: the flag the application raises for its own check, or the phase the
// status record reports.
bool check_running(const TrayStatus& status, const TrayFlags& flags) {
  return flags.update_check_running || status.service_update.phase == service_update::UpdatePhase::checking;
}

// The label follows what a click would undo: a device being logged out still reads as bound, but
// disabled. Binding values not named here, "reauthorization_required" and "not_logged_in" among
// them, end at an enabled bind item.
ItemState bind_item(const TrayStatus& status, TrayLocale locale) {
  const auto state = [&](TextKey key, bool enabled) {
    return ItemState{ids::tray_bind, std::string(text(locale, key)), enabled};
  };
  if (status.binding == "logged_in") return state(TextKey::unbind_device, true);
  if (status.binding == "logging_out") return state(TextKey::unbind_device, false);
  if (status.binding == "authorizing") return state(TextKey::bind_device, false);
  return state(TextKey::bind_device, true);
}

ItemState update_item(const TrayStatus& status, const TrayFlags& flags, TrayLocale locale) {
  const auto state = [&](TextKey key, bool enabled) {
    return ItemState{ids::tray_update, std::string(text(locale, key)), enabled};
  };
  // Applying is tested before checking, so a check flag that is still set cannot hide an update in
  // progress.
  if (status.service_update.phase == service_update::UpdatePhase::applying ||
      status.agent_upgrade.phase == upgrade_status::Phase::force_applying)
    return state(TextKey::updating, false);
  if (check_running(status, flags)) return state(TextKey::checking, false);
  return state(update_available(status) ? TextKey::upgrade_restart : TextKey::check_updates, true);
}

// The first pass wants the current generation's uptime; the second accepts the first generation in
// list order that has one. If the current one reports none and another reports 90, the answer is
// 90.
std::optional<std::uint64_t> shown_uptime(const TrayStatus& status) {
  for (const auto& generation : status.generations)
    if (generation.state == "current" && generation.uptime_seconds) return generation.uptime_seconds;
  for (const auto& generation : status.generations)
    if (generation.uptime_seconds) return generation.uptime_seconds;
  return std::nullopt;
}

std::string up_down(const std::string& up, const std::string& down) { return "↑ " + up + "  ↓ " + down; }

std::string sessions_value(const TrayStatus& status, TrayLocale locale) {
  if (status.service != "running" || status.generations.empty()) return std::string(no_value);
  // Separates a reported zero from no report at all: own_sessions of 0 shows "0", while
  // generations without either count show "--".
  bool reported = false;
  std::uint64_t total = 0;
  for (const auto& generation : status.generations) {
    // One failed read replaces the whole value, even when earlier generations were already added,
    // because a partial sum would look like a full one.
    if (generation.activity_error) return std::string(text(locale, TextKey::read_failed));
    reported = reported || generation.own_sessions || generation.external_sessions;
    total = saturating_add(total, saturating_add(generation.own_sessions.value_or(0),
                                                 generation.external_sessions.value_or(0)));
  }
  return reported ? std::to_string(total) : std::string(no_value);
}

// The line count stays at five in every state, with "--" standing in for a value that cannot be
// shown. A running service that lost its cloud connection and has an update starts with "Kestrune
// · Cloud offline · Update available" in English.
std::string tooltip(const TrayStatus& status, TrayLocale locale) {
  const auto label = [&](TextKey key) { return std::string(text(locale, key)); };
  const bool running = status.service == "running";
  std::string first(product_word);
  if (const auto key = state_text(service_state(status))) first.append(line_separator).append(text(locale, *key));
  if (update_available(status)) first.append(line_separator).append(text(locale, TextKey::update_available));

  // Uptime and traffic left in the record of a service that is not running are ignored.
  const auto uptime = running ? shown_uptime(status) : std::nullopt;
  const auto& traffic = status.network_traffic;
  // Also guards the dereferences of traffic below, since a conditional expression evaluates only
  // the branch it picks.
  const bool show_traffic = running && traffic.has_value();
  const std::string rate = show_traffic ? up_down(format_bytes(traffic->tx_rate_bytes_per_sec) + "/s",
                                                  format_bytes(traffic->rx_rate_bytes_per_sec) + "/s")
                                        : std::string(no_value);
  const std::string total =
      show_traffic ? up_down(format_bytes(traffic->tx_bytes), format_bytes(traffic->rx_bytes)) : std::string(no_value);

  return first + "\n" + label(TextKey::uptime_label) + (uptime ? format_uptime(*uptime) : std::string(no_value)) +
         "\n" + label(TextKey::live_rate_label) + rate + "\n" + label(TextKey::total_transfer_label) + total + "\n" +
         label(TextKey::active_sessions_label) + sessions_value(status, locale);
}

}  // namespace

MenuLayout build_menu_layout(TrayLocale locale) {
  MenuLayout layout;
  layout.menu_bar.push_back({std::string(app_submenu_title),
                             {item(ids::open, locale, TextKey::open_app), separator(),
                              item(ids::quit, locale, TextKey::quit_app, std::string(quit_accelerator))}});
  layout.menu_bar.push_back(
      {std::string(window_submenu_title), {{MenuEntry::Kind::close_window, {}, std::string(close_window_text), {}}}});
  // The bind and update items start with their idle labels; a later tray_view carries the texts
  // that fit the actual status.
  layout.tray_menu = {item(ids::tray_open, locale, TextKey::open_app), item(ids::tray_bind, locale, TextKey::bind_device),
                      item(ids::tray_update, locale, TextKey::check_updates), separator(),
                      item(ids::tray_quit, locale, TextKey::quit_app)};
  return layout;
}

// The order decides what is reported when several things are wrong: a running service that is not
// logged in and has no cloud connection is unbound, not cloud_offline. The error member counts
// only while the service is not running.
ServiceState service_state(const TrayStatus& status) {
  if (status.service == "running") {
    if (status.binding == "not_logged_in") return ServiceState::unbound;
    if (status.binding == "authorizing" || status.binding == "logging_out") return ServiceState::binding;
    if (status.binding == "reauthorization_required") return ServiceState::rebind_required;
    for (const auto& provider : status.providers)
      if (!provider.available) return ServiceState::capability_unavailable;
    if (status.cloud != "connected") return ServiceState::cloud_offline;
    return ServiceState::healthy;
  }
  if (status.service == "failed" || status.error) return ServiceState::service_error;
  return ServiceState::starting;
}

// The badge, the tooltip and the update item's label all ask this function, so they change
// together.
bool update_available(const TrayStatus& status) {
  return status.service_update.available || status.agent_upgrade.manual_force_required;
}

TrayView tray_view(const TrayStatus& status, const TrayFlags& flags) {
  TrayView view;
  view.locale = resolve_locale(status.locale);
  const auto label = [&](TextKey key) { return std::string(text(view.locale, key)); };
  // The order is fixed by the comment on TrayView::items. Both quit items are disabled together
  // while a quit is running, and the two open items carry no enabled state.
  view.items = {ItemState{ids::open, label(TextKey::open_app), std::nullopt},
                ItemState{ids::quit, label(TextKey::quit_app), !flags.quit_running},
                ItemState{ids::tray_open, label(TextKey::open_app), std::nullopt},
                bind_item(status, view.locale),
                update_item(status, flags, view.locale),
                ItemState{ids::tray_quit, label(TextKey::quit_app), !flags.quit_running}};
  view.icon = update_available(status) ? TrayIcon::badge : TrayIcon::normal;
  view.tooltip = tooltip(status, view.locale);
  return view;
}

// The comparison and the store happen under one lock, so of two callers wanting the same new
// variant just one is told to set it. The variant is recorded before the caller has set the image,
// so a returned value must be applied.
std::optional<TrayIcon> TrayBadge::change_to(TrayIcon wanted) {
  auto shown = shown_.lock();
  if (shown.poisoned()) kestrune::panic("tray badge state");
  if (*shown == wanted) return std::nullopt;
  *shown = wanted;
  return wanted;
}

std::string format_bytes(std::uint64_t bytes) {
  if (bytes < kib) return std::to_string(bytes) + " B";
  constexpr std::array<std::string_view, 4> units = {" KB", " MB", " GB", " TB"};
  std::size_t unit = 0;
  // Smaller sizes have already returned, so scale starts at one KB and moves together with unit.
  long double scale = kib;
  // Stops at TB, so larger sizes only grow the number: 2048 TB stays "2048.0 TB". 1536 gives "1.5
  // KB" and 1048576 gives "1.0 MB", but 1048575 is still below the step and rounds to "1024.0 KB".
  while (unit + 1 < units.size() && static_cast<long double>(bytes) >= scale * kib) {
    scale *= kib;
    ++unit;
  }
  std::array<char, 64> buffer{};
  std::snprintf(buffer.data(), buffer.size(), "%.1f", static_cast<double>(static_cast<long double>(bytes) / scale));
  return std::string(buffer.data()) + std::string(units[unit]);
}

// Leftover seconds are dropped, not rounded: 93784 gives "1d2h3m" and 59 gives "0m". Once a larger
// unit appears the smaller ones are kept even at zero, as in "1d0h0m".
std::string format_uptime(std::uint64_t seconds) {
  const std::uint64_t days = seconds / seconds_per_day;
  const std::uint64_t hours = seconds % seconds_per_day / seconds_per_hour;
  const std::uint64_t minutes = seconds % seconds_per_hour / seconds_per_minute;
  if (days > 0) return std::to_string(days) + "d" + std::to_string(hours) + "h" + std::to_string(minutes) + "m";
  if (hours > 0) return std::to_string(hours) + "h" + std::to_string(minutes) + "m";
  return std::to_string(minutes) + "m";
}

TrayUpdateAction tray_update_action(const TrayStatus& status, bool update_check_running) {
  using Kind = TrayUpdateAction::Kind;
  const auto phase = status.service_update.phase;
  // These are the cases in which update_item disables the entry; the test is repeated here because
  // the status may have changed since the label was drawn.
  if (update_check_running || phase == service_update::UpdatePhase::checking ||
      phase == service_update::UpdatePhase::applying ||
      status.agent_upgrade.phase == upgrade_status::Phase::force_applying)
    return {Kind::nothing, {}};
  // Forcing an upgrade needs a commit to name, so without a pending target the choice falls
  // through to the Service update or a check. When both kinds of update wait, the Agent's goes
  // first.
  if (status.agent_upgrade.manual_force_required && status.agent_upgrade.pending_target)
    return {Kind::force_upgrade, status.agent_upgrade.pending_target->commit};
  if (status.service_update.available) return {Kind::apply_update, {}};
  return {Kind::check, {}};
}

// A generation without a count adds zero, and the sum stops at the maximum instead of wrapping to
// a small number.
std::uint64_t quit_active_sessions(const TrayStatus& status) {
  std::uint64_t total = 0;
  for (const auto& generation : status.generations) total = saturating_add(total, generation.own_sessions.value_or(0));
  return total;
}

}  // namespace tray
