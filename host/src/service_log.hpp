// The daemon's structured JSON-lines log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "base/result.hpp"
#include "settings.hpp"

namespace service_log {

enum class Level : std::uint8_t { debug = 1, info = 2, warn = 3, error = 4 };

class ServiceLogger;

// Keeps the installed logger alive and its maintenance thread running;
// dropping it stops maintenance and uninstalls the logger.
class ServiceLogGuard {
 public:
  ServiceLogGuard(std::shared_ptr<ServiceLogger> logger, std::thread maintenance);
  ServiceLogGuard(ServiceLogGuard&&) noexcept;
  ServiceLogGuard& operator=(ServiceLogGuard&&) = delete;
  ~ServiceLogGuard();

 private:
  std::shared_ptr<ServiceLogger> logger_;
  std::thread maintenance_;
};

// Opens the log directory and installs the process's logger.
kestrune::Result<ServiceLogGuard> init(const std::filesystem::path& data_root,
                                       const settings::ResolvedLogSettings& settings);

// Writes one record; without a logger, warnings and errors go to standard
// error as plain text and the rest is dropped. Never fails.
void emit(Level level, std::string_view category, std::string_view message);

// Thins the reload logs of a Service self-update in `dir`. Never fails.
void cleanup_service_reload_logs(const std::filesystem::path& dir);

}  // namespace service_log
