// Changing service.toml from the desktop application, its only writer: the
// cross-process file lock, the atomic write with the keys in their fixed
// order, the login-item switch and the daemon's reload.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "foundation/settings.hpp"

namespace settings {

// The exclusive advisory lock on `.settings.lock` in the data root; dropping
// it closes the file and so releases the lock. The file stays in place.
class SettingsLock {
 public:
  // Waits as long as another holder, in this process or another, keeps it.
  static kestrune::Result<SettingsLock> acquire(const std::filesystem::path& data_root);

 private:
  explicit SettingsLock(kestrune::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrune::UniqueFd fd_;
};

// True when none of the six `log` keys is set.
bool is_empty(const LogSettings& log);

// The settings as TOML: the top-level keys in their fixed order, then the
// `log` table when it holds anything. Fails for text that is not UTF-8 and
// for a number TOML cannot hold.
kestrune::Result<std::string> serialize(const Settings& settings);

// Checks the settings as the reader does and replaces service.toml with
// them atomically (mode 0600). The caller holds the data root's
// SettingsLock.
kestrune::Status save_locked(const std::filesystem::path& data_root, const Settings& settings);

}  // namespace settings

namespace settings_writer {

// The parts of the application state a settings change touches. Both
// locks belong to the application state; a change takes the settings lock
// first and the settings error lock while still holding it.
struct SettingsTarget {
  std::filesystem::path data_root;
  kestrune::Guarded<settings::Settings>& settings;                     // "settings lock"
  kestrune::Guarded<std::optional<std::string>>& settings_error;       // "settings error lock"
};

// One patch of up to six settings; an absent field leaves its setting as it is.
struct SettingsChange {
  std::optional<bool> launch_at_login = std::nullopt;
  std::optional<std::string> theme = std::nullopt;
  std::optional<std::string> locale = std::nullopt;
  std::optional<bool> early_access = std::nullopt;
  std::optional<bool> auto_update_service = std::nullopt;
  std::optional<std::string> update_base = std::nullopt;  // the empty text clears the override

  // Merges the patch into the file as it is on disk now, makes the saved
  // settings the ones in force, then switches the login item and asks the
  // daemon to reload as the patch requires. The settings stay saved when the
  // last two fail; the failure names what did not take effect. Blocks on the
  // locks, launchctl and the daemon: never call it on the UI thread.
  [[nodiscard]] kestrune::Status apply(const SettingsTarget& target) const;
};

// Registers the login item for the running program (with "--background")
// or removes it.
kestrune::Status apply_login_item(bool enabled);
// The same for the program path as read, or why it could not be read.
kestrune::Status apply_login_item(bool enabled, const kestrune::Result<std::filesystem::path>& program);

// Asks the daemon on the data root to re-read service.toml, on a connection
// of its own; the failure is the daemon client's text.
kestrune::Status reload_daemon_settings(const std::filesystem::path& data_root);

}  // namespace settings_writer
