// What the tray shows: the menus as data, each item's text and enabled
// state, the icon variant and the tooltip, all derived from one status
// record. Pure functions; the shell only displays their answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"
#include "foundation/status_document.hpp"
#include "tray_texts.hpp"

namespace tray {

// The members of the desktop status record the tray reads.
struct TrayStatus {
  std::string service;
  std::string binding;
  std::string cloud;
  std::string locale;  // the setting; "system" or a language code
  std::optional<std::string> error;
  std::vector<supervisor::ProviderFact> providers;
  std::vector<supervisor::GenerationSnapshot> generations;
  service_update::ServiceUpdateSnapshot service_update;
  upgrade_status::AgentUpgradeSnapshot agent_upgrade;
  std::optional<supervisor::NetworkTrafficSnapshot> network_traffic;
};

// Operations of the application in flight that change what the menus offer.
struct TrayFlags {
  bool update_check_running = false;
  bool quit_running = false;
};

// The menu ids the menu event callback receives.
namespace ids {
inline constexpr std::string_view open = "open";
inline constexpr std::string_view quit = "quit";
inline constexpr std::string_view tray_open = "tray_open";
inline constexpr std::string_view tray_bind = "tray_bind";
inline constexpr std::string_view tray_update = "tray_update";
inline constexpr std::string_view tray_quit = "tray_quit";
}  // namespace ids

// The id of the tray icon.
inline constexpr std::string_view tray_icon_id = "desktop";

// One entry of a menu as built at start.
struct MenuEntry {
  enum class Kind { item, separator, close_window };
  Kind kind = Kind::item;
  std::string id;  // empty for a separator and the close-window item
  std::string text;
  std::optional<std::string> accelerator;

  bool operator==(const MenuEntry&) const = default;
};

struct Submenu {
  std::string title;
  std::vector<MenuEntry> entries;

  bool operator==(const Submenu&) const = default;
};

// Both menus in their order: the application's menu bar and the tray menu.
struct MenuLayout {
  std::vector<Submenu> menu_bar;
  std::vector<MenuEntry> tray_menu;
};

// The menus with their texts in the given language.
MenuLayout build_menu_layout(TrayLocale locale);

// The state of the service as the tray names it; first match wins.
enum class ServiceState {
  healthy,
  unbound,
  binding,
  rebind_required,
  capability_unavailable,
  cloud_offline,
  service_error,
  starting,
};
ServiceState service_state(const TrayStatus& status);

// A Service update is available or an Agent upgrade waits to be forced.
bool update_available(const TrayStatus& status);

enum class TrayIcon { normal, badge };

// One menu item after a refresh. `enabled` is absent for the items whose
// enabled state a refresh never touches.
struct ItemState {
  std::string_view id;
  std::string text;
  std::optional<bool> enabled;

  bool operator==(const ItemState&) const = default;
};

// Everything one refresh applies, in the order it applies it.
struct TrayView {
  TrayLocale locale = TrayLocale::en;
  std::array<ItemState, 6> items;  // open, quit, tray_open, tray_bind, tray_update, tray_quit
  TrayIcon icon = TrayIcon::normal;
  std::string tooltip;  // five lines joined by "\n"
};
TrayView tray_view(const TrayStatus& status, const TrayFlags& flags);

// The tray icon variant on show. A refresh sets the image only when the
// wanted variant differs from this one, so the icon does not flicker every
// two seconds.
class TrayBadge {
 public:
  // The variant to set now, or none when it is already shown. A lock whose
  // holder failed ends the calling thread ("tray badge state").
  std::optional<TrayIcon> change_to(TrayIcon wanted);

 private:
  kestrune::Guarded<TrayIcon> shown_;  // "tray badge state"; starts normal
};

// "{n} B" below 1024, else KB, MB, GB or TB with one decimal.
std::string format_bytes(std::uint64_t bytes);

// "{d}d{h}h{m}m", "{h}h{m}m" or "{m}m".
std::string format_uptime(std::uint64_t seconds);

// What the tray's update item does, judged from a status with activity.
struct TrayUpdateAction {
  enum class Kind { nothing, force_upgrade, apply_update, check };
  Kind kind = Kind::nothing;
  std::string commit;  // the pending Agent release for force_upgrade

  bool operator==(const TrayUpdateAction&) const = default;
};
TrayUpdateAction tray_update_action(const TrayStatus& status, bool update_check_running);

// The sessions a quit would interrupt: the Agent's own, summed over every
// generation; sessions of external clients are not counted.
std::uint64_t quit_active_sessions(const TrayStatus& status);

}  // namespace tray
