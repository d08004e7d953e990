// The state the daemon's main thread, connection threads and background
// threads share, and the configuration `main` hands to `serve`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"
#include "channel/remote.hpp"
#include "control/exit_state.hpp"
#include "control/status_cache.hpp"
#include "diagnostics/monitor.hpp"
#include "process/process_identity.hpp"
#include "supervisor/host.hpp"
#include "supervisor/traffic_rate.hpp"
#include "update/relaunch_relay.hpp"
#include "update/service_update.hpp"
#include "update/service_update_queue.hpp"
#include "upgrade/coordinator.hpp"
#include "upgrade/shared_upgrades.hpp"

namespace control {

// What `main` resolves and hands to `serve`.
struct DaemonConfig {
  std::filesystem::path data_root;
  std::filesystem::path agent_executable;
  std::string cloud_base_url;
  std::optional<std::filesystem::path> app_bundle;
  std::string host_version;
  std::string update_base;
};

// The daemon's clocks as one time source: the steady one is the state's
// `clock`, so that the status caches, the traffic rates, the queued Service
// update and the upgrade coordinator all read the same time.
class DaemonTime final : public kestrune::TimeSource {
 public:
  explicit DaemonTime(kestrune::SteadyClock clock) : clock_(std::move(clock)) {}
  [[nodiscard]] kestrune::SteadyTime steady() const override { return clock_(); }
  [[nodiscard]] kestrune::WallTime wall() const override { return kestrune::real_time().wall(); }

 private:
  kestrune::SteadyClock clock_;
};

// The state shared by the main thread, the connection threads and the
// daemon's background threads: the daemon's own intent and exit locks and
// flags, composed with the parts other layers own (the Agents, the Agent
// upgrades, the Service update).
//
// Lock order, for a thread that holds several: exit lock, intent lock, then
// the Agents' installation lock and host lock (`supervisor::Host`). The
// startup error lock and the upgrade owner lock are taken with no other lock
// of this state held after them; the upgrade status lock is a leaf lock, and
// the Service update lock is followed by nothing but the queued Service
// update's lock, a leaf lock.
//
// Threads that outlive the request that started them (the shell update
// helper's) hold a share of the state.
struct HostdState : std::enable_shared_from_this<HostdState> {
  // `clock` measures the status caches' windows and the traffic rates.
  explicit HostdState(const DaemonConfig& config, std::optional<std::string> settings_error,
                      kestrune::SteadyClock clock = kestrune::steady_now);

  const std::filesystem::path data_root;
  const std::string cloud_base_url;
  const std::string host_version;
  const std::string update_base;
  const std::optional<std::filesystem::path> app_bundle;
  const std::filesystem::path agent_executable;
  // Why service.toml did not load at start, if it did not.
  const std::optional<std::string> settings_error;
  // Where the status caches, the traffic rates and the queued Service
  // update read the time.
  const kestrune::SteadyClock clock;
  // The same clock for code that takes a time source (the upgrade
  // coordinator).
  const DaemonTime time;

  // Serializes "service.detach", "service.resume" and "quit"; held until the
  // request's reply is written.
  kestrune::Guarded<> exit_lock;
  // Changes the stopping flag, the exit state, the Agents' cancel flag and
  // the detach hand-off flag together.
  kestrune::Guarded<> intent_lock;
  // The last failure to start the Agent.
  kestrune::Guarded<std::optional<std::string>> startup_error;
  // The shell update helper that started this daemon, while it is around.
  kestrune::Guarded<std::optional<process_identity::ProcessIdentity>> upgrade_owner;
  // The Agent generations with the host lock, the installation lock, the
  // cancel flag and the status revision.
  ::supervisor::Host host;

  // Full documents ("status", "diagnostics.preview") and light ones
  // ("status" without activity, "status.tray").
  status_cache::StatusCache status_cache;
  status_cache::StatusCache tray_cache;
  // Traffic figures between status documents.
  kestrune::Guarded<traffic_rate::TrafficRateTracker> traffic;
  // The Agent upgrade status and the coordinator's inbox.
  upgrade::SharedUpgrades upgrades;
  // The Service update state.
  service_update::SharedSnapshot service_update;
  // The remote Service update waiting for an Agent transition to end; taken
  // only under the Service update lock.
  service_update::QueuedRequestSlot queued_service_update;
  // Faults recorded for diagnostic reports and beacons; in memory only.
  diagnostics::Monitor monitor;
  std::atomic<bool> stopping{false};
  std::atomic<ExitState> exit_state{ExitState::serving};
  std::atomic<bool> detach_handoff{false};
  // The upgrade coordinator's one stop, fed by the flags above: set while
  // the daemon is stopping, not serving, or has its Agent work cancelled.
  // Whoever changes those flags feeds it (`feed_coordinator_pause`).
  kestrune::RenewableStop coordinator_pause;
  // The relay of "gui.launch" that starts a new desktop application once the
  // old one has gone: one at a time, ending by itself within its waits;
  // shutdown ends its wait and joins it.
  gui_launch::RelaunchRelays gui_relays;
  // The "service-shell-auto-apply" threads that run the shell update
  // helper; each ends within a moment of the exit state leaving "serving",
  // and shutdown joins what still runs.
  kestrune::ThreadGroup service_shell_apply;

  // The update base in force: `update_base` of service.toml, read afresh so
  // that a change takes effect without a restart, else the one resolved at
  // start; or the settings' load failure.
  [[nodiscard]] kestrune::Result<std::string> current_update_base() const;

  // Sets `coordinator_pause` from the stopping flag, the exit state and the
  // Agents' cancel flag; called under the intent lock after changing them.
  void feed_coordinator_pause();

  // What the status caches read of this state.
  status_cache::Inputs status_inputs() { return {host.supervisor, *host.status_revision, exit_state}; }
};

// The outcome of one request: a result, a failure text or a relayed Agent
// error.
using Outcome = remote::ControlResult;

}  // namespace control
