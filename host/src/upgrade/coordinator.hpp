// The daemon's background driver of Agent and Service updates: the hourly
// checks, staging a new Agent release, the hand-over machine, restarting a
// dead Agent, moving an Agent out of a stale security session, keeping the
// Service update record in step with the Agent upgrade, starting a queued or
// automatic Service update, and reporting upgrade failures. One thread,
// ticking every 250 ms; everything it shares with the rest of the daemon is
// lent to it through `CoordinatorContext`.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "diagnostics/monitor.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_update_record.hpp"
#include "supervisor/host.hpp"
#include "update/service_update.hpp"
#include "update/service_update_queue.hpp"
#include "upgrade/security_session.hpp"
#include "upgrade/shared_upgrades.hpp"

namespace upgrade {

// The coordinator's rhythm; tests shorten the checks.
struct CoordinatorTiming {
  std::chrono::milliseconds tick{250};
  std::chrono::milliseconds startup_poll{50};
  std::chrono::nanoseconds first_check{std::chrono::seconds{30}};
  std::chrono::nanoseconds check_interval{std::chrono::seconds{3600}};
};

// What the daemon lends the coordinator for its life.
struct CoordinatorContext {
  std::filesystem::path data_root;
  std::string host_version;
  std::string cloud_base_url;
  // The daemon's own update base; service.toml's, when it names one, goes
  // first, read afresh for every check.
  std::string default_update_base;
  std::optional<std::filesystem::path> app_bundle;
  supervisor::Host& host;
  SharedUpgrades& upgrades;
  service_update::SharedSnapshot& service_update;
  // The remote Service update waiting for an Agent transition to end.
  service_update::QueuedRequestSlot& queued_service_update;
  diagnostics::Monitor& monitor;
  // The startup error slot: the daemon's last Agent error.
  kestrune::Guarded<std::optional<std::string>>& startup_error;
  const kestrune::TimeSource& time;
  CoordinatorTiming timing;

  // The daemon's stop signals in one, fed by its flags: set while the daemon
  // is stopping (after "quit", or with unreadable settings), no longer
  // serving (detached for a Service update, quitting, reloading) or has its
  // Agent work cancelled. The coordinator pauses while it is set, and an
  // Agent check under way when it is set is dropped.
  const kestrune::RenewableStop& pause;
  // Set while the daemon is stopping: a restart of a dead Agent does not
  // begin, and one under way gives up before it starts a process.
  const std::atomic<bool>& stopping;
  // The start-up thread has finished.
  std::function<bool()> startup_finished;
  // A shell update helper still owns the daemon.
  std::function<bool()> upgrade_held;
  // Starts the shell update helper on a thread of its own.
  std::function<void()> spawn_service_shell_apply;
};

// Sends the Service update state to the serving Agent
// ("service.update.status"). True when it arrived, or when the Agent does not
// know the method; false otherwise, so that the caller may send it again.
// Takes the host lock: never call it under the Service update lock.
bool push_service_update(supervisor::Host& host, const service_update::ServiceUpdateSnapshot& snapshot);

// The coordinator's body: waits for the start-up thread, then ticks until
// `stop` is stopped. Returns normally when stopped or when the installation
// lock turned out poisoned (after a warning).
void run_coordinator(CoordinatorContext& context, const kestrune::StopToken& stop);

// What `error` says failed, so that one failure is told from another when
// the coordinator logs and reports it: the first of joined failures ("; ")
// without its innermost cause (after its last ": "), which carries the
// wording of the system or of the Agent and may change from one failure of
// the same step to the next. A bridge dropped right after it came up is
// "relay bridge failed right after it came up" whether its side saw a broken
// pipe or an early end of the stream. A text whose one cause follows its
// fault code stays whole.
std::string what_failed(std::string_view error);

// Records a failure of preparing an Agent release for `release_commit`: a
// release that needs a newer Service marks the Service update record as
// blocking the Agent upgrade, and an upgrade fault goes to the monitor. The
// outcome passes through unchanged.
void note_release_failure(CoordinatorContext& context, const std::string& error, const std::string& release_commit);

}  // namespace upgrade
