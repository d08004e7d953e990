// The desktop application's one shared state, and the status record the
// management window receives: the settings in force, the daemon backend,
// the text slots and activity flags that the tray, the window's commands
// and the background threads share.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/instance.hpp"
#include "foundation/service_update_record.hpp"
#include "foundation/settings.hpp"
#include "foundation/status_document.hpp"
#include "gui_relaunch.hpp"
#include "settings_writer.hpp"

namespace app {

// The record the management window shows: 28 keys, always all present,
// written in this order (the nested records as the daemon writes them).
struct DesktopStatus {
  std::string version;
  std::string build_metadata;
  std::string service;
  std::optional<std::uint32_t> service_pid;
  std::optional<std::string> instance_id;
  std::string binding;
  std::string account_scope;
  std::string cloud;
  std::vector<supervisor::ProviderFact> providers;
  std::vector<supervisor::GenerationSnapshot> generations;
  std::optional<std::string> error;
  bool launch_at_login = false;
  std::string theme;
  std::string locale;
  bool early_access = false;
  bool auto_update_service = false;
  std::string update_base;
  std::string cloud_base_url;
  std::string data_root;
  std::string logs_dir;
  bool attached = false;
  std::string login_item_state;
  std::optional<std::string> login_item_detail;
  service_update::ServiceUpdateSnapshot service_update;
  upgrade_status::AgentUpgradeSnapshot agent_upgrade;
  std::optional<supervisor::NetworkTrafficSnapshot> network_traffic;
  bool open_agent_force_dialog = false;
  std::optional<std::string> navigate_tab;

  // The keys in the order above; absent values are null.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
  // The compact text of `to_json`.
  [[nodiscard]] std::string to_json_text() const;
};

// The state is shared through a reference count by the UI thread, the tray's
// threads and the window's command workers. A lock whose holder failed ends
// the thread that meets it, naming the lock.
//
// Lock order: "settings lock" before "settings error lock" (the settings
// writer holds both); every other lock is taken alone. The status build
// takes "settings lock", "backend lock", "settings error lock" and
// "error lock" one after the other, never two at once.
class AppState {
 public:
  // What start-up settled before the state exists.
  struct Init {
    std::filesystem::path data_root;
    std::string version;
    // Why the running program's path could not be read, in the target's place.
    kestrune::Result<gui_relaunch::RelaunchTarget> relaunch_target;
    remote::Backend backend;
    settings::Settings settings;
    std::optional<std::string> settings_error;  // the settings load failure
    std::optional<std::string> error;           // the daemon launch failure
    // The held gui.lock; none when not held.
    std::optional<instance::InstanceLock> gui_lock = std::nullopt;
  };

  explicit AppState(Init init);
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // Builds the status record; never fails: without a status document the
  // service shows as failed with the daemon call's failure as its error.
  // `activity` asks "status", else "status.tray".
  DesktopStatus status_with_activity(bool activity);
  // Replaces the error slot (nullopt clears it).
  void set_error(std::optional<std::string> error);
  // "bind" on the shared connection; `reauthorize_confirmed` is sent only
  // when given.
  kestrune::Status bind(std::string_view token, std::optional<bool> reauthorize_confirmed);
  // A request relayed to the Agent on a connection of its own, in parallel
  // with everything else.
  remote::ControlResult management_request(std::string_view method, const kestrune::json::Value& params);
  // Quits the service; success once it is down (a warning on the way goes
  // to standard error), else the reason.
  kestrune::Status quit_product();
  // "update.check" on a connection of its own, read as the Service update
  // record.
  kestrune::Result<service_update::ServiceUpdateSnapshot> update_check();
  // Stores a tab for the page to open / takes it, leaving none.
  void set_pending_tab(std::optional<std::string> tab);
  std::optional<std::string> take_pending_tab();
  // What a settings change replaces: the settings in force and the load
  // failure it clears, under their own locks.
  settings_writer::SettingsTarget settings_target();

  // Never changes.
  const std::filesystem::path data_root;
  const std::string version;
  const kestrune::Result<gui_relaunch::RelaunchTarget> relaunch_target;

  // The held gui.lock, none when not held: a relaunch releases it for the
  // replacement and takes it back when the replacement fails. Only ever
  // try-locked: the relaunch does nothing while another holder has it.
  kestrune::Guarded<std::optional<instance::InstanceLock>> gui_lock;
  // "backend lock": held for a whole daemon call, quit waits included.
  kestrune::Guarded<remote::Backend> backend;
  // "settings lock": the settings in force, replaced by the settings writer.
  kestrune::Guarded<settings::Settings> settings;
  // "settings error lock": the settings load failure until a change succeeds.
  kestrune::Guarded<std::optional<std::string>> settings_error;
  // "error lock".
  kestrune::Guarded<std::optional<std::string>> error;
  // "pending tab lock".
  kestrune::Guarded<std::optional<std::string>> pending_tab;

  std::atomic<bool> update_check_running{false};
  std::atomic<bool> quit_running{false};
  std::atomic<bool> force_upgrade_running{false};
};

// The text a path is shown as: under HOME (compared component by component)
// as "~/…", with invalid UTF-8 replaced and control characters removed.
std::string display_data_path(const std::filesystem::path& path);

}  // namespace app
