/*
 * Builds the paths below the data root from one set of name constants, and recognises leftover
 * temporary files by the same naming scheme. Most functions only join names and neither touch the
 * disk nor check that a path exists; read_current_slot() and temporaries() are the ones that read
 * it. Path functions build on one another, so a changed directory name carries through to
 * everything below it. The temporary-name builders and the matchers in temporaries() must agree,
 * or leftovers go unnoticed.
 */
#include "foundation/layout.hpp"

#include <cerrno>
#include <ostream>
#include <string>

#include "base/private_file.hpp"
#include "base/text.hpp"

namespace layout {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view production_root_name = ".kestrune";
constexpr std::string_view development_dir_name = "dev";

constexpr std::string_view hostd_socket_name = "hostd.sock";
constexpr std::string_view service_lock_name = "service.lock";
constexpr std::string_view service_settings_name = "service.toml";
constexpr std::string_view service_settings_temp_name = "service.toml.tmp";
constexpr std::string_view settings_lock_name = ".settings.lock";
constexpr std::string_view logs_dir_name = "logs";
constexpr std::string_view rollout_bucket_name = "rollout-bucket";
constexpr std::string_view updater_log_stem = "updater-";

constexpr std::string_view service_log_link_temp_name = "service.log.tmp";
constexpr std::string_view retention_lock_name = ".retention.lock";

constexpr std::string_view agent_config_name = "agent.toml";
constexpr std::string_view agent_config_temp = ".agent.toml.tmp";
// Used both directly in the data root and in the production realm directory, so a change renames
// both databases.
constexpr std::string_view agent_database_name = "kestrune.db";
// Shared by the Agent's realm directory and the one under identity; changing it moves both.
constexpr std::string_view realms_dir_name = "realms";
constexpr std::string_view production_realm_name = "prod";
constexpr std::string_view network_directory_cache_name = "network-directory-cache.json";

constexpr std::string_view agent_dir_name = "agent";
constexpr std::string_view current_slot_name = "current";
constexpr std::string_view current_slot_temp_prefix = ".current-";
// The prefix above without its leading dot and trailing dash, which is what temporary_writer()
// hands to the stem test. The two must change together.
constexpr std::string_view current_slot_temp_stem = "current";
constexpr std::string_view agent_executable_name = "kestrune-agent";

constexpr std::string_view run_dir_name = "run";
constexpr std::string_view agent_file_prefix = "agent-";
// The launch record's suffix also ends in ".json", so a match on this suffix alone would catch
// launch records too.
constexpr std::string_view agent_record_suffix = ".json";
constexpr std::string_view agent_launch_record_suffix = ".launch.json";
constexpr std::string_view agent_control_socket_suffix = ".control.sock";
constexpr std::string_view agent_relay_socket_suffix = ".relay.sock";
// The closing dash separates the unique part; temporaries() cuts it off to get the end of the
// stem.
constexpr std::string_view launch_temp_infix = "-launch-";
constexpr std::string_view plist_suffix = ".plist";

constexpr std::string_view gui_socket_name = "gui.sock";
constexpr std::string_view gui_lock_name = "gui.lock";

constexpr std::string_view identity_dir_name = "identity";
constexpr std::string_view device_record_name = "device.json";
constexpr std::string_view diagnostics_policy_name = "diagnostics-policy.json";

constexpr std::string_view updates_dir_name = "updates";
constexpr std::string_view pending_backups_name = "pending-backups.json";
constexpr std::string_view downloads_dir_name = "downloads";
constexpr std::string_view downloads_lock_name = ".downloads.lock";
constexpr std::string_view pending_backups_lock_name = ".pending-backups.lock";
constexpr std::string_view pending_backups_temp_prefix = ".pending-backups-";
// Again the prefix without its dot and dash, for the match in temporaries().
constexpr std::string_view pending_backups_temp_stem = "pending-backups";
constexpr std::string_view temp_suffix = ".tmp";

constexpr std::string_view text_read_current = "failed to read Agent current slot";
// The record holds one letter and a line feed.
constexpr std::size_t max_current_slot_bytes = 4096;
constexpr std::string_view text_invalid_current = "invalid Agent current slot record";

// Indexed by the numeric value of Slot, so the order must follow the enumeration.
constexpr std::array<std::string_view, 2> slot_texts = {"a", "b"};

std::string concat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// `.<stem>-<pid>-<nanoseconds><suffix>`: the writer's pid when `name` has
// that form and its stem passes `stem_fits`.
template <class StemTest>
std::optional<std::uint32_t> temporary_writer(std::string_view name, std::string_view suffix, StemTest stem_fits) {
  // The name is taken apart from the right, because a stem may contain dashes itself. With an
  // empty suffix, ".agent-a-launch-4321-99" gives 99 as the time, 4321 as the pid and
  // "agent-a-launch" as the stem.
  if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
  std::string_view rest = name.substr(1, name.size() - 1 - suffix.size());
  const auto last_dash = rest.rfind('-');
  // The time only has to be a decimal number that fits 64 bits; its value is not used.
  if (last_dash == std::string_view::npos || !kestrune::text::parse_decimal(rest.substr(last_dash + 1), UINT64_MAX))
    return std::nullopt;
  rest = rest.substr(0, last_dash);
  const auto pid_dash = rest.rfind('-');
  if (pid_dash == std::string_view::npos || !stem_fits(rest.substr(0, pid_dash))) return std::nullopt;
  // The limit keeps the narrowing below from losing digits: a number above UINT32_MAX makes the
  // name no match.
  const auto pid = kestrune::text::parse_decimal(rest.substr(pid_dash + 1), UINT32_MAX);
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

// The temporaries of one directory, found by `writer_of`.
template <class WriterOf>
void collect_temporaries(const fs::path& dir, WriterOf writer_of, std::vector<Temporary>& out) {
  // Errors go into ec instead of being thrown. A directory that does not exist adds nothing, and a
  // failure midway ends the scan but keeps what was already found.
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (auto writer = writer_of(name)) out.push_back(Temporary{it->path(), *writer});
  }
}

// `run/agent-<slot><suffix>`.
fs::path agent_run_file(const fs::path& root, std::string_view slot, std::string_view suffix) {
  return run_dir(root) / concat({agent_file_prefix, slot, suffix});
}

}  // namespace

// Compares with the texts slot_text() yields, so reading and writing a slot share one table.
kestrune::Result<Slot> parse_slot(std::string_view text) {
  for (Slot slot : slots)
    if (text == slot_text(slot)) return slot;
  return kestrune::fail(std::string(text_invalid_slot));
}

std::string_view slot_text(Slot slot) { return slot_texts[static_cast<std::size_t>(slot)]; }

Slot other_slot(Slot slot) { return slot == Slot::a ? Slot::b : Slot::a; }

std::ostream& operator<<(std::ostream& out, Slot slot) { return out << slot_text(slot); }

fs::path production_root(const fs::path& home) { return home / production_root_name; }
fs::path development_dir(const fs::path& production) { return production / development_dir_name; }

fs::path hostd_socket(const fs::path& root) { return root / hostd_socket_name; }
fs::path service_lock(const fs::path& root) { return root / service_lock_name; }
fs::path service_settings(const fs::path& root) { return root / service_settings_name; }
fs::path service_settings_temp(const fs::path& root) { return root / service_settings_temp_name; }
fs::path settings_lock(const fs::path& root) { return root / settings_lock_name; }
fs::path logs_dir(const fs::path& root) { return root / logs_dir_name; }
fs::path rollout_bucket(const fs::path& root) { return root / rollout_bucket_name; }

fs::path service_log_link(const fs::path& log_dir) { return log_dir / service_log_name; }
fs::path service_log_link_temp(const fs::path& log_dir) { return log_dir / service_log_link_temp_name; }
fs::path retention_lock(const fs::path& log_dir) { return log_dir / retention_lock_name; }

fs::path agent_config(const fs::path& root) { return root / agent_config_name; }
std::string_view agent_config_temp_name() { return agent_config_temp; }
fs::path agent_database(const fs::path& root) { return root / agent_database_name; }
fs::path production_realm_dir(const fs::path& root) { return root / realms_dir_name / production_realm_name; }
fs::path production_agent_database(const fs::path& root) { return production_realm_dir(root) / agent_database_name; }
fs::path network_directory_cache(const fs::path& root) {
  return production_realm_dir(root) / network_directory_cache_name;
}

fs::path agent_dir(const fs::path& root) { return root / agent_dir_name; }
fs::path current_slot_record(const fs::path& root) { return agent_dir(root) / current_slot_name; }
// Keeps "no record" apart from "bad record": a missing file is a success holding nullopt, so the
// caller can choose a default, while other read errors and unknown text are failures.
kestrune::Result<std::optional<Slot>> read_current_slot(const fs::path& root) {
  auto bytes = kestrune::read_file(current_slot_record(root), max_current_slot_bytes);
  if (!bytes) {
    if (bytes.error().missing()) return std::nullopt;
    return kestrune::fail(kestrune::failure(text_read_current, bytes.error().text()));
  }
  if (!kestrune::text::is_utf8(*bytes))
    return kestrune::fail(kestrune::failure(text_read_current, kestrune::text::not_utf8_text));
  // Trimming lets the line feed at the end of the record through: "b" plus a line feed gives slot
  // b. parse_slot() itself would refuse it.
  auto slot = parse_slot(kestrune::text::trim(*bytes));
  // The slot error is replaced by one that names the record, so the reader knows which file is at
  // fault.
  if (!slot) return kestrune::fail(std::string(text_invalid_current));
  return *slot;
}

// The caller supplies the unique part as "<pid>-<nanoseconds>"; in any other form temporaries()
// would not find the file. It lies beside the record, so the rename stays within one directory.
fs::path current_slot_temp(const fs::path& root, std::string_view unique) {
  return agent_dir(root) / concat({current_slot_temp_prefix, unique});
}
fs::path slot_dir(const fs::path& root, Slot slot) { return agent_dir(root) / slot_text(slot); }
fs::path slot_executable(const fs::path& root, Slot slot) { return slot_dir(root, slot) / agent_executable_name; }

fs::path run_dir(const fs::path& root) { return root / run_dir_name; }

fs::path agent_record(const fs::path& root, std::string_view slot) {
  return agent_run_file(root, slot, agent_record_suffix);
}
fs::path agent_record(const fs::path& root, Slot slot) { return agent_record(root, slot_text(slot)); }

fs::path agent_launch_record(const fs::path& root, std::string_view slot) {
  return agent_run_file(root, slot, agent_launch_record_suffix);
}
fs::path agent_launch_record(const fs::path& root, Slot slot) { return agent_launch_record(root, slot_text(slot)); }

// Slot a with the unique part "4321-99" gives run/.agent-a-launch-4321-99. There is no suffix
// after the unique part, unlike the property-list and backup-queue forms.
fs::path agent_launch_record_temp(const fs::path& root, std::string_view slot, std::string_view unique) {
  return run_dir(root) / concat({".", agent_file_prefix, slot, launch_temp_infix, unique});
}

fs::path agent_control_socket(const fs::path& root, std::string_view slot) {
  return agent_run_file(root, slot, agent_control_socket_suffix);
}
fs::path agent_control_socket(const fs::path& root, Slot slot) { return agent_control_socket(root, slot_text(slot)); }

fs::path agent_relay_socket(const fs::path& root, Slot slot) {
  return agent_run_file(root, slot_text(slot), agent_relay_socket_suffix);
}

fs::path launchd_plist(const fs::path& root, std::string_view label) {
  return run_dir(root) / concat({label, plist_suffix});
}
// The suffix stays last, after the unique part: label "job" with "4321-99" gives
// run/.job-4321-99.plist. The leading dot tells it from the finished list.
fs::path launchd_plist_temp(const fs::path& root, std::string_view label, std::string_view unique) {
  return run_dir(root) / concat({".", label, "-", unique, plist_suffix});
}

// The time makes each name distinct: 42 gives run/service-update-result-42.json.
fs::path service_update_result(const fs::path& root, std::uint64_t nanoseconds) {
  return run_dir(root) /
         concat({service_update_result_prefix, std::to_string(nanoseconds), service_update_result_suffix});
}
// Starts with the reload-log prefix so that it matches as a reload log: 42 gives
// service-reload-updater-42.log. It goes in the default log directory under the root, even when
// another one is configured.
fs::path updater_log(const fs::path& root, std::uint64_t nanoseconds) {
  return logs_dir(root) / concat({reload_log_prefix, updater_log_stem, std::to_string(nanoseconds), reload_log_suffix});
}

fs::path gui_socket(const fs::path& root) { return root / gui_socket_name; }
fs::path gui_lock(const fs::path& root) { return root / gui_lock_name; }

fs::path identity_dir(const fs::path& root) { return root / identity_dir_name; }
fs::path identity_realms_dir(const fs::path& root) { return identity_dir(root) / realms_dir_name; }
// Takes an identity directory rather than the data root, so one function serves the fallback
// identity and those kept per realm.
fs::path device_record(const fs::path& identity_directory) { return identity_directory / device_record_name; }
fs::path diagnostics_policy(const fs::path& root) { return root / diagnostics_policy_name; }

fs::path updates_dir(const fs::path& root) { return root / updates_dir_name; }
fs::path pending_backups(const fs::path& root) { return updates_dir(root) / pending_backups_name; }
fs::path pending_backups_lock(const fs::path& root) { return updates_dir(root) / pending_backups_lock_name; }
fs::path downloads_dir(const fs::path& root) { return updates_dir(root) / downloads_dir_name; }
fs::path downloads_lock(const fs::path& root) { return updates_dir(root) / downloads_lock_name; }
// The suffix follows the unique part, so the match in temporaries() must strip it before reading
// the numbers.
fs::path pending_backups_temp(const fs::path& root, std::string_view unique) {
  return updates_dir(root) / concat({pending_backups_temp_prefix, unique, temp_suffix});
}

// Scans the agent, run and updates directories, without descending into them. The root itself is
// not scanned, so service.toml.tmp and .agent.toml.tmp are not reported. Nothing is deleted and no
// pid is checked: whether a writer is still alive is for the caller to find out, since a file may
// belong to a write in progress.
std::vector<Temporary> temporaries(const fs::path& root) {
  std::vector<Temporary> found;
  collect_temporaries(
      agent_dir(root),
      [](std::string_view name) {
        // The stem must match exactly, so other dot files in the agent directory are left out.
        return temporary_writer(name, "", [](std::string_view stem) { return stem == current_slot_temp_stem; });
      },
      found);
  // The launch records' `agent-<slot>-launch` and the property lists'
  // `<label>.plist`.
  const std::string launch_tail(launch_temp_infix.substr(0, launch_temp_infix.size() - 1));
  collect_temporaries(
      run_dir(root),
      [&](std::string_view name) {
        // Only the two ends of the stem are tested, so any slot text between them is accepted, as
        // the launch-record builder accepts it.
        auto launch = temporary_writer(name, "", [&](std::string_view stem) {
          return stem.starts_with(agent_file_prefix) && stem.ends_with(launch_tail);
        });
        if (launch) return launch;
        // A property list fails the launch test, because "99.plist" is not a decimal number, and
        // is matched here with its suffix removed. Labels are not known in advance, so any
        // non-empty stem will do.
        return temporary_writer(name, plist_suffix, [](std::string_view stem) { return !stem.empty(); });
      },
      found);
  collect_temporaries(
      updates_dir(root),
      [](std::string_view name) {
        return temporary_writer(name, temp_suffix, [](std::string_view stem) { return stem == pending_backups_temp_stem; });
      },
      found);
  // The order is agent, run, updates; within a directory it is whatever the file system returns,
  // so callers cannot rely on it.
  return found;
}

}  // namespace layout
