/*
 * Builds the status record shown by the window and the tray, and keeps the slots behind it under
 * named locks. A status build copies the settings, reads the login item, asks the daemon under the
 * backend lock and then picks one error; each lock is released before the next is taken. Binding,
 * quitting and status reads share one backend and so wait for each other, while relayed requests
 * and update checks open connections of their own. A tab to open waits in its slot until a caller
 * takes it. Data paths are shortened and stripped of control characters for display.
 */
#include "app_state.hpp"

#include <utility>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"
#include "foundation/version.hpp"
#include "notice_log.hpp"
#include "openers.hpp"
#include "process/login_item.hpp"
#include "update_base.hpp"

namespace app {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view settings_lock_name = "settings lock";
constexpr std::string_view backend_lock_name = "backend lock";
constexpr std::string_view settings_error_lock_name = "settings error lock";
constexpr std::string_view error_lock_name = "error lock";
constexpr std::string_view pending_tab_lock_name = "pending tab lock";

constexpr std::string_view not_stopped_text = "服务未能停止";
constexpr std::string_view quit_warning_prefix = "Kestrune Service quit warning: ";
// Every status read that fails says why, on standard error and in the
// application's log: the tray and the page show only that the service is in
// error.
constexpr std::string_view status_read_failed_prefix = "Kestrune Service status read failed: ";
// What an empty theme or locale means.
constexpr std::string_view system_choice = "system";

// The lock, or the end of this thread when a holder failed inside it: the
// state behind it can no longer be trusted.
template <class T>
typename kestrune::Guarded<T>::Guard lock_named(kestrune::Guarded<T>& guarded, std::string_view name) {
  // The check comes before the guard is handed out, so no caller reads or writes a value whose
  // last holder failed midway.
  auto guard = guarded.lock();
  if (guard.poisoned()) kestrune::panic(name);
  return guard;
}

// A copy of what the lock guards, taken and released at once.
template <class T>
T copy_named(kestrune::Guarded<T>& guarded, std::string_view name) {
  return *lock_named(guarded, name);
}

template <class T>
Ordered nullable(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

template <class Record>
Ordered records(const std::vector<Record>& list) {
  // Starts as an array because a default JSON value is null: an empty list must go out as [].
  Ordered out = Ordered::array();
  for (const Record& record : list) out.push_back(Ordered(record.to_json()));
  return out;
}

std::string or_system(const std::string& value) { return value.empty() ? std::string(system_choice) : value; }

// The update base shown: the settings' own, else the environment's or the
// built-in one; a base that would be refused is not shown at all.
std::string shown_update_base(const settings::Settings& settings) {
  // An override in the settings wins without a look at the environment. The check covers either
  // source, so a refused override shows as empty and does not fall back to the other one.
  std::string base = settings.update_base.empty() ? config_paths::update_base() : settings.update_base;
  if (!settings_writer::validate_update_base(base)) return {};
  return base;
}

// The cloud web address shown: the origin in force, normalized when it can
// be.
std::string shown_cloud_url(const std::filesystem::path& data_root) {
  const std::string origin = config_paths::effective_web_origin(data_root);
  auto resolved = openers::resolve_cloud_web_url(std::nullopt, origin);
  return resolved ? *resolved : origin;
}

// Takes the document by value so that its strings and lists can be moved out. `document.error` is
// not carried over: the caller must read it before handing the document in.
void fill_from_document(DesktopStatus& status, supervisor::HostSnapshot document) {
  status.service = std::move(document.service);
  status.service_pid = document.service_pid;
  status.instance_id = std::move(document.instance_id);
  status.binding = std::move(document.binding);
  status.account_scope = std::move(document.account_scope);
  status.cloud = std::move(document.cloud);
  status.providers = std::move(document.providers);
  status.generations = std::move(document.generations);
  status.service_update = std::move(document.service_update);
  status.agent_upgrade = std::move(document.agent_upgrade);
  status.network_traffic = document.network_traffic;
}

// What the record shows when no status document could be read.
void fill_without_document(DesktopStatus& status) {
  status.service = "failed";
  status.binding = "unknown";
  status.cloud = "unknown";
}

void fill_login_item(DesktopStatus& status, const login_item::ItemStatus& item) {
  switch (item.kind) {
    case login_item::ItemStatus::Kind::plist_missing:
      status.login_item_state = "not_registered";
      break;
    case login_item::ItemStatus::Kind::loaded:
      status.login_item_state = "enabled";
      break;
    case login_item::ItemStatus::Kind::failed:
      status.login_item_state = "failed";
      status.login_item_detail = item.detail;
      break;
  }
}

// C0 and C1 control characters and DEL, as UTF-8.
bool is_control_at(std::string_view text, std::size_t i, std::size_t& length) {
  // Plain char may be signed: without the cast, a byte such as 0xe6 could be negative, count as
  // below 0x20 and be dropped from the middle of a character.
  const auto byte = static_cast<unsigned char>(text[i]);
  length = 1;
  if (byte < 0x20 || byte == 0x7f) return true;
  // C1 characters take two bytes, 0xc2 and then 0x80 to 0x9f: U+0085 is c2 85. Other characters
  // led by 0xc2, such as c2 a0, are kept, and the length goes back to 1 so that each byte is
  // copied in its own turn.
  if (byte == 0xc2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    length = 2;
    if (next >= 0x80 && next <= 0x9f) return true;
  }
  length = 1;
  return false;
}

std::string without_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Advances by the length the check reports: for the bytes 61 c2 85 62 the steps are 1, 2 and 1,
  // and "ab" is left.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    if (!is_control_at(text, i, length)) out.push_back(text[i]);
    i += length;
  }
  return out;
}

// The components that name something: "" from a trailing slash and "." say
// nothing about where a path leads.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path)
    if (!part.empty() && part != ".") parts.push_back(part);
  return parts;
}

// The part of `path` below `home`, when `home` is a whole-component prefix.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& home) {
  // Compares whole parts, not text: with home /Users/me, /Users/me/data gives "data", while
  // /Users/me2/data differs in its third part and gives nothing.
  const auto path_parts = components(path);
  const auto home_parts = components(home);
  if (home_parts.size() > path_parts.size()) return std::nullopt;
  for (std::size_t i = 0; i < home_parts.size(); ++i)
    if (path_parts[i] != home_parts[i]) return std::nullopt;
  std::filesystem::path rest;
  for (std::size_t i = home_parts.size(); i < path_parts.size(); ++i) rest /= path_parts[i];
  return rest;
}

}  // namespace

Ordered DesktopStatus::to_json() const {
  // An ordered object writes its keys in the order they are first assigned, so moving one of these
  // lines changes the order the page receives.
  Ordered out = Ordered::object();
  out["version"] = version;
  out["build_metadata"] = build_metadata;
  out["service"] = service;
  out["service_pid"] = nullable(service_pid);
  out["instance_id"] = nullable(instance_id);
  out["binding"] = binding;
  out["account_scope"] = account_scope;
  out["cloud"] = cloud;
  out["providers"] = records(providers);
  out["generations"] = records(generations);
  out["error"] = nullable(error);
  out["launch_at_login"] = launch_at_login;
  out["theme"] = theme;
  out["locale"] = locale;
  out["early_access"] = early_access;
  out["auto_update_service"] = auto_update_service;
  out["update_base"] = update_base;
  out["cloud_base_url"] = cloud_base_url;
  out["data_root"] = data_root;
  out["logs_dir"] = logs_dir;
  out["attached"] = attached;
  out["login_item_state"] = login_item_state;
  out["login_item_detail"] = nullable(login_item_detail);
  // In the key order the daemon's status document gives it.
  out["service_update"] = Ordered(Value(service_update.to_json()));
  out["agent_upgrade"] = Ordered(agent_upgrade.to_json());
  out["network_traffic"] = network_traffic ? Ordered(network_traffic->to_json()) : Ordered(nullptr);
  out["open_agent_force_dialog"] = open_agent_force_dialog;
  out["navigate_tab"] = nullable(navigate_tab);
  return out;
}

// Bytes that are not valid UTF-8 become U+FFFD; the library's default handling would throw
// instead. Other non-ASCII text is written as it is, not as escapes.
std::string DesktopStatus::to_json_text() const {
  return to_json().dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

AppState::AppState(Init init)
    : data_root(std::move(init.data_root)),
      version(std::move(init.version)),
      relaunch_target(std::move(init.relaunch_target)),
      gui_lock(std::in_place, std::move(init.gui_lock)),
      backend(std::in_place, std::move(init.backend)),
      settings(std::in_place, std::move(init.settings)),
      settings_error(std::in_place, std::move(init.settings_error)),
      error(std::in_place, std::move(init.error)) {}

DesktopStatus AppState::status_with_activity(bool activity) {
  // A copy, so that the settings lock is free again before the daemon call and a save need not
  // wait for it.
  const settings::Settings current = copy_named(settings, settings_lock_name);
  const login_item::ItemStatus item = login_item::status();

  bool was_attached = false;
  Result<supervisor::HostSnapshot> document = fail(std::string());
  {
    auto held = lock_named(backend, backend_lock_name);
    // Read before the call, which may open or drop the connection: the first read on a detached
    // backend shows `attached` as false even when the document arrives.
    was_attached = held->attached();
    document = activity ? held->snapshot() : held->tray_snapshot();
  }

  DesktopStatus status;
  std::optional<std::string> first_error;
  if (document) {
    first_error = document->error;
    fill_from_document(status, std::move(*document));
  } else {
    notice_log::notice(data_root, service_log::Level::warn, "status",
                       std::string(status_read_failed_prefix) + document.error());
    first_error = document.error();
    fill_without_document(status);
  }
  status.version = version;
  status.build_metadata = version::text();
  status.launch_at_login = current.launch_at_login;
  status.theme = or_system(current.theme);
  status.locale = or_system(current.locale);
  status.early_access = current.early_access;
  status.auto_update_service = current.auto_update_service;
  status.update_base = shown_update_base(current);
  status.cloud_base_url = shown_cloud_url(data_root);
  status.data_root = display_data_path(data_root);
  status.logs_dir = display_data_path(layout::logs_dir(data_root));
  status.attached = was_attached;
  fill_login_item(status, item);

  // The daemon's own error first, then the settings error, then the rest;
  // the slots are only read, never cleared here.
  if (first_error) status.error = std::move(first_error);
  else if (auto settings_failure = copy_named(settings_error, settings_error_lock_name)) status.error = settings_failure;
  else status.error = copy_named(error, error_lock_name);
  // The tab to open keeps its default here; the status command adds it, so a status built for the
  // menus does not use it up.
  return status;
}

void AppState::set_error(std::optional<std::string> text) { *lock_named(error, error_lock_name) = std::move(text); }

Status AppState::bind(std::string_view token, std::optional<bool> reauthorize_confirmed) {
  // The lock is held until the bind returns, so a status read or a quit on the shared connection
  // waits for it.
  return lock_named(backend, backend_lock_name)->bind_with_confirmation(token, reauthorize_confirmed);
}

remote::ControlResult AppState::management_request(std::string_view method, const Value& params) {
  // A backend for this one call: it connects on first use, needs no lock and drops its connection
  // on return, so a slow request does not hold up the status.
  remote::Backend own(data_root);
  return own.management_request(method, params);
}

Status AppState::quit_product() {
  const remote::QuitOutcome outcome = lock_named(backend, backend_lock_name)->quit_outcome();
  if (!outcome.stopped) return fail(outcome.message.value_or(std::string(not_stopped_text)));
  // A stopped service with a message is still a success: the message is logged as a warning and
  // not returned.
  if (outcome.message)
    notice_log::notice(data_root, service_log::Level::warn, "quit", std::string(quit_warning_prefix) + *outcome.message);
  return {};
}

Result<service_update::ServiceUpdateSnapshot> AppState::update_check() {
  auto client = remote::HostClient::connect(data_root);
  if (!client) return fail(client.error());
  auto reply = client->update_check();
  if (!reply) return fail(reply.error());
  return service_update::ServiceUpdateSnapshot::from_json(*reply);
}

// One slot, not a queue: a second tab stored before the first is taken replaces it.
void AppState::set_pending_tab(std::optional<std::string> tab) {
  *lock_named(pending_tab, pending_tab_lock_name) = std::move(tab);
}

std::optional<std::string> AppState::take_pending_tab() {
  // Reading and clearing happen under one lock, so two callers at the same time cannot both get
  // the same tab.
  return std::exchange(*lock_named(pending_tab, pending_tab_lock_name), std::nullopt);
}

settings_writer::SettingsTarget AppState::settings_target() {
  return {.data_root = data_root, .settings = settings, .settings_error = settings_error};
}

std::string display_data_path(const std::filesystem::path& path) {
  std::filesystem::path shown = path;
  if (auto home = kestrune::env::raw("HOME")) {
    // A path equal to the home directory shows as "~/".
    if (auto rest = below(path, std::filesystem::path(*home))) shown = std::filesystem::path("~") / *rest;
  }
  // Invalid bytes are replaced first. The other order could create a control character: taking 07
  // out of c2 07 85 would join c2 and 85 into U+0085.
  return without_controls(kestrune::text::utf8_lossy(shown.native()));
}

}  // namespace app
