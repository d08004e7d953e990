// Starting a hand-over from the staged release: beside a running Agent that
// can coexist with it, exclusively when it cannot, at once for an Agent
// never bound, or a plain start when none runs; with its retries and the
// forced switch once they are used up.
#include <chrono>
#include <memory>

#include "base/json.hpp"
#include "base/poll.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/coexist.hpp"
#include "upgrade/handover.hpp"
#include "upgrade/handover_steps.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;
using supervisor::Supervisor;
using namespace steps;

constexpr std::string_view text_old_not_exited = "old Agent has not been confirmed exited";
constexpr std::string_view text_declaration = "failed to verify current Agent coexistence declaration";
constexpr std::string_view text_missing_current_identity = "missing current Agent process identity";
constexpr std::string_view text_missing_unbound_identity = "missing process identity for unbound Agent";
constexpr std::string_view text_slot_conflict = "automatic force-switch target slot conflicts with current old slot: ";
constexpr std::string_view text_old_still_alive = "unupgradeable old Agent process is still alive after force stop";
constexpr std::string_view text_bridge_gone = "relay bridge is gone";

// An unbound Agent asked to stop is watched this long, this often, before
// its failed stop call counts.
constexpr std::chrono::milliseconds unbound_exit_watch{1'000};
constexpr std::chrono::milliseconds unbound_exit_step{10};

// What one start attempt came to: nothing (try again later), a coexistence
// to record, an error, a coexistence recorded with an error (the next ticks
// drive it), or a seamless start waiting for its bridge to come up and stay
// up.
struct HandoverStart {
  enum class Kind : std::uint8_t {
    // Both generations run, or will once the old one has detached alone.
    coexisting,
    // The old generation detaches alone; the staged release starts after.
    exclusive,
    // The old generation was stopped; the staged release starts once it
    // has gone.
    unbound,
    // The new generation runs beside the old one, whose routing is not
    // applied yet: the relay bridge between them is still connecting, or up
    // (the routing frozen and the roles set) but not yet for the window.
    bridging,
  };
  std::optional<Coexistence> coexistence;
  Kind kind = Kind::coexisting;
  std::optional<std::string> error;
};

HandoverStart start_error(std::string text) { return HandoverStart{std::nullopt, {}, std::move(text)}; }

// No Agent runs: the prepared slot starts, as the successor of the current
// slot's Agent when one is recorded and has exited.
kestrune::Status plain_start(Supervisor& supervisor, const agent_update::PreparedAgent& staged,
                             const StartArguments& start) {
  const auto transition = supervisor.begin_transition();
  const Slot current = supervisor.current_slot();
  auto old = supervisor.identity_for_slot(current);
  if (!old) return kestrune::fail(old.error());
  if (!old->has_value()) return supervisor.start_slot(staged.slot, start.host_version, start.cloud);
  auto alive = (*old)->is_alive();
  if (!alive) return kestrune::fail(alive.error());
  if (*alive) return kestrune::fail(std::string(text_old_not_exited));
  if (auto started = supervisor.start_standby(staged.slot, start.host_version, start.cloud); !started) return started;
  if (auto promoted = supervisor.promote_standby(staged.slot, **old); !promoted) return promoted;
  return supervisor.forget_dead_slot(current);
}

// The steps of `begin` that bring the new generation up beside the old one
// and self-checked, and start the relay bridge's connect; the first error.
kestrune::Status begin_new_generation(AgentUpgrades& record, Supervisor& supervisor, Slot old_slot, Slot new_slot,
                                      const StartArguments& start, std::unique_ptr<relay::Bridge>& bridge) {
  if (auto r = supervisor.start_standby(new_slot, start.host_version, start.cloud); !r) return r;
  if (auto r = supervisor.call_slot(new_slot, "provider.upgrades.pause", params({{"paused", true}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.check_slot(new_slot); !r) return r;
  record.handover().mark_new_generation_checked();
  auto connected = relay::Bridge::connect(supervisor.paths().data_root, layout::slot_text(old_slot),
                                          layout::slot_text(new_slot), record.relay_connect_timeout());
  if (!connected) return kestrune::fail(connected.error());
  bridge = std::move(*connected);
  return {};
}

// The steps of `begin` once the bridge is up: the old generation's routing
// frozen towards the new one, which becomes current; the sessions the old
// one holds, or the first error.
kestrune::Result<std::vector<std::string>> begin_routing(Supervisor& supervisor, Slot old_slot, Slot new_slot) {
  auto frozen = supervisor.call_slot(old_slot, "routing.freeze", params({{"target", slot_string(new_slot)}}));
  if (!frozen) return kestrune::fail(frozen.error());
  std::vector<std::string> sessions;
  if (auto list = frozen->find("sessions"); list != frozen->end() && list->is_array())
    for (const Value& id : *list) sessions.push_back(id.is_string() ? id.get<std::string>() : std::string());
  if (auto r = supervisor.call_slot(old_slot, "role.set", params({{"role", "waiting_for_old_sessions"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(new_slot, "role.set", params({{"role", "current"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(old_slot, "sync.proxy.install", params()); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.set_current(new_slot); !r) return kestrune::fail(r.error());
  return sessions;
}

// A coexistence start that failed once the new generation may run: the old
// generation serves again and the new one is stopped.
HandoverStart undo_start(Supervisor& supervisor, Slot old_slot, Slot new_slot, const std::string& error) {
  const auto restore = restore_unpromoted_coexistence(supervisor, old_slot, new_slot);
  return start_error(restore ? kestrune::join_failures({error, *restore}) : error);
}

// The rest of a coexistence start, once its bridge no longer connects: a
// bridge that failed (a connect that failed or timed out, on either side, or
// a bridge that failed before it stayed up for the window) fails the start.
// On the tick that sees it up, the old generation's routing is frozen
// towards the new one, which becomes current, and the start waits again;
// only once the bridge has stayed up for the window does the routing move:
// "routing.apply" and "coexist.commit". A failed "routing.apply" or
// "coexist.commit" leaves the coexistence recorded for the next ticks to
// drive.
HandoverStart complete_coexistence_start(Supervisor& supervisor, Coexistence coexistence, kestrune::SteadyTime now) {
  const Slot old_slot = coexistence.old_slot;
  const Slot new_slot = coexistence.new_slot;
  if (!coexistence.bridge || coexistence.bridge->state() == relay::Bridge::State::failed) {
    std::string error = std::string(text_bridge_gone);
    if (coexistence.bridge) {
      error = coexistence.bridge->failure().value_or(error);
      if (coexistence.bridge->came_up()) error = short_lived_bridge_error(error);
    }
    coexistence.bridge.reset();
    return undo_start(supervisor, old_slot, new_slot, error);
  }
  if (coexistence.relay.state != RelayLink::State::up) {
    auto sessions = begin_routing(supervisor, old_slot, new_slot);
    if (!sessions) {
      coexistence.bridge.reset();
      return undo_start(supervisor, old_slot, new_slot, sessions.error());
    }
    // The window that tells a bridge that stays up from one that fails
    // right away runs from here.
    coexistence.relay.came_up(now);
    coexistence.frozen_sessions = std::move(*sessions);
    return HandoverStart{std::move(coexistence), HandoverStart::Kind::bridging, std::nullopt};
  }
  // Found running past the window, the bridge has stayed up; the two
  // generations coexist from now on.
  (void)coexistence.relay.running(now);
  coexistence.coexisting_since = utc_timestamp();
  const std::vector<std::string> sessions = std::move(coexistence.frozen_sessions);
  coexistence.frozen_sessions.clear();
  coexistence.old_sessions_active = !sessions.empty();
  auto applied = supervisor.call_slot(old_slot, "routing.apply", params());
  auto committed = applied ? supervisor.call_slot(new_slot, "coexist.commit", params()) : applied;
  if (!committed) return HandoverStart{std::move(coexistence), HandoverStart::Kind::coexisting, committed.error()};
  coexistence.committed = true;
  if (auto paused = sync_new_slot_coexistence_pause(coexistence, supervisor, sessions))
    handover_warn("failed to sync scoped coexistence pause to slot " + slot_string(new_slot) +
                  " after commit (keeping global pause): " + *paused);
  return HandoverStart{std::move(coexistence), HandoverStart::Kind::coexisting, std::nullopt};
}

// The current Agent declares it can coexist with the staged one: both run
// side by side, joined by the relay bridge, new sessions going to the new
// one. The bridge's connect does not hold the tick: while it is under way,
// the start waits (`Stage::starting`) with the old generation untouched,
// and once it is up, the start waits out the window before the routing
// moves.
HandoverStart begin_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                const agent_update::PreparedAgent& staged, const StartArguments& start) {
  const Slot old_slot = supervisor.current_slot();
  const Slot new_slot = staged.slot;
  auto identity = required_identity(supervisor, old_slot, text_missing_current_identity);
  if (!identity) return start_error(identity.error());
  if (auto verified = identity->verify(); !verified) return start_error(verified.error());
  auto visible = supervisor.keep_serving_slot_visible();
  if (!visible) return start_error(visible.error());
  if (auto paused = supervisor.call_slot(old_slot, "provider.upgrades.pause", params({{"paused", true}})); !paused) {
    auto resumed = supervisor.call_slot(old_slot, "provider.upgrades.pause", params({{"paused", false}}));
    return start_error(resumed ? paused.error() : kestrune::join_failures({paused.error(), resumed.error()}));
  }
  std::unique_ptr<relay::Bridge> bridge;
  if (auto started = begin_new_generation(record, supervisor, old_slot, new_slot, start, bridge); !started) {
    bridge.reset();
    return undo_start(supervisor, old_slot, new_slot, started.error());
  }
  Coexistence coexistence = new_coexistence(old_slot, new_slot, std::move(*identity));
  coexistence.bridge = std::move(bridge);
  coexistence.serving_visible = std::make_unique<supervisor::CoexistStatus>(std::move(*visible));
  coexistence.relay.state = RelayLink::State::connecting;
  if (coexistence.bridge->state() == relay::Bridge::State::connecting)
    return HandoverStart{std::move(coexistence), HandoverStart::Kind::bridging, std::nullopt};
  return complete_coexistence_start(supervisor, std::move(coexistence), record.now());
}

// The current Agent cannot run beside the staged one: once it is idle it
// detaches alone and the staged one starts after it has gone.
HandoverStart begin_exclusive(Supervisor& supervisor, const agent_update::PreparedAgent& staged) {
  const Slot old_slot = supervisor.current_slot();
  auto idle = supervisor.call_slot(old_slot, "upgrade.idle", params());
  if (!idle) return start_error(idle.error());
  if (kestrune::json::get_bool(*idle, "idle") != true) return {};
  auto identity = required_identity(supervisor, old_slot, text_missing_current_identity);
  if (!identity) return start_error(identity.error());
  return HandoverStart{new_coexistence(old_slot, staged.slot, std::move(*identity)), HandoverStart::Kind::exclusive,
                       std::nullopt};
}

// The current Agent was never bound: it is simply stopped, and the staged
// one starts once it has gone.
HandoverStart begin_unbound(Supervisor& supervisor, const agent_update::PreparedAgent& staged) {
  const Slot old_slot = supervisor.current_slot();
  auto identity = required_identity(supervisor, old_slot, text_missing_unbound_identity);
  if (!identity) return start_error(identity.error());
  if (auto stopped = supervisor.call_slot(old_slot, "upgrade.unbound.stop", params()); !stopped) {
    // An Agent that exits at once may not answer; only a process still there
    // makes the failed call count.
    std::optional<std::string> look_error;
    bool gone = false;
    (void)kestrune::poll_until(std::chrono::steady_clock::now() + unbound_exit_watch, unbound_exit_step, [&] {
      auto look = identity->live_elapsed();
      if (!look) look_error = look.error();
      else gone = !look->has_value();
      return look_error.has_value() || gone;
    });
    if (look_error) return start_error(*look_error);
    if (!gone) return start_error(stopped.error());
  }
  return HandoverStart{new_coexistence(old_slot, staged.slot, std::move(*identity)), HandoverStart::Kind::unbound,
                       std::nullopt};
}

// One live Agent, the current one: the way its declaration and state allow.
HandoverStart start_beside_current(AgentUpgrades& record, Supervisor& supervisor,
                                   const agent_update::PreparedAgent& staged, const StartArguments& start) {
  const Slot current = supervisor.current_slot();
  auto routing = supervisor.call_slot(current, "routing.state", params());
  if (!routing) return start_error(routing.error());
  if (kestrune::json::get_bool(*routing, "pristine_unbound") == true) {
    const auto transition = supervisor.begin_transition();
    return begin_unbound(supervisor, staged);
  }
  auto declared = agent_update::inspect(supervisor.paths_for_slot(current).agent_executable);
  if (!declared) return start_error(kestrune::failure(text_declaration, declared.error()));
  if (declared->version.commit == staged.coexist.version.commit) return {};
  if (agent_update::can_coexist(*declared, staged.coexist)) return begin_coexistence(record, supervisor, staged, start);
  const auto transition = supervisor.begin_transition();
  return begin_exclusive(supervisor, staged);
}

// With the retries used up: the staged generation must pass its self-check
// in a trial start beside the stuck one.
kestrune::Status verify_standby_for_fallback(Supervisor& supervisor, Slot slot, const StartArguments& start) {
  if (slot == supervisor.current_slot()) return kestrune::fail(std::string(text_slot_conflict) + slot_string(slot));
  if (auto started = supervisor.start_standby(slot, start.host_version, start.cloud); !started) return started;
  auto checked = supervisor.check_slot(slot);
  auto stopped = supervisor.stop_slot(slot);
  if (!checked) return checked;
  return stopped;
}

// With the retries used up and the new generation known good: the old one
// is stopped by force and the new one takes over.
kestrune::Status force_replace_stuck_old(AgentUpgrades& record, Supervisor& supervisor,
                                         const agent_update::PreparedAgent& staged, std::string_view start_error_text,
                                         const StartArguments& start) {
  const Slot old_slot = supervisor.current_slot();
  if (staged.slot == old_slot) return kestrune::fail(std::string(text_slot_conflict) + slot_string(staged.slot));
  handover_warn("seamless upgrade retries exhausted and new version passed self-check; force-stopping stuck old slot " +
                slot_string(old_slot) + " and switching to " + staged.release.commit + " (original error: " +
                std::string(start_error_text) + ")");
  const auto transition = supervisor.begin_transition();
  auto identity = supervisor.identity_for_slot(old_slot);
  if (!identity) return kestrune::fail(identity.error());
  if (auto stopped = force_stop_slot_allow_exited(supervisor, old_slot, *identity); !stopped) return stopped;
  if (*identity) {
    auto alive = (*identity)->is_alive();
    if (!alive) return kestrune::fail(alive.error());
    if (*alive) return kestrune::fail(std::string(text_old_still_alive));
  }
  if (auto r = supervisor.start_standby(staged.slot, start.host_version, start.cloud); !r) return r;
  if (auto r = supervisor.promote_standby(staged.slot, *identity); !r) return r;
  if (auto r = supervisor.forget_dead_slot(old_slot); !r) return r;
  record.arm_recheck_if_target();
  return {};
}

// The attempt's coexistence becomes the stage: the staged release follows an
// old generation that detaches alone or was stopped.
void record_start(AgentUpgrades& record, HandoverStart& outcome, agent_update::PreparedAgent staged) {
  Handover& handover = record.handover();
  switch (outcome.kind) {
    case HandoverStart::Kind::coexisting:
      handover.start_coexisting(std::move(*outcome.coexistence), std::nullopt);
      break;
    case HandoverStart::Kind::exclusive:
      handover.start_coexisting(std::move(*outcome.coexistence), std::move(staged));
      break;
    case HandoverStart::Kind::unbound:
      handover.start_finishing(std::move(*outcome.coexistence), std::move(staged), record.now());
      break;
    case HandoverStart::Kind::bridging:
      handover.begin_starting(std::move(*outcome.coexistence), std::move(staged));
      break;
  }
}

// What a start attempt holding `staged` came to becomes the stage: a
// coexistence (or a start waiting for its bridge) is recorded; nothing
// keeps the release staged; an error schedules a retry after the promotion
// back-off or, with the retries used up, switches by force to a new
// generation that passes its self-check. Errors carry an upgrade fault code.
std::optional<std::string> settle_attempt(AgentUpgrades& record, Supervisor& supervisor,
                                          agent_update::PreparedAgent staged, HandoverStart outcome,
                                          const StartArguments& start) {
  Handover& handover = record.handover();
  if (outcome.coexistence) {
    if (!outcome.error && outcome.kind != HandoverStart::Kind::bridging) record.arm_recheck_if_target();
    record_start(record, outcome, std::move(staged));
    if (outcome.error) return promotion_fault(*outcome.error);
    return std::nullopt;
  }
  if (!outcome.error) {
    // An Agent already running the staged commit means the upgrade is done.
    if (supervisor.current_commit() != staged.release.commit)
      handover.prepare(std::move(staged));
    else
      handover.settle_start();
    return std::nullopt;
  }
  const std::string error = *outcome.error;
  auto given_back = record.retry_promotion(std::move(staged), record.now());
  if (!given_back) return promotion_fault(error);
  const bool checked = handover.new_generation_checked();
  handover.settle_start();
  if (!checked)
    if (auto verified = verify_standby_for_fallback(supervisor, given_back->slot, start); !verified)
      return promotion_fault(error);
  if (auto replaced = force_replace_stuck_old(record, supervisor, *given_back, error, start); !replaced)
    return promotion_fault(replaced.error());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> restore_unpromoted_coexistence(Supervisor& supervisor, Slot old_slot, Slot new_slot) {
  std::vector<std::string> errors;
  const auto collect = [&](const auto& outcome) {
    if (!outcome) errors.push_back(outcome.error());
  };
  collect(supervisor.set_current(old_slot));
  collect(supervisor.call_slot(old_slot, "sync.proxy.restore", params()));
  collect(supervisor.call_slot(old_slot, "routing.cancel", params()));
  collect(supervisor.call_slot(old_slot, "role.set", params({{"role", "current"}})));
  collect(supervisor.stop_slot(new_slot));
  collect(supervisor.call_slot(old_slot, "provider.upgrades.pause", params({{"paused", false}})));
  if (errors.empty()) return std::nullopt;
  return kestrune::join_failures(errors);
}

std::optional<std::string> start_handover_from_prepared(AgentUpgrades& record, Supervisor& supervisor,
                                                        const StartArguments& start) {
  Handover& handover = record.handover();
  if (handover.stage() != Stage::preparing) return std::nullopt;
  if (handover.promotion_retry_at() && record.now() < *handover.promotion_retry_at()) return std::nullopt;
  agent_update::PreparedAgent staged = handover.take_prepared();

  HandoverStart outcome;
  if (auto live = supervisor.live_slots(); !live) {
    outcome.error = live.error();
  } else if (live->empty()) {
    outcome.error = error_of(plain_start(supervisor, staged, start));
  } else if (live->size() == 1 && live->front() == supervisor.current_slot()) {
    outcome = start_beside_current(record, supervisor, staged, start);
  }
  return settle_attempt(record, supervisor, std::move(staged), std::move(outcome), start);
}

std::optional<std::string> continue_seamless_start(AgentUpgrades& record, Supervisor& supervisor,
                                                   const StartArguments& start) {
  Handover& handover = record.handover();
  if (handover.stage() != Stage::starting) return std::nullopt;
  const Coexistence& waiting = handover.coexistence();
  if (waiting.bridge) {
    const auto bridge = waiting.bridge->state();
    if (bridge == relay::Bridge::State::connecting) return std::nullopt;
    // Up with its roles set: nothing moves until it has stayed up.
    if (bridge == relay::Bridge::State::up && waiting.relay.state == RelayLink::State::up &&
        !waiting.relay.stayed_up(record.now()))
      return std::nullopt;
  }
  auto [staged, coexistence] = handover.take_start();
  HandoverStart outcome = complete_coexistence_start(supervisor, std::move(coexistence), record.now());
  return settle_attempt(record, supervisor, std::move(staged), std::move(outcome), start);
}

}  // namespace upgrade
