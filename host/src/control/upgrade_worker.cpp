#include "control/upgrade_worker.hpp"

#include <string>
#include <string_view>

#include "base/env.hpp"
#include "base/text.hpp"
#include "control/failures.hpp"
#include "control/service_shell_apply.hpp"
#include "control/update_requests.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/service_log.hpp"
#include "upgrade/release.hpp"

namespace control::upgrade_worker {
namespace {

using detail::panic;
using kestrune::json::Value;

constexpr std::string_view text_host_unavailable = "Agent management state is unavailable";
constexpr std::string_view text_coordinator_failed = "Service upgrade coordinator exited unexpectedly; Agent remains unchanged";
constexpr std::string_view coordinator_thread_name = "upgrade-coordinator";
// Test builds only: the first update check and the spacing of checks, in
// milliseconds, so that tests see the coordinator's checks without waiting
// 30 s and an hour.
constexpr const char* test_check_interval_variable = "KESTRUNE_TEST_UPGRADE_CHECK_MS";
// Benchmark builds only: the daemon runs without its coordinator, for the
// figure it is measured beside.
constexpr const char* bench_without_coordinator_variable = "KESTRUNE_BENCH_WITHOUT_UPGRADE_COORDINATOR";

upgrade::CoordinatorTiming coordinator_timing() {
  upgrade::CoordinatorTiming timing;
  if constexpr (build_settings::test_hooks) {
    if (const auto ms = kestrune::env::milliseconds(test_check_interval_variable)) {
      timing.first_check = *ms;
      timing.check_interval = *ms;
    }
  }
  return timing;
}

// The process that owns the daemon is gone, or its pid now names another
// process.
bool owner_replaced(const process_identity::ProcessIdentity& owner) {
  auto seen = process_identity::ProcessIdentity::observe(owner.pid);
  return seen && !seen->same_process(owner);
}

}  // namespace

kestrune::Result<kestrune::json::Value> check(HostdState& state) {
  auto base = state.current_update_base();
  if (!base) return kestrune::fail(base.error());
  auto release = agent_update::check_cancellable(*base, nullptr);
  if (!release) return kestrune::fail(release.error());
  std::string current;
  {
    // The fetch ran without the host lock: an Agent start must not wait for
    // the network.
    auto host = state.host.supervisor.lock();
    if (host.poisoned()) return kestrune::fail(std::string(text_host_unavailable));
    current = host->current_commit();
  }
  return kestrune::json::Value{
      {"available", release->commit != current}, {"current_version", current}, {"version", release->commit}};
}

bool owner_gone(const process_identity::ProcessIdentity& owner) {
  auto live = owner.live_elapsed();
  if (live) return !live->has_value();
  return owner_replaced(owner);
}

bool upgrade_held(HostdState& state) {
  {
    auto owner = state.upgrade_owner.lock();
    if (owner.poisoned()) panic("upgrade owner");
    if (!owner->has_value()) return false;
    auto live = (*owner)->live_elapsed();
    if (live && live->has_value()) return true;
    if (!live && !owner_replaced(**owner)) {
      service_log::emit(service_log::Level::warn, "service_update",
                        kestrune::failure("failed to read shell update helper process identity", live.error()));
      return true;
    }
    owner->reset();
  }
  // The helper died before it resumed this daemon: what it left beside the
  // bundle is this daemon's to settle now.
  settle_update_leftovers(state);
  return false;
}

// Only a daemon that failed while serving gets here with the coordinator
// still held; it leaves without waiting long for it.
Coordinator::~Coordinator() {
  if (!completed_) return;
  stop_.request_stop();
  (void)thread_.join_until(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout);
}

kestrune::Status Coordinator::stop_and_join() {
  if (!completed_) return {};
  stop_.request_stop();
  thread_.join();
  const bool completed = completed_->load();
  completed_.reset();
  if (!completed) return kestrune::fail(std::string(text_coordinator_failed));
  return {};
}

kestrune::Result<Coordinator> spawn(std::shared_ptr<HostdState> state, std::function<bool()> startup_finished) {
  Coordinator coordinator;
  if constexpr (build_settings::bench_hooks) {
    if (kestrune::env::is_set(bench_without_coordinator_variable)) return coordinator;
  }
  coordinator.completed_ = std::make_shared<std::atomic<bool>>(false);
  auto body = [state, startup_finished = std::move(startup_finished), stop = coordinator.stop_,
               completed = coordinator.completed_] {
    HostdState& s = *state;
    upgrade::CoordinatorContext context{
        .data_root = s.data_root,
        .host_version = s.host_version,
        .cloud_base_url = s.cloud_base_url,
        .default_update_base = s.update_base,
        .app_bundle = s.app_bundle,
        .host = s.host,
        .upgrades = s.upgrades,
        .service_update = s.service_update,
        .queued_service_update = s.queued_service_update,
        .monitor = s.monitor,
        .startup_error = s.startup_error,
        .time = s.time,
        .timing = coordinator_timing(),
        .pause = s.coordinator_pause,
        .stopping = s.stopping,
        .startup_finished = startup_finished,
        .upgrade_held = [&s] { return upgrade_held(s); },
        .spawn_service_shell_apply = [&s] { spawn_service_shell_apply(s, *s.app_bundle); },
    };
    upgrade::run_coordinator(context, stop);
    completed->store(true);
  };
  auto thread = kestrune::OwnedThread::start(std::string(coordinator_thread_name), std::move(body));
  if (!thread) return kestrune::fail(thread.error());
  coordinator.thread_ = std::move(*thread);
  return coordinator;
}

}  // namespace control::upgrade_worker
