// service.toml: the user's settings for the whole service.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "platform/platform.hpp"

namespace settings {

// The largest service.toml the reader takes. Real settings are well under a
// kilobyte; the cap only stops a runaway file, and the writer never writes
// one past it.
inline constexpr std::size_t max_settings_file_bytes = 1024 * 1024;

// The `log` table; every field optional.
struct LogSettings {
  std::optional<std::string> dir;
  std::optional<std::string> level;
  std::optional<std::string> rotation_interval;
  std::optional<std::uint64_t> retention_hours;
  std::optional<std::uint64_t> max_file_bytes;
  std::optional<std::uint64_t> max_total_bytes;

  // Nothing, or the first failing rule's text.
  [[nodiscard]] kestrune::Status validate() const;
  // Every value resolved against the data root and the defaults.
  [[nodiscard]] kestrune::Result<struct ResolvedLogSettings> resolve(const std::filesystem::path& data_root) const;

  bool operator==(const LogSettings&) const = default;
};

// The log settings the service log runs with.
struct ResolvedLogSettings {
  std::filesystem::path dir;
  std::string level;
  std::chrono::seconds rotation_interval;
  std::uint64_t retention_hours;
  std::uint64_t max_file_bytes;
  std::uint64_t max_total_bytes;

  bool operator==(const ResolvedLogSettings&) const = default;
};

inline constexpr std::uint64_t default_retention_hours = 72;
inline constexpr std::uint64_t default_max_file_bytes = 10'000'000;
inline constexpr std::uint64_t default_max_total_bytes = 100'000'000;
inline constexpr std::string_view default_rotation_interval = "1h";

// The whole file.
struct Settings {
  bool launch_at_login = true;
  std::string update_base;
  std::string cloud_base_url;
  bool early_access = false;
  bool auto_update_service = true;
  std::string theme = "system";
  std::string locale = "system";
  LogSettings log;

  // The defaults of every key.
  static Settings defaults() { return Settings{}; }
  bool operator==(const Settings&) const = default;
};

// Reads and validates service.toml in the data root; defaults when missing.
kestrune::Result<Settings> load(const std::filesystem::path& data_root);

// The update base in force: service.toml's `update_base` when it names one,
// else `configured`, the daemon's own. Read afresh on every call, so that an
// edited file applies to the next check; an unreadable file is its failure.
kestrune::Result<std::string> update_base_in_force(const std::filesystem::path& data_root,
                                                   std::string_view configured);

// `load` for a reader that asks again and again (the daemon's periodic
// work): the file is read again only when its stamp (which file, size,
// modification and change time) differs from the one seen at the last read,
// so an unchanged file costs one look at its stamp and gives the same
// result, failure included. A file system keeps times in steps (a few
// milliseconds here, a second or two on some): a file changed within
// `settle` of its read could change again under the same stamp, so it is
// read again until it has been still that long, as measured on `time`'s
// wall clock (the clock the file system stamps with). Not shared between
// threads.
class Reloader {
 public:
  static constexpr std::chrono::nanoseconds default_settle = std::chrono::seconds(2);

  explicit Reloader(std::filesystem::path data_root, std::chrono::nanoseconds settle = default_settle,
                    const kestrune::TimeSource& time = kestrune::real_time());

  // The result stays valid until the next call.
  const kestrune::Result<Settings>& load();

 private:
  std::filesystem::path data_root_;
  // service.toml in the data root, named once: the daemon asks every tick.
  std::filesystem::path file_;
  std::chrono::nanoseconds settle_;
  const kestrune::TimeSource* time_;
  // The stamp the last result was read under (nullopt inside: no file);
  // nothing while the next call must read.
  std::optional<std::optional<platform::FileStamp>> stamp_;
  kestrune::Result<Settings> last_ = Settings::defaults();
};

kestrune::Status validate_cloud_base_url(std::string_view value);
kestrune::Status validate_theme(std::string_view value);
kestrune::Status validate_locale(std::string_view value);

// "90m" → 5400 s; 1 s to 24 h.
kestrune::Result<std::chrono::seconds> parse_log_duration(std::string_view value);

}  // namespace settings
