#include "control/control.hpp"

#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "channel/remote.hpp"
#include "control/agent_lifecycle.hpp"
#include "control/failures.hpp"
#include "control/reloading.hpp"
#include "control/server.hpp"
#include "control/update_requests.hpp"
#include "control/upgrade_worker.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "foundation/settings.hpp"
#include "platform/platform.hpp"
#include "process/child_reaper.hpp"
#include "process/launchd_host.hpp"
#include "process/login_item.hpp"
#include "process/process_identity.hpp"
#include "update/download_cache.hpp"
#include "upgrade/staging.hpp"

namespace control {
namespace {

using detail::panic;

using kestrune::fail;
using kestrune::failure;
using kestrune::Status;
using kestrune::UniqueFd;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds holder_probe_timeout = 750ms;
constexpr mode_t data_root_mode = 0700;
// How long shutdown waits, in all, for the daemon's threads other than the
// upgrade coordinator to end; a thread still running then is reported and
// left behind.
constexpr std::chrono::milliseconds thread_join_timeout = 10s;
constexpr std::string_view startup_thread_name = "hostd-startup";

constexpr const char* upgrade_owner_variable = "KESTRUNE_SERVICE_UPGRADE_OWNER";
// Test builds only: the download cache's maintenance interval in
// milliseconds, so that tests see its periodic pass without waiting 60 s.
constexpr const char* test_cache_interval_variable = "KESTRUNE_TEST_CACHE_MAINTENANCE_MS";

// The download cache maintenance interval: 60 s, or the test hook's.
std::chrono::milliseconds cache_maintenance_interval() {
  if constexpr (build_settings::test_hooks) {
    if (const auto ms = kestrune::env::milliseconds(test_cache_interval_variable)) return *ms;
  }
  return download_cache::maintenance_interval;
}

Status secure_data_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(failure("failed to create user data directory", ec.message()));
  if (::chmod(root.c_str(), data_root_mode) != 0) return fail(kestrune::sys_failure("failed to secure user data directory", errno));
  return {};
}

// The log settings of the file, or all defaults when they do not resolve.
settings::ResolvedLogSettings log_settings_of(const settings::Settings& loaded, const std::filesystem::path& root) {
  if (auto resolved = loaded.log.resolve(root)) return *resolved;
  return *settings::LogSettings{}.resolve(root);
}

// The shell update helper named by the environment, checked to be alive.
// One that is already gone (killed while it relaunched this daemon) leaves
// nobody to resume it: the daemon then starts as a plain one, or no daemon
// would supervise the Agents at all.
kestrune::Result<std::optional<process_identity::ProcessIdentity>> upgrade_owner_from_environment() {
  const auto value = kestrune::env::raw(upgrade_owner_variable);
  if (!value) return std::nullopt;
  if (!kestrune::text::is_utf8(*value))
    return fail(kestrune::failure("environment variable was not valid unicode", upgrade_owner_variable));
  auto owner = process_identity::ProcessIdentity::from_json_text(*value);
  if (!owner) return fail(owner.error());
  if (auto live = owner->verify(); !live) {
    if (!upgrade_worker::owner_gone(*owner)) return fail(live.error());
    service_log::emit(service_log::Level::warn, "service_update",
                      "shell update helper that started this daemon is gone (" + live.error() +
                          "); starting as a plain daemon");
    return std::nullopt;
  }
  return std::move(*owner);
}

// Keeps the login item launching the desktop application in the menu bar
// only, as the user asked for at login.
void migrate_login_item(const settings::Settings& current) {
  if (!current.launch_at_login) return;
  const auto gui = config_paths::gui_binary();
  if (!gui) return;
  auto changed = login_item::migrate(*gui, {"--background"});
  if (!changed)
    service_log::emit(service_log::Level::warn, "login_item", failure("failed to update login item", changed.error()));
  else if (*changed)
    service_log::emit(service_log::Level::info, "login_item", "login item updated to menu-bar-only launch");
}

// A writer killed between making its temporary and moving it into place
// leaves the temporary behind for good; one whose writer still runs (the
// desktop application writing a property list, say) is left to it.
void remove_abandoned_temporaries(const std::filesystem::path& root) {
  for (const layout::Temporary& temporary : layout::temporaries(root))
    if (process_identity::absent_process(temporary.writer)) (void)::unlink(temporary.path.c_str());
}

void startup_thread(std::shared_ptr<HostdState> state, std::shared_ptr<std::atomic<bool>> finished) {
  audit_host_security_session(state->monitor);
  sweep_pending_backups(*state);
  {
    auto host = state->host.supervisor.lock();
    if (host.poisoned()) panic("host lock");
    host->recover();
  }
  // A live owner's helper is still at work beside the bundle.
  bool owned = false;
  {
    auto owner = state->upgrade_owner.lock();
    if (owner.poisoned()) panic("upgrade owner");
    owned = owner->has_value();
  }
  if (!owned) settle_update_leftovers(*state);
  if (!state->settings_error && !state->stopping.load()) {
    if (auto started = ensure_agent_started(*state)) {
      state->upgrades.inbox.post(upgrade::Event::agent_started);
    } else {
      auto error = state->startup_error.lock();
      if (error.poisoned()) panic("startup error lock");
      *error = started.error();
    }
  }
  finished->store(true);
  state.reset();
}

// Closes the control socket and, unless they were handed over to a Service
// update, stops the Agents.
Status stop_serving(UniqueFd& listener, const std::filesystem::path& socket_path, HostdState& state) {
  listener.reset();
  if (::unlink(socket_path.c_str()) != 0)
    return fail(kestrune::sys_failure("failed to clean up control socket", errno));
  // Agents handed over to a Service update keep running for the daemon it
  // starts next; otherwise none outlives this daemon.
  if (!state.detach_handoff.load()) {
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) panic("host lock");
    if (auto stopped = host->stop(::supervisor::StopMode::force); !stopped) return fail(stopped.error());
  }
  return {};
}

// Logs a thread that ended early: a panic as the process's panics are
// logged, a missed join as a warning.
void report_thread_end(kestrune::ThreadEnd end, std::string_view name, std::string_view message) {
  if (end == kestrune::ThreadEnd::panicked)
    service_log::emit(service_log::Level::error, "panic",
                      "Service panic: thread '" + std::string(name) + "' panicked: " + std::string(message));
  else
    service_log::emit(service_log::Level::warn, "lifecycle", message);
}

// What start-up hands to the serving and shutdown: the process's claim on
// the data root.
struct Claim {
  instance::InstanceLock service_lock;
  std::filesystem::path socket_path;
  UniqueFd listener;
};

// Makes this process the one daemon of the data root: the data root
// secured, service.lock taken, hostd.sock bound and non-blocking. Nothing
// when a healthy daemon already serves it.
kestrune::Result<std::optional<Claim>> claim_data_root(const std::filesystem::path& root) {
  if (auto secured = secure_data_root(root); !secured) return fail(secured.error());
  auto acquired = instance::InstanceLock::acquire(layout::service_lock(root));
  if (!acquired) return fail(acquired.error());
  if (!acquired->has_value()) {
    // Another process holds the lock: it must be a daemon that answers.
    auto probe = remote::HostClient::connect_with_timeouts(root, holder_probe_timeout, holder_probe_timeout);
    if (probe) return std::nullopt;
    return fail(failure("Service lock is held and identity verification failed", probe.error()));
  }
  instance::InstanceLock service_lock = std::move(**acquired);
  remove_abandoned_temporaries(root);
  (void)agent_update::remove_abandoned_runs(root);
  std::filesystem::path socket_path = layout::hostd_socket(root);
  auto listener = service_lock.bind(socket_path);
  if (!listener) return fail(listener.error());
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(kestrune::sys_failure("failed to configure control channel", errno));
  return Claim{std::move(service_lock), std::move(socket_path), std::move(*listener)};
}

// The service log of the settings in force; none when it cannot start,
// which standard error is told.
std::optional<service_log::ServiceLogGuard> start_log(const std::filesystem::path& root,
                                                      const settings::Settings& current) {
  auto logger = service_log::init(root, log_settings_of(current, root));
  if (logger) return std::move(*logger);
  std::cerr << build_settings::hostd_program << ": failed to initialize service logger: " << logger.error() << '\n';
  return std::nullopt;
}

// The stages after serving, in order: stop serving, then join the start-up
// thread, and last the connections and what they may have started. Until
// that last stage, a connection still open answers "Service is reloading".
std::vector<ShutdownStage> shutdown_stages(Claim& claim, HostdState& state, upgrade_worker::Coordinator& coordinator,
                                           kestrune::OwnedThread& startup, ConnectionThreads& connections) {
  return {
      // The coordinator may be in the middle of an Agent operation; nothing
      // is stopped or removed until it has ended, however long that takes
      // (each of its Agent calls has a time-out of its own).
      {.name = "upgrade coordinator",
       .needs_success = true,
       .waits_to_end = true,
       .run = [&](auto) { return coordinator.stop_and_join(); }},
      {.name = "stop serving",
       .needs_success = true,
       .run = [&](auto) { return stop_serving(claim.listener, claim.socket_path, state); }},
      {.name = "start-up thread",
       .run =
           [&](std::chrono::steady_clock::time_point deadline) {
             (void)startup.join_until(deadline);
             return Status{};
           }},
      // The relays, beacons and children that a request still running may
      // have started are joined after its connection.
      {.name = "connections",
       .run =
           [&](std::chrono::steady_clock::time_point deadline) {
             (void)connections.wake_and_join(deadline);
             (void)state.gui_relays.join_until(deadline);
             (void)state.service_shell_apply.join_until(deadline);
             (void)state.monitor.join_beacons(deadline);
             (void)child_reaper::drain(deadline);
             return Status{};
           }},
  };
}

}  // namespace

void audit_host_security_session(diagnostics::Monitor& monitor) {
  const auto finding = launchd_host::security_session_finding(launchd_host::audit_current_session());
  if (!finding) return;
  service_log::emit(service_log::Level::warn, "security_session", finding->warning);
  monitor.record_local_fault(diagnostics::Fault{"security_session", finding->code});
}

Status shut_down(Status served, std::span<const ShutdownStage> stages, std::chrono::milliseconds join_budget) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  for (const ShutdownStage& stage : stages) {
    if (stage.needs_success && !served) continue;
    if (!stage.waits_to_end && !deadline) deadline = std::chrono::steady_clock::now() + join_budget;
    const auto given = stage.waits_to_end ? std::chrono::steady_clock::time_point::max() : *deadline;
    if (Status ran = stage.run(given); !ran && served) served = std::move(ran);
  }
  return served;
}

Status serve(DaemonConfig config) {
  kestrune::set_thread_hooks({.name_current = platform::set_current_thread_name, .report = report_thread_end});
  // Each client costs descriptors; the usual soft limit runs out long before
  // the connection cap. Best effort: the daemon serves either way.
  (void)platform::raise_descriptor_limit();
  auto claimed = claim_data_root(config.data_root);
  if (!claimed) return fail(claimed.error());
  if (!claimed->has_value()) return {};
  Claim& claim = **claimed;
  auto reloading = ReloadingFlag::create();
  if (!reloading) return fail(failure("failed to configure control channel", reloading.error()));

  auto loaded = settings::load(config.data_root);
  const settings::Settings current = loaded ? *loaded : settings::Settings::defaults();
  std::optional<std::string> settings_error;
  if (!loaded) settings_error = loaded.error();
  std::optional<service_log::ServiceLogGuard> log_guard = start_log(config.data_root, current);
  if (settings_error)
    service_log::emit(service_log::Level::error, "settings", failure("service.toml load failed", *settings_error));
  service_log::emit(service_log::Level::info, "lifecycle", "Kestrune Service background host started");
  migrate_login_item(current);

  auto state = std::make_shared<HostdState>(config, settings_error);
  auto owner = upgrade_owner_from_environment();
  if (!owner) return fail(owner.error());
  *state->upgrade_owner.lock() = std::move(*owner);

  auto started_maintenance = download_cache::start_maintenance(config.data_root, cache_maintenance_interval());
  if (!started_maintenance) panic(started_maintenance.error());
  std::optional<download_cache::Maintenance> maintenance(std::move(*started_maintenance));
  auto startup_finished = std::make_shared<std::atomic<bool>>(false);
  auto startup = kestrune::OwnedThread::start(std::string(startup_thread_name),
                                              [state, startup_finished] { startup_thread(state, startup_finished); });
  if (!startup) panic(startup.error());
  auto coordinator = upgrade_worker::spawn(state, [startup_finished] { return startup_finished->load(); });
  if (!coordinator) panic(coordinator.error());
  ConnectionThreads connections(*reloading);
  const Status served = accept_loop(claim.listener, state, **reloading, connections);
  const Status outcome =
      shut_down(served, shutdown_stages(claim, *state, *coordinator, *startup, connections), thread_join_timeout);
  // Release order: the shared state, the cache maintenance, then the log,
  // and the instance lock last, so that the lock is free only once
  // everything else has stopped.
  state.reset();
  maintenance.reset();
  log_guard.reset();
  return outcome;
}

}  // namespace control
