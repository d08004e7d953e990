// The daemon's structured JSON-lines log.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/periodic.hpp"
#include "foundation/settings.hpp"

namespace service_log {

enum class Level : std::uint8_t { debug = 1, info = 2, warn = 3, error = 4 };

class ServiceLogger;

// Keeps the installed logger alive and its maintenance thread running;
// dropping it stops maintenance and uninstalls the logger (unless a later
// init has installed another one).
class ServiceLogGuard {
 public:
  ServiceLogGuard(std::shared_ptr<ServiceLogger> logger, kestrune::PeriodicWorker maintenance);
  ServiceLogGuard(ServiceLogGuard&&) noexcept;
  ServiceLogGuard& operator=(ServiceLogGuard&&) = delete;
  ~ServiceLogGuard();

 private:
  std::shared_ptr<ServiceLogger> logger_;
  kestrune::PeriodicWorker maintenance_;
};

// Opens the log directory and installs the process's logger, its terminate
// handler and its maintenance thread.
kestrune::Result<ServiceLogGuard> init(const std::filesystem::path& data_root,
                                       const settings::ResolvedLogSettings& settings);

// Writes one record; without a logger, warnings and errors go to standard
// error as plain text and the rest is dropped. Never fails.
void emit(Level level, std::string_view category, std::string_view message) noexcept;

// One record as the log writes it now, line feed included; for a program
// that keeps a log of its own in the same form.
std::string record_line(Level level, std::string_view category, std::string_view message);

// True while a logger is installed, so that `emit` writes to the log rather
// than to standard error.
bool installed() noexcept;

// Thins the reload logs of a Service self-update in `dir`. Never fails.
void cleanup_service_reload_logs(const std::filesystem::path& dir) noexcept;

// Building blocks exposed so that tests can check them directly.
namespace internal {

// One line of text: control characters and white-space runs become single
// spaces, at most 1,024 bytes kept on a character boundary.
std::string sanitize_line(std::string_view text);

// True for the names of files this log writes (and the short form).
bool is_service_log_name(std::string_view name);

struct UtcParts {
  std::int32_t year;
  std::uint32_t month, day, hour, minute, second, millisecond;
};

// The UTC calendar parts of a wall-clock time; times before the Unix epoch
// count as the epoch.
UtcParts utc_parts(std::chrono::system_clock::time_point time);

// Runs one maintenance pass of the installed logger now (the thread does it
// once a minute); nothing without a logger.
void maintain_installed_logger();

}  // namespace internal

}  // namespace service_log
