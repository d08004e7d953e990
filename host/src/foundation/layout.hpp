// The one place that names the files and directories under the data root,
// and the Agent's two slots. Every program and module builds these names
// here, so the daemon, the desktop application, the Agent's side and the
// shell update helper agree on them; the names are file forms other
// programs read and never change with the code around them.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace layout {

// ---- slots ----

// The Agent's two fixed slots. Their text ("a", "b") is the form in files,
// file names, the wire and the log.
enum class Slot : std::uint8_t { a, b };

// The two slots, in the order every operation walks them.
inline constexpr std::array<Slot, 2> slots = {Slot::a, Slot::b};

// The failure of a text that names no slot.
inline constexpr std::string_view text_invalid_slot = "invalid Agent slot";

// Exactly "a" or "b" (no trimming, no other case); otherwise "invalid Agent slot".
kestrune::Result<Slot> parse_slot(std::string_view text);

// "a" or "b".
std::string_view slot_text(Slot slot);

// The slot beside `slot`.
Slot other_slot(Slot slot);

// Writes the slot's text (test messages and logs).
std::ostream& operator<<(std::ostream& out, Slot slot);

// ---- the data root itself ----

// `<home>/.kestrune`: the production data root.
std::filesystem::path production_root(const std::filesystem::path& home);

// `<production root>/dev`: the development instance directory.
std::filesystem::path development_dir(const std::filesystem::path& production_root);

// ---- the daemon ----

// `hostd.sock`: the control socket.
std::filesystem::path hostd_socket(const std::filesystem::path& root);

// `service.lock`: the daemon's instance lock.
std::filesystem::path service_lock(const std::filesystem::path& root);

// `service.toml`: the settings file.
std::filesystem::path service_settings(const std::filesystem::path& root);

// `service.toml.tmp`: the settings writer's temporary sibling.
std::filesystem::path service_settings_temp(const std::filesystem::path& root);

// `.settings.lock`: the settings writers' file lock.
std::filesystem::path settings_lock(const std::filesystem::path& root);

// `logs`: the default log directory.
std::filesystem::path logs_dir(const std::filesystem::path& root);

// `rollout-bucket`: the local rollout bucket.
std::filesystem::path rollout_bucket(const std::filesystem::path& root);

// ---- the log directory (the default one or the configured one) ----

// "service.log": the latest-log link, and the tail of every rotated log's name.
inline constexpr std::string_view service_log_name = "service.log";

// `<log dir>/service.log`.
std::filesystem::path service_log_link(const std::filesystem::path& log_dir);

// `<log dir>/service.log.tmp`: where the latest-log link is made before it replaces the old one.
std::filesystem::path service_log_link_temp(const std::filesystem::path& log_dir);

// `<log dir>/.retention.lock`.
std::filesystem::path retention_lock(const std::filesystem::path& log_dir);

// Reload logs of a Service self-update: "service-reload-<name>.log".
inline constexpr std::string_view reload_log_prefix = "service-reload-";
inline constexpr std::string_view reload_log_suffix = ".log";

// Output files of earlier versions, in the data root and in the log directory.
inline constexpr std::array<std::string_view, 3> legacy_data_root_logs = {"service-stdout.log", "service-stderr.log",
                                                                         "hostd-stderr.log"};
inline constexpr std::array<std::string_view, 2> legacy_log_dir_logs = {"agent-a.stderr.log", "agent-b.stderr.log"};

// ---- the Agent ----

// `agent.toml`: the Agent's configuration.
std::filesystem::path agent_config(const std::filesystem::path& root);
// The name of the temporary sibling `agent.toml` is written under before it
// is linked into place; one left by a killed writer is replaced.
std::string_view agent_config_temp_name();

// `kestrune.db`: the Agent's default database.
std::filesystem::path agent_database(const std::filesystem::path& root);

// `realms/prod`: the production realm directory.
std::filesystem::path production_realm_dir(const std::filesystem::path& root);

// `realms/prod/kestrune.db`: the Agent's database for the production cloud.
std::filesystem::path production_agent_database(const std::filesystem::path& root);

// `realms/prod/network-directory-cache.json`: the Agent's directory cache.
std::filesystem::path network_directory_cache(const std::filesystem::path& root);

// `agent`: the slot directories and the routing owner.
std::filesystem::path agent_dir(const std::filesystem::path& root);

// `agent/current`: the slot that owns routing.
std::filesystem::path current_slot_record(const std::filesystem::path& root);

// The slot named by `agent/current`, trimmed; nullopt when the file does not
// exist. Failures: "failed to read Agent current slot: {error}", "invalid
// Agent current slot record".
kestrune::Result<std::optional<Slot>> read_current_slot(const std::filesystem::path& root);

// `agent/.current-<unique>`: where `agent/current` is written before its rename.
std::filesystem::path current_slot_temp(const std::filesystem::path& root, std::string_view unique);

// `agent/<slot>`: the slot directory.
std::filesystem::path slot_dir(const std::filesystem::path& root, Slot slot);

// `agent/<slot>/kestrune-agent`: the slot's Agent executable.
std::filesystem::path slot_executable(const std::filesystem::path& root, Slot slot);

// ---- the run directory ----
// The per-slot names take the slot as text too: the spawn step takes the
// slot from the Agent's argument list and does not judge it.

// `run`: process records, Agent sockets and launchd plists.
std::filesystem::path run_dir(const std::filesystem::path& root);

// `run/agent-<slot>.json`: the record the Agent writes for itself.
std::filesystem::path agent_record(const std::filesystem::path& root, std::string_view slot);
std::filesystem::path agent_record(const std::filesystem::path& root, Slot slot);

// `run/agent-<slot>.launch.json`: the record the daemon writes when it spawns the Agent.
std::filesystem::path agent_launch_record(const std::filesystem::path& root, std::string_view slot);
std::filesystem::path agent_launch_record(const std::filesystem::path& root, Slot slot);

// `run/.agent-<slot>-launch-<unique>`: where the launch record is written before its rename.
std::filesystem::path agent_launch_record_temp(const std::filesystem::path& root, std::string_view slot,
                                               std::string_view unique);

// `run/agent-<slot>.control.sock`: the Agent's JSON-RPC socket.
std::filesystem::path agent_control_socket(const std::filesystem::path& root, std::string_view slot);
std::filesystem::path agent_control_socket(const std::filesystem::path& root, Slot slot);

// `run/agent-<slot>.relay.sock`: the Agent's relay socket.
std::filesystem::path agent_relay_socket(const std::filesystem::path& root, Slot slot);

// `run/<label>.plist`: a launchd job's property list.
std::filesystem::path launchd_plist(const std::filesystem::path& root, std::string_view label);

// `run/.<label>-<unique>.plist`: where the property list is written before its rename.
std::filesystem::path launchd_plist_temp(const std::filesystem::path& root, std::string_view label,
                                         std::string_view unique);

// `run/service-update-result-<nanoseconds>.json`: where a shell update
// helper started by the daemon reports its outcome. Any such file is a
// leftover once the next helper is about to start.
inline constexpr std::string_view service_update_result_prefix = "service-update-result-";
inline constexpr std::string_view service_update_result_suffix = ".json";
std::filesystem::path service_update_result(const std::filesystem::path& root, std::uint64_t nanoseconds);

// `logs/service-reload-updater-<nanoseconds>.log`: the standard error of a
// shell update helper started by the daemon (a reload log, thinned as one).
std::filesystem::path updater_log(const std::filesystem::path& root, std::uint64_t nanoseconds);

// ---- the desktop application ----

// `gui.sock`: the desktop application's socket.
std::filesystem::path gui_socket(const std::filesystem::path& root);

// `gui.lock`: the desktop application's instance lock.
std::filesystem::path gui_lock(const std::filesystem::path& root);

// ---- diagnostics ----

// `identity`: the device identity of the development realm and the fallback.
std::filesystem::path identity_dir(const std::filesystem::path& root);

// `identity/realms`: the device identities per realm.
std::filesystem::path identity_realms_dir(const std::filesystem::path& root);

// `<identity directory>/device.json`.
std::filesystem::path device_record(const std::filesystem::path& identity_directory);

// `diagnostics-policy.json`.
std::filesystem::path diagnostics_policy(const std::filesystem::path& root);

// ---- Service self-update ----

// `updates`: the update queues.
std::filesystem::path updates_dir(const std::filesystem::path& root);

// `updates/pending-backups.json`: the deferred-backup queue.
std::filesystem::path pending_backups(const std::filesystem::path& root);

// `updates/downloads`: the download cache of update archives.
std::filesystem::path downloads_dir(const std::filesystem::path& root);

// `updates/.downloads.lock`: the lock of a download-cache transaction.
std::filesystem::path downloads_lock(const std::filesystem::path& root);

// `updates/.pending-backups.lock`: the lock every writer of the queue holds
// from reading it to replacing it.
std::filesystem::path pending_backups_lock(const std::filesystem::path& root);

// `updates/.pending-backups-<unique>.tmp`: where the queue is written before its rename.
std::filesystem::path pending_backups_temp(const std::filesystem::path& root, std::string_view unique);

// ---- temporaries ----

// A file written under one of the temporary names above, with the pid of
// the process that wrote it: each writer names its temporary
// `<pid>-<nanoseconds>`.
struct Temporary {
  std::filesystem::path path;
  std::uint32_t writer = 0;
};

// The temporaries that lie in the data root's directories now: the Agent
// current-slot, launch-record, launchd property-list and backup-queue forms.
// The log directory's link temporary is replaced by the logger itself.
std::vector<Temporary> temporaries(const std::filesystem::path& root);

}  // namespace layout
