// The requests that start, quit and hand over the Agent generations, and
// the Agent start of the daemon's start-up thread.
#include <optional>
#include <stdexcept>

#include "channel/rpc.hpp"
#include "control/agent_lifecycle.hpp"
#include "control/failures.hpp"
#include "foundation/settings.hpp"
#include "upgrade/agent_start.hpp"

namespace control {
namespace {

using detail::failed;
using detail::panic;
using detail::text_poisoned;

using kestrune::fail;
using kestrune::failure;
using kestrune::Status;
using kestrune::json::Value;
using ::supervisor::StatusRevision;
using ::supervisor::StopMode;
using namespace std::chrono_literals;

constexpr std::string_view text_installation_unavailable = "Agent installation state is unavailable";
constexpr std::string_view text_stopping_or_reloading = "Service is stopping or reloading";
constexpr std::string_view text_quit_unavailable = "background host management state is unavailable";
constexpr std::string_view text_detach_timeout = "service.detach timed out; Agent management operation has not yielded";
constexpr std::string_view text_detach_unreadable = "service.detach could not read Agent management state";
constexpr std::string_view text_resume_unavailable = "shell update state is unavailable";

}  // namespace

// The guard lives until the return, so the whole start runs under the installation lock. A
// poisoned lock gives a failure text here, not a panic, so the start-up thread can record it and
// "start" can reply with it.
Status ensure_agent_started(HostdState& state) {
  auto installing = state.host.installation_lock.lock();
  if (installing.poisoned()) return fail(std::string(text_installation_unavailable));
  return ensure_agent_started_locked(state);
}

Status ensure_agent_started_locked(HostdState& state) {
  return upgrade::start_serving_agent(state.host, {.data_root = state.data_root,
                                                   .host_version = state.host_version,
                                                   .cloud_base_url = state.cloud_base_url,
                                                   .default_update_base = state.update_base,
                                                   .stopping = state.stopping});
}

Outcome start_command(HostdState& state, const std::atomic<bool>& reloading) {
  // The loaded settings are dropped: this only checks that service.toml can be read. A file that
  // does not load ends the request before any flag changes, so an earlier stop stays in force.
  if (auto loaded = settings::load(state.data_root); !loaded) return failed(loaded.error());
  {
    // The check and the clearing share one hold of the intent lock. Otherwise a "quit" or
    // "service.detach" could set the cancel flag in between and have it cleared again here. The
    // lock is let go before the Agent start, so that those requests can still interrupt it.
    auto intent = state.intent_lock.lock();
    if (intent.poisoned()) panic("intent lock");
    if (state.exit_state.load() != ExitState::serving || reloading.load())
      return failed(std::string(text_stopping_or_reloading));
    // Must come before the start below, which a cancel flag left set by an earlier stop would
    // interrupt.
    state.host.cancel->set(false);
    state.stopping.store(false);
    state.feed_coordinator_pause();
  }
  {
    // Drops the failure of an earlier attempt. If this attempt fails too, its error goes into the
    // reply and is not stored here.
    auto error = state.startup_error.lock();
    if (error.poisoned()) panic("startup error lock");
    error->reset();
  }
  if (auto started = ensure_agent_started(state); !started) return failed(started.error());
  state.upgrades.inbox.post(upgrade::Event::agent_started);
  return Value{{"started", true}};
}

Outcome quit_command(HostdState& state) {
  const auto operation = StatusRevision::begin(state.host.status_revision);
  {
    auto intent = state.intent_lock.lock();
    if (intent.poisoned()) panic("intent lock");
    // The flags are set before the host lock is tried, because the thread holding that lock gives
    // up only once it sees the cancel flag. From here on "start" is refused, since the exit state
    // is no longer serving.
    state.exit_state.store(ExitState::quitting);
    state.stopping.store(true);
    state.host.cancel->set(true);
    state.feed_coordinator_pause();
  }
  // Status probes in flight stop at once; callers get the placeholder.
  state.status_cache.cancel_active();
  state.tray_cache.cancel_active();
  std::vector<std::string> errors;
  auto host = state.host.supervisor.try_lock();
  if (!host) {
    // A long Agent operation holds the lock: stop the Agents from their
    // records now; the cancel flag makes the holder give up meanwhile.
    auto substitute = ::supervisor::Supervisor::without_connections(state.host.paths);
    // A failure here is only collected, since the stop through the real Supervisor still follows.
    if (auto stopped = substitute.stop(StopMode::force); !stopped) errors.push_back(stopped.error());
    host.emplace(state.host.supervisor.lock());
    if (host->poisoned()) panic("host lock");
  } else if (host->poisoned()) {
    return failed(std::string(text_quit_unavailable));
  }
  // Also runs after the substitute's stop, which worked from the records while another thread was
  // still inside its Agent operation.
  if (auto stopped = (*host)->stop(StopMode::force); !stopped) errors.push_back(stopped.error());
  host.reset();

  // Null when no stop failed. If the substitute's stop fails and the second one succeeds, the
  // reply still carries that one failure beside "stopped": true, so callers have to read both
  // fields.
  Value stop_error = nullptr;
  if (!errors.empty()) stop_error = kestrune::join_failures(errors);
  return Value{{"stop_error", stop_error}, {"stopped", true}};
}

std::expected<kestrune::Guarded<>::Guard, std::string> lock_for_detach(kestrune::Guarded<>& lock,
                                                                       std::chrono::steady_clock::time_point deadline) {
  // A deadline already reached fails even if the lock is free, so no new step begins after it.
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(text_detach_timeout));
  auto guard = lock.try_lock_until(deadline);
  if (!guard) return std::unexpected(std::string(text_detach_timeout));
  if (guard->poisoned()) return std::unexpected(failure(text_detach_unreadable, text_poisoned));
  return std::move(*guard);
}

Outcome detach_command(HostdState& state, std::chrono::steady_clock::time_point deadline) {
  // Nothing has been changed yet, so this return needs no rollback.
  if (std::chrono::steady_clock::now() >= deadline) return failed(std::string(text_detach_timeout));
  const auto operation = StatusRevision::begin(state.host.status_revision);
  {
    auto intent = state.intent_lock.lock();
    if (intent.poisoned()) panic("intent lock");
    // The stopping flag is left alone, unlike in "quit": the rollback reads it to work out the
    // cancel flag's former value.
    state.exit_state.store(ExitState::detached);
    // Makes a running Agent start or wait give up soon, so that the locks
    // below become free.
    state.host.cancel->set(true);
    state.feed_coordinator_pause();
  }
  state.status_cache.cancel_active();
  state.tray_cache.cancel_active();
  // The guards are locals of this lambda, so each early return releases them and every failure
  // reaches the single rollback below.
  auto identities = [&]() -> kestrune::Result<Value> {
    auto installing = lock_for_detach(state.host.installation_lock, deadline);
    if (!installing) return fail(installing.error());
    // Both waits share one deadline: with 5 s left at the start, 3 s spent on the installation
    // lock leave 2 s for this one.
    auto host = state.host.supervisor.try_lock_until(deadline);
    if (!host) return fail(std::string(text_detach_timeout));
    if (host->poisoned()) return fail(failure(text_detach_unreadable, text_poisoned));
    auto live = (*host)->live_slots();
    if (!live) return fail(live.error());
    Value agents = Value::array();
    for (const layout::Slot slot : *live) {
      auto identity = (*host)->identity_for_slot(slot);
      if (!identity) return fail(identity.error());
      // One live slot without a verifiable identity fails the whole detach, so a partial list is
      // never handed over. With no live slot the list is empty and the detach succeeds.
      if (!identity->has_value()) return fail(std::string(rpc::text_missing_identity));
      if (auto verified = (*identity)->verify(); !verified) return fail(verified.error());
      auto entry = (*identity)->to_json_value();
      if (!entry) return fail(entry.error());
      agents.push_back(std::move(*entry));
    }
    // Set only once every identity is in the list. At shutdown `stop_serving` reads it and leaves
    // the Agents running.
    state.detach_handoff.store(true);
    return Value{{"agents", std::move(agents)}};
  }();
  // The locks are released by now, so the rollback keeps the lock order.
  if (!identities) {
    rollback_detach(state);
    return failed(identities.error());
  }
  return std::move(*identities);
}

void rollback_detach(HostdState& state) {
  auto intent = state.intent_lock.lock();
  if (intent.poisoned()) panic("intent lock");
  state.detach_handoff.store(false);
  // Taken from the stopping flag rather than simply cleared: if a stop is in force the cancel flag
  // stays set, otherwise Agent starts and waits can go on.
  state.host.cancel->set(state.stopping.load());
  state.exit_state.store(ExitState::serving);
  state.feed_coordinator_pause();
  state.host.status_revision->advance();
}

Outcome resume_command(HostdState& state) {
  {
    // Has its own scope so that the owner lock is free before the intent lock is taken. With no
    // owner recorded the reset does nothing and the request still succeeds.
    auto owner = state.upgrade_owner.lock();
    if (owner.poisoned()) return failed(std::string(text_resume_unavailable));
    owner->reset();
  }
  {
    auto intent = state.intent_lock.lock();
    if (intent.poisoned()) panic("intent lock");
    state.exit_state.store(ExitState::serving);
    state.host.cancel->set(state.stopping.load());
    state.feed_coordinator_pause();
  }
  state.host.status_revision->advance();
  return Value{{"resumed", true}};
}

}  // namespace control
