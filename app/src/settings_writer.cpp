/*
 * Writes service.toml and carries a settings change through to the running system. A change takes
 * the in-memory settings lock, then the file lock, loads the file afresh, lays the patch over it,
 * validates, serializes and replaces the file, and only then updates the settings in memory and
 * clears the stored settings error. The login item and the daemon follow once the locks are
 * released, and their failures are gathered without undoing the save. Failures travel back as
 * Result or Status values, while a poisoned in-memory lock panics.
 */
#include "settings_writer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/json.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "channel/remote.hpp"
#include "foundation/layout.hpp"
#include "platform/platform.hpp"
#include "process/login_item.hpp"

namespace settings {

namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;

constexpr mode_t settings_mode = 0600;

Status create_data_root(const std::filesystem::path& data_root) {
  std::error_code ec;
  std::filesystem::create_directories(data_root, ec);
  if (ec) return fail(kestrune::failure("failed to create user data directory", kestrune::errno_text(ec.value())));
  return {};
}

// A TOML basic string: quotes, backslashes and control characters escaped.
Result<std::string> toml_string(std::string_view key, std::string_view value) {
  // Checked before escaping, because bytes from 0x80 up are copied through unchanged below and a
  // TOML file must be UTF-8.
  if (!kestrune::text::is_utf8(value)) return fail(kestrune::failure(key, "string is not valid UTF-8"));
  std::string out = "\"";
  for (const char c : value) {
    // Unsigned, since a plain char may be negative: the byte 0xC3 of a two-byte character would
    // otherwise compare below 0x20 and be escaped.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          constexpr std::string_view hex = "0123456789ABCDEF";
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// TOML integers are signed 64-bit.
Result<std::string> toml_integer(std::string_view key, std::uint64_t value) {
  // The bound itself, 9223372036854775807, still passes; one more is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(kestrune::failure(key, "integer is out of range for TOML"));
  return std::to_string(value);
}

std::string toml_bool(bool value) { return value ? "true" : "false"; }

// Appends "key = value\n", or returns the value's failure.
Status line(std::string& out, std::string_view key, const Result<std::string>& value) {
  // A failed value leaves the text untouched, so no key is written without its value.
  if (!value) return fail(value.error());
  out.append(key).append(" = ").append(*value).append("\n");
  return {};
}

// Writes the header, then the keys that are set, in the order of the two arrays. These hold
// pointers to the optionals, so one star reaches the optional and two reach its value.
Status log_table(std::string& out, const LogSettings& log) {
  out += "\n[log]\n";
  const std::pair<std::string_view, const std::optional<std::string>*> texts[] = {
      {"dir", &log.dir}, {"level", &log.level}, {"rotation_interval", &log.rotation_interval}};
  for (const auto& [key, value] : texts)
    if (*value)
      if (auto ok = line(out, key, toml_string(key, **value)); !ok) return ok;
  const std::pair<std::string_view, const std::optional<std::uint64_t>*> numbers[] = {
      {"retention_hours", &log.retention_hours},
      {"max_file_bytes", &log.max_file_bytes},
      {"max_total_bytes", &log.max_total_bytes}};
  for (const auto& [key, value] : numbers)
    if (*value)
      if (auto ok = line(out, key, toml_integer(key, **value)); !ok) return ok;
  return {};
}

}  // namespace

Result<SettingsLock> SettingsLock::acquire(const std::filesystem::path& data_root) {
  if (auto created = create_data_root(data_root); !created) return fail(created.error());
  // Never through a link: another user's link could make us lock, create or
  // re-mode a file of their choosing.
  kestrune::UniqueFd fd(::open(layout::settings_lock(data_root).c_str(),
                               O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, settings_mode));
  if (!fd) return fail(kestrune::sys_failure("failed to open settings lock", errno));
  // The mode given to open applies only to a file it creates, and the umask can narrow it; fchmod
  // brings a file that was already there to 0600 as well.
  if (::fchmod(fd.get(), settings_mode) != 0) return fail(kestrune::sys_failure("failed to secure settings lock", errno));
  // A signal handler can interrupt the wait with EINTR, which is no failure, so the call is
  // repeated. The lock belongs to this one opening of the file, which is why a second acquire in
  // the same process waits too.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(kestrune::sys_failure("failed to lock settings file", errno));
  }
  return SettingsLock(std::move(fd));
}

bool is_empty(const LogSettings& log) {
  return !log.dir && !log.level && !log.rotation_interval && !log.retention_hours && !log.max_file_bytes &&
         !log.max_total_bytes;
}

// The outcome of each line is collected and checked at the end, so the first failure in file order
// is reported and the partly built text is dropped.
Result<std::string> serialize(const Settings& settings) {
  std::string out;
  std::vector<Status> lines;
  lines.push_back(line(out, "launch_at_login", toml_bool(settings.launch_at_login)));
  lines.push_back(line(out, "update_base", toml_string("update_base", settings.update_base)));
  if (!settings.cloud_base_url.empty())
    lines.push_back(line(out, "cloud_base_url", toml_string("cloud_base_url", settings.cloud_base_url)));
  lines.push_back(line(out, "early_access", toml_bool(settings.early_access)));
  lines.push_back(line(out, "auto_update_service", toml_bool(settings.auto_update_service)));
  lines.push_back(line(out, "theme", toml_string("theme", settings.theme)));
  lines.push_back(line(out, "locale", toml_string("locale", settings.locale)));
  // The table has to come last: in TOML a key after the [log] header belongs to that table, so a
  // top-level key written below it would be read as a log setting.
  if (!is_empty(settings.log)) lines.push_back(log_table(out, settings.log));
  for (const Status& done : lines)
    if (!done) return fail(done.error());
  return out;
}

Status save_locked(const std::filesystem::path& data_root, const Settings& settings) {
  // All four checks run before the loop starts, and the first failure is returned unchanged;
  // nothing has touched the disk by then.
  for (const Status& check : {validate_cloud_base_url(settings.cloud_base_url), validate_theme(settings.theme),
                              validate_locale(settings.locale), settings.log.validate()})
    if (!check) return check;
  if (auto created = create_data_root(data_root); !created) return created;
  auto text = serialize(settings);
  if (!text) return fail(kestrune::failure("failed to serialize settings", text.error()));
  // A file the reader refuses would stop the daemon's start and every later
  // change, leaving nothing that could repair it.
  if (text->size() > max_settings_file_bytes)
    return fail(kestrune::failure("failed to write settings", "settings would be larger than " +
                                                                  std::to_string(max_settings_file_bytes) + " bytes"));
  // A temporary file left by a crash is removed and the new one created
  // exclusively, never through a link.
  const std::string temp_name = layout::service_settings_temp(data_root).filename().string();
  auto written = kestrune::write_private_file(layout::service_settings(data_root), temp_name, *text);
  if (written) return {};
  const std::string cause = kestrune::private_write_failure(written.error(), "failed to remove temporary settings");
  // The failed step picks the outer message and the cause is kept inside it; the return after the
  // switch serves a step that no case names.
  switch (written.error().step) {
    case kestrune::PrivateWriteStep::create:
    case kestrune::PrivateWriteStep::write: return fail(kestrune::failure("failed to write settings", cause));
    case kestrune::PrivateWriteStep::secure: return fail(kestrune::failure("failed to secure settings file", cause));
    case kestrune::PrivateWriteStep::commit: return fail(kestrune::failure("failed to commit settings", cause));
  }
  return fail(kestrune::failure("failed to write settings", cause));
}

}  // namespace settings

namespace settings_writer {

namespace {

using kestrune::fail;
using kestrune::Status;

constexpr std::string_view login_item_failure_prefix = "开机启动未能生效：";
constexpr std::string_view reload_failure_prefix = "更新源已保存，Service 重新读取失败：";
// Joins a login-item failure and a reload failure.
constexpr std::string_view failure_joiner = "；";

constexpr std::string_view executable_unreadable_prefix = "读取程序路径失败：";

constexpr std::chrono::milliseconds reload_connect_timeout{2000};
constexpr std::chrono::milliseconds reload_call_timeout{30000};

// Patches the file as it is on disk now under the file lock, which is
// released on return: another copy of the application may have written
// since this one loaded.
kestrune::Result<settings::Settings> save_patched(const SettingsChange& change, const std::filesystem::path& data_root) {
  // Held until the function returns, so no other holder can write between the load and the save
  // and then have its change overwritten by the older values loaded here.
  auto file_lock = settings::SettingsLock::acquire(data_root);
  if (!file_lock) return fail(file_lock.error());
  auto loaded = settings::load(data_root);
  if (!loaded) return fail(loaded.error());
  // Only the fields present are laid over the loaded settings; the rest, the log table included,
  // are written back as loaded.
  if (change.launch_at_login) loaded->launch_at_login = *change.launch_at_login;
  if (change.theme) loaded->theme = *change.theme;
  if (change.locale) loaded->locale = *change.locale;
  if (change.early_access) loaded->early_access = *change.early_access;
  if (change.auto_update_service) loaded->auto_update_service = *change.auto_update_service;
  if (change.update_base) loaded->update_base = *change.update_base;
  if (auto saved = settings::save_locked(data_root, *loaded); !saved) return fail(saved.error());
  return loaded;
}

// Saves the change and makes the saved settings the ones in force.
Status save_change(const SettingsChange& change, const SettingsTarget& target) {
  // Kept locked across the disk work, so two changes in this process reach the file and the memory
  // in the same order. It is taken before the file lock; code that took the two the other way
  // round could deadlock with this.
  auto in_force = target.settings.lock();
  if (in_force.poisoned()) kestrune::panic("settings lock");
  auto saved = save_patched(change, target.data_root);
  if (!saved) return fail(saved.error());
  *in_force = std::move(*saved);
  auto error = target.settings_error.lock();
  if (error.poisoned()) kestrune::panic("settings error lock");
  error->reset();
  return {};
}

}  // namespace

Status SettingsChange::apply(const SettingsTarget& target) const {
  // An empty patch returns before any lock is taken and rewrites nothing.
  if (!launch_at_login && !theme && !locale && !early_access && !auto_update_service && !update_base) return {};
  // The daemon reads these three itself.
  const bool reload = update_base || early_access || auto_update_service;
  // The daemon re-reads the saved file, so neither follow-up is started after a failed save.
  if (auto saved = save_change(*this, target); !saved) return saved;

  std::vector<std::string> failures;
  if (launch_at_login)
    if (auto item = apply_login_item(*launch_at_login); !item) failures.push_back(item.error());
  if (reload)
    if (auto reloaded = reload_daemon_settings(target.data_root); !reloaded)
      failures.push_back(std::string(reload_failure_prefix) + reloaded.error());
  if (failures.empty()) return {};
  // At most two failures can be here, the login item's and then the reload's, so front and back
  // cover them all.
  std::string text = failures.front();
  if (failures.size() > 1) text.append(failure_joiner).append(failures.back());
  return fail(std::move(text));
}

Status apply_login_item(bool enabled) { return apply_login_item(enabled, platform::self_executable()); }

Status apply_login_item(bool enabled, const kestrune::Result<std::filesystem::path>& program) {
  const std::string prefix(login_item_failure_prefix);
  // Removal needs no program path, so an unreadable one does not stop the item from being switched
  // off.
  if (!enabled) {
    if (auto removed = login_item::uninstall(); !removed) return fail(prefix + removed.error());
    return {};
  }
  if (!program) return fail(prefix + std::string(executable_unreadable_prefix) + program.error());
  if (auto installed = login_item::install(*program, {"--background"}); !installed)
    return fail(prefix + installed.error());
  return {};
}

Status reload_daemon_settings(const std::filesystem::path& data_root) {
  // The client lives only for this call. With limits of 2 seconds to connect and 30 for the call,
  // a daemon that does not respond ends in a failure instead of holding the caller.
  auto client = remote::HostClient::connect_with_timeouts(data_root, reload_connect_timeout, reload_call_timeout);
  if (!client) return fail(client.error());
  // Only the daemon's confirmation matters, not what it replies.
  auto reply = client->call_control("settings.reload", kestrune::json::Value::object());
  if (!reply) return fail(reply.error().text());
  return {};
}

}  // namespace settings_writer
