// What the daemon lends the upgrade coordinator, owned by a test, and a
// coordinator context over it whose hooks stand for a quiet daemon until the
// test replaces the ones it drives.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "diagnostics/monitor.hpp"
#include "foundation/layout.hpp"
#include "supervisor/host.hpp"
#include "update/service_update.hpp"
#include "upgrade/coordinator.hpp"

namespace testsupport {

// A mix-in for a test fixture; the fixture keeps the supervisor host and the
// clock, which differ between the tests.
class CoordinatorState {
 protected:
  // A context over this state, `host` and `time` for the daemon of
  // `data_root` at `host_version`, with no cloud, no update base of its own
  // and no application bundle. The daemon serves and has started up, no
  // shell update helper holds it, and nothing is launched.
  [[nodiscard]] upgrade::CoordinatorContext coordinator_context(supervisor::Host& host,
                                                                const std::filesystem::path& data_root,
                                                                std::string host_version,
                                                                const kestrune::TimeSource& time) {
    return {
        .data_root = data_root,
        .host_version = std::move(host_version),
        .cloud_base_url = "",
        .default_update_base = "",
        .app_bundle = std::nullopt,
        .host = host,
        .upgrades = upgrades_,
        .service_update = service_update_,
        .queued_service_update = queued_,
        .monitor = monitor_,
        .startup_error = startup_error_,
        .time = time,
        .timing = {},
        .pause = pause_,
        .stopping = stopping_,
        .startup_finished = [] { return true; },
        .upgrade_held = [] { return false; },
        .spawn_service_shell_apply = [] {},
    };
  }

  upgrade::SharedUpgrades upgrades_;
  service_update::SharedSnapshot service_update_;
  service_update::QueuedRequestSlot queued_;
  diagnostics::Monitor monitor_;
  kestrune::Guarded<std::optional<std::string>> startup_error_;
  kestrune::RenewableStop pause_;
  std::atomic<bool> stopping_{false};
};

}  // namespace testsupport
