#include "upgrade/handover.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <variant>

#include "base/json.hpp"
#include "base/poll.hpp"
#include "base/text.hpp"
#include "foundation/service_log.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/coexist.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;
using supervisor::Supervisor;

// ---- texts ----
constexpr std::string_view text_invalid_target = "invalid old routing target";
constexpr std::string_view text_target_itself = "old routing target points to itself";
constexpr std::string_view text_missing_old_identity = "missing old process identity";
constexpr std::string_view text_not_converged =
    "two Agent generations have not converged; keeping existing processes for inspection";
constexpr std::string_view text_missing_standby = "missing standby slot";
constexpr std::string_view text_old_not_exited = "old Agent has not been confirmed exited";
constexpr std::string_view text_declaration = "failed to verify current Agent coexistence declaration";
constexpr std::string_view text_missing_current_identity = "missing current Agent process identity";
constexpr std::string_view text_missing_unbound_identity = "missing process identity for unbound Agent";
constexpr std::string_view text_slot_conflict = "automatic force-switch target slot conflicts with current old slot: ";
constexpr std::string_view text_old_still_alive = "unupgradeable old Agent process is still alive after force stop";
constexpr std::string_view text_invalid_occupancy = "invalid old occupancy list";
constexpr std::string_view text_invalid_session = "invalid old session ID";
constexpr std::string_view text_missing_new_identity = "missing process identity for crashed new Agent";
constexpr std::string_view text_new_not_exited =
    "new Agent process has not been confirmed exited; refusing to reclaim its resources";
constexpr std::string_view text_stuck_detaching = "stuck detaching old Agent process is still alive after force stop";
constexpr std::string_view text_detach_ended = "old Agent detach ended unexpectedly";
constexpr std::string_view text_not_closing = "old Agent did not confirm closing";
constexpr std::string_view text_responder_mismatch = "detach status responder does not match original old Agent";
constexpr std::string_view text_not_committed = "old Agent detach was not committed";
constexpr std::string_view text_cancel_unconfirmed = "old Agent did not confirm detach cancellation";
constexpr std::string_view log_category = "agent_upgrade";

// ---- numbers ----
// An unbound Agent asked to stop is watched this long, this often, before
// its failed stop call counts.
constexpr std::chrono::milliseconds unbound_exit_watch{1'000};
constexpr std::chrono::milliseconds unbound_exit_step{10};
// A finish recovery that failed is tried again after this long.
constexpr std::chrono::seconds finish_recovery_retry{2};

// ---- small helpers ----

std::optional<std::string> error_of(const kestrune::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

Value params(std::initializer_list<std::pair<const std::string, Value>> members = {}) {
  Value object = Value::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

std::string slot_string(Slot slot) { return std::string(layout::slot_text(slot)); }

bool contains(const std::vector<Slot>& slots, Slot slot) {
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

void warn(std::string_view message) { service_log::emit(service_log::Level::warn, log_category, message); }

// A fresh coexistence from `old_slot` to `new_slot`.
Coexistence new_coexistence(Slot old_slot, Slot new_slot, process_identity::ProcessIdentity old_identity) {
  Coexistence coexistence;
  coexistence.old_slot = old_slot;
  coexistence.new_slot = new_slot;
  coexistence.old_identity = std::move(old_identity);
  coexistence.coexisting_since = utc_timestamp();
  return coexistence;
}

// The recorded identity of the slot's Agent, or `absent_text`.
kestrune::Result<process_identity::ProcessIdentity> required_identity(const Supervisor& supervisor, Slot slot,
                                                                      std::string_view absent_text) {
  auto identity = supervisor.identity_for_slot(slot);
  if (!identity) return kestrune::fail(identity.error());
  if (!identity->has_value()) return kestrune::fail(std::string(absent_text));
  return std::move(**identity);
}

// ---- probing the live Agents ----

// True when the recorded single Agent is the one still connected and
// nothing changed since it was seen.
bool stable_single_agent_unchanged(const AgentUpgrades& record, const Supervisor& supervisor,
                                   const std::vector<Slot>& live) {
  if (!record.stable_single_agent || live.size() != 1) return false;
  if (supervisor.status_revision()->revision() != record.stable_single_agent->status_revision) return false;
  if (!supervisor.slot_connected(live.front())) return false;
  const auto* connected = supervisor.connected_slot_identity(live.front());
  return connected != nullptr && connected->same_process(record.stable_single_agent->identity);
}

// The old generation `slot` has its routing frozen towards `reply`'s target:
// the coexistence a previous daemon left behind is recorded again.
std::optional<std::string> rebuild_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                               const std::vector<Slot>& live, Slot slot, const Value& reply) {
  const auto target_text = kestrune::json::get_string(reply, "target");
  const auto target = layout::parse_slot(target_text.value_or(""));
  if (!target) return std::string(text_invalid_target);
  if (*target == slot) return std::string(text_target_itself);
  auto identity = required_identity(supervisor, slot, text_missing_old_identity);
  if (!identity) return identity.error();
  {
    const auto transition = supervisor.begin_transition();
    if (auto paused = supervisor.call_slot(slot, "routing.forward.pause", params({{"paused", true}})); !paused)
      return paused.error();
    if (contains(live, *target))
      if (auto current = supervisor.set_current(*target); !current) return current.error();
  }
  record.coexistence = new_coexistence(slot, *target, std::move(*identity));
  return std::nullopt;
}

// Two live generations and no coexistence: keep the one the roles say
// serves and stop the other.
std::optional<std::string> settle_two(Supervisor& supervisor, const std::vector<Slot>& live,
                                      const std::map<Slot, std::string>& roles) {
  std::vector<Slot> waiting, current;
  bool some_standby = false;
  for (const auto& [slot, role] : roles) {
    if (role == "waiting_for_old_sessions") waiting.push_back(slot);
    if (role == "current") current.push_back(slot);
    if (role == "standby") some_standby = true;
  }
  std::optional<Slot> kept;
  if (waiting.size() == 1) kept = waiting.front();
  else if (current.size() == 1 && some_standby) kept = current.front();
  if (!kept) return std::string(text_not_converged);
  const auto other = std::find_if(live.begin(), live.end(), [&](Slot slot) { return slot != *kept; });
  if (other == live.end()) return std::string(text_missing_standby);
  const auto transition = supervisor.begin_transition();
  if (auto r = supervisor.call_slot(*other, "role.set", params({{"role", "standby"}})); !r) return r.error();
  if (auto r = supervisor.call_slot(*kept, "sync.proxy.restore", params()); !r) return r.error();
  if (auto r = supervisor.call_slot(*kept, "routing.cancel", params()); !r) return r.error();
  if (auto r = supervisor.call_slot(*kept, "role.set", params({{"role", "current"}})); !r) return r.error();
  if (auto r = supervisor.stop_slot(*other); !r) return r.error();
  if (auto r = supervisor.set_current(*kept); !r) return r.error();
  if (auto r = supervisor.call_slot(*kept, "provider.upgrades.pause", params({{"paused", false}})); !r)
    return r.error();
  return std::nullopt;
}

// ---- starting a hand-over ----

// What one start attempt came to: nothing (try again later), a coexistence
// to record, or an error.
struct HandoverStart {
  std::optional<Coexistence> coexistence;
  std::optional<std::string> error;
};

HandoverStart start_error(std::string text) { return HandoverStart{std::nullopt, std::move(text)}; }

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

// The steps of `begin` that bring the new generation up beside the old one,
// frozen towards it; the sessions the old one holds, or the first error.
kestrune::Result<std::vector<std::string>> begin_steps(AgentUpgrades& record, Supervisor& supervisor, Slot old_slot,
                                                       Slot new_slot, const StartArguments& start,
                                                       std::unique_ptr<relay::Bridge>& bridge) {
  if (auto r = supervisor.start_standby(new_slot, start.host_version, start.cloud); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(new_slot, "provider.upgrades.pause", params({{"paused", true}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.check_slot(new_slot); !r) return kestrune::fail(r.error());
  record.new_generation_checked = true;
  auto connected = relay::Bridge::connect(supervisor.paths().data_root, layout::slot_text(old_slot),
                                          layout::slot_text(new_slot));
  if (!connected) return kestrune::fail(connected.error());
  bridge = std::move(*connected);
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

// The current Agent declares it can coexist with the staged one: both run
// side by side, joined by the relay bridge, new sessions going to the new
// one. A failed "routing.apply" or "coexist.commit" leaves the coexistence
// recorded for the next ticks to drive.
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
  auto sessions = begin_steps(record, supervisor, old_slot, new_slot, start, bridge);
  if (!sessions) {
    bridge.reset();
    const auto restore = restore_unpromoted_coexistence(supervisor, old_slot, new_slot);
    return start_error(restore ? kestrune::join_failures({sessions.error(), *restore}) : sessions.error());
  }
  Coexistence coexistence = new_coexistence(old_slot, new_slot, std::move(*identity));
  coexistence.bridge = std::move(bridge);
  coexistence.serving_visible = std::make_unique<supervisor::CoexistStatus>(std::move(*visible));
  coexistence.old_sessions_active = !sessions->empty();
  auto applied = supervisor.call_slot(old_slot, "routing.apply", params());
  auto committed = applied ? supervisor.call_slot(new_slot, "coexist.commit", params()) : applied;
  if (!committed) {
    record.coexistence = std::move(coexistence);
    return start_error(committed.error());
  }
  coexistence.committed = true;
  if (auto paused = sync_new_slot_coexistence_pause(coexistence, supervisor, *sessions))
    warn("failed to sync scoped coexistence pause to slot " + slot_string(new_slot) +
         " after commit (keeping global pause): " + *paused);
  return HandoverStart{std::move(coexistence), std::nullopt};
}

// The current Agent cannot run beside the staged one: once it is idle it
// detaches alone and the staged one starts after it has gone.
HandoverStart begin_exclusive(AgentUpgrades& record, Supervisor& supervisor,
                              const agent_update::PreparedAgent& staged) {
  const Slot old_slot = supervisor.current_slot();
  auto idle = supervisor.call_slot(old_slot, "upgrade.idle", params());
  if (!idle) return start_error(idle.error());
  if (kestrune::json::get_bool(*idle, "idle") != true) return {};
  auto identity = required_identity(supervisor, old_slot, text_missing_current_identity);
  if (!identity) return start_error(identity.error());
  record.prepared_agent = staged;
  return HandoverStart{new_coexistence(old_slot, staged.slot, std::move(*identity)), std::nullopt};
}

// The current Agent was never bound: it is simply stopped, and the staged
// one starts once it has gone.
HandoverStart begin_unbound(AgentUpgrades& record, Supervisor& supervisor,
                            const agent_update::PreparedAgent& staged) {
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
  record.prepared_agent = staged;
  Coexistence coexistence = new_coexistence(old_slot, staged.slot, std::move(*identity));
  coexistence.finishing = true;
  coexistence.detach_finished_at = record.now();
  return HandoverStart{std::move(coexistence), std::nullopt};
}

// One live Agent, the current one: the way its declaration and state allow.
HandoverStart start_beside_current(AgentUpgrades& record, Supervisor& supervisor,
                                   const agent_update::PreparedAgent& staged, const StartArguments& start) {
  const Slot current = supervisor.current_slot();
  auto routing = supervisor.call_slot(current, "routing.state", params());
  if (!routing) return start_error(routing.error());
  if (kestrune::json::get_bool(*routing, "pristine_unbound") == true) {
    const auto transition = supervisor.begin_transition();
    return begin_unbound(record, supervisor, staged);
  }
  auto declared = agent_update::inspect(supervisor.paths_for_slot(current).agent_executable);
  if (!declared) return start_error(kestrune::failure(text_declaration, declared.error()));
  if (declared->version.commit == staged.coexist.version.commit) return {};
  if (agent_update::can_coexist(*declared, staged.coexist)) return begin_coexistence(record, supervisor, staged, start);
  const auto transition = supervisor.begin_transition();
  return begin_exclusive(record, supervisor, staged);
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
  warn("seamless upgrade retries exhausted and new version passed self-check; force-stopping stuck old slot " +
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
  if (record.target) record.recheck_armed = true;
  return {};
}

// ---- finishing ----

// The new generation's last steps of a take-over: channel, self-check,
// relay retired, the old generation's leftovers recovered, sole current.
kestrune::Status take_over(Supervisor& supervisor, Slot new_slot, const std::string& old_generation,
                           const StartArguments& start) {
  if (!supervisor.slot_connected(new_slot))
    if (auto r = supervisor.reconnect_slot(new_slot, start.host_version); !r) return r;
  if (auto r = supervisor.check_slot(new_slot); !r) return r;
  if (auto r = supervisor.call_slot(new_slot, "relay.retire", params()); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(new_slot, "recover.previous", params({{"generation", old_generation}})); !r)
    return kestrune::fail(r.error());
  return supervisor.finalize_sole_current(new_slot);
}

bool cached_role_is_standby(const Supervisor& supervisor, Slot slot) {
  const auto* generation = supervisor.generation(slot);
  return generation != nullptr && generation->record &&
         kestrune::json::get_string(*generation->record, "role") == "standby";
}

// The old generation has gone (or was stopped): the new one becomes the
// only current Agent and the coexistence is dropped. A failure leaves the
// coexistence in place for the next tick.
std::optional<std::string> finish_old(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  Coexistence& coexistence = *record.coexistence;
  const Slot new_slot = coexistence.new_slot;
  const auto transition = supervisor.begin_transition();
  auto old_generation = coexistence.old_identity.generation();
  if (!old_generation) return old_generation.error();
  bool through_standby = false;
  if (!record.prepared_agent) {
    auto live = supervisor.live_slots();
    if (!live) return live.error();
    if (!contains(*live, new_slot)) {
      if (auto r = supervisor.start_replacement_standby(new_slot, start.host_version, start.cloud); !r) return r.error();
      through_standby = true;
    }
  } else if (auto r = supervisor.start_slot(record.prepared_agent->slot, start.host_version, start.cloud); !r) {
    return r.error();
  }
  if (through_standby || cached_role_is_standby(supervisor, new_slot)) {
    auto done = supervisor.with_standby_cleanup(new_slot, [&](Supervisor& s, Slot slot) {
      return take_over(s, slot, *old_generation, start);
    });
    if (!done) return done.error();
  } else if (auto done = take_over(supervisor, new_slot, *old_generation, start); !done) {
    return done.error();
  }
  if (auto r = supervisor.forget_dead_slot(coexistence.old_slot); !r) return r.error();
  record.prepared_agent.reset();
  record.coexistence.reset();
  return std::nullopt;
}

// ---- the detach hand-off ----

struct NotFinished {};
struct Finished {};
using HandoffResult = std::variant<NotFinished, Finished, std::string>;

// The limits are reached: the old generation is stopped by force and the
// new one promoted.
HandoffResult force_old_out(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start,
                            bool timed_out) {
  Coexistence& c = *record.coexistence;
  warn("old slot " + slot_string(c.old_slot) + " detach handoff exceeded limit (timeout=" +
       (timed_out ? "true" : "false") + ", retries=" + std::to_string(c.handoff.retries) +
       "); force-stopping old slot and handing over to new slot " + slot_string(c.new_slot));
  if (auto stopped = force_stop_slot_allow_exited(supervisor, c.old_slot, c.old_identity); !stopped)
    return stopped.error();
  auto look = c.old_identity.live_elapsed();
  if (!look) return look.error();
  if (look->has_value()) return std::string(text_stuck_detaching);
  if (auto failed = finish_old(record, supervisor, start)) return *failed;
  return Finished{};
}

// A failure of the hand-off before its finish step: the detach is cancelled
// (and the new generation's cloud connection too after a cloud failure) and
// the next try waits for the back-off.
std::string handoff_failed(AgentUpgrades& record, Supervisor& supervisor, const std::string& error, bool cloud) {
  Coexistence& c = *record.coexistence;
  std::string code, message;
  if (cloud) {
    code = "cloud_handoff";
    message = "new Agent connection or handoff failed";
  } else if (!c.handoff.active) {
    code = "detach_begin";
    message = "old Agent failed to begin detach";
  } else {
    code = "detach_handoff";
    message = "old Agent detach handoff failed";
  }
  std::vector<std::string> texts{code + ": " + error};
  bool may_have_registered = false;
  if (cloud) {
    auto cancelled = supervisor.call_slot(c.new_slot, "cloud.connect.cancel", params());
    if (!cancelled) {
      texts.push_back(cancelled.error());
      may_have_registered = true;
    } else {
      may_have_registered = kestrune::json::get_bool(*cancelled, "may_have_registered").value_or(true);
    }
  }
  if (auto r = supervisor.call_slot(c.old_slot, "detach.cancel", params({{"may_have_registered", may_have_registered}}));
      !r)
    texts.push_back(r.error());
  c.handoff.failed(record.now(), std::move(message));
  return kestrune::join_failures(texts);
}

// The old generation detaches: it confirms it is closing after handing its
// cloud connection to the new generation, or, with `idle_check`, once it is
// idle without a cloud hand-off.
HandoffResult poll_handoff(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start,
                           bool idle_check) {
  Coexistence& c = *record.coexistence;
  Handoff& h = c.handoff;
  const auto now = record.now();
  const bool timed_out = h.started_at && now - *h.started_at >= detach_time_limit;
  if (h.retries >= detach_retry_limit || timed_out) return force_old_out(record, supervisor, start, timed_out);
  if (h.retry_at && now < *h.retry_at) return NotFinished{};

  bool cloud_failure = false;
  const auto failed = [&](const std::string& error) -> HandoffResult {
    if (h.finish_step != FinishStep::none) return "detach_handoff: " + error;
    return handoff_failed(record, supervisor, error, cloud_failure);
  };
  if (!h.active) {
    if (auto begun = supervisor.call_slot(c.old_slot, "detach.begin", params()); !begun) return failed(begun.error());
    h.active = true;
    if (!h.started_at) h.started_at = now;
  }
  auto state = supervisor.call_slot(c.old_slot, "detach.state", params());
  if (!state) return failed(state.error());
  if (kestrune::json::get_bool(*state, "active") != true) return failed(std::string(text_detach_ended));
  if (kestrune::json::get_bool(*state, "acknowledged") != true) return NotFinished{};

  const auto transition = supervisor.begin_transition();
  FinishStep step = FinishStep::without_cloud_handoff;
  if (idle_check) {
    auto idle = supervisor.call_slot(c.old_slot, "upgrade.idle", params());
    if (!idle) return failed(idle.error());
    if (kestrune::json::get_bool(*idle, "idle") != true) {
      if (supervisor.call_slot(c.old_slot, "detach.cancel", params())) h.active = false;
      return NotFinished{};
    }
  } else {
    auto connecting = supervisor.call_slot(c.old_slot, "detach.connecting", params());
    if (!connecting) return failed(connecting.error());
    if (kestrune::json::get_bool(*connecting, "connecting") != true) return NotFinished{};
    auto previous = c.old_identity.to_json_value();
    if (!previous) return failed(previous.error());
    const auto pages = connecting->find("pages");
    Value handoff = params({{"previous", *previous}, {"pages", pages != connecting->end() ? *pages : Value(nullptr)}});
    if (auto connected = supervisor.call_slot(c.new_slot, "cloud.connect", handoff); !connected) {
      cloud_failure = true;
      return failed(connected.error());
    }
    step = FinishStep::after_cloud_handoff;
  }
  h.finish_step = step;
  auto finished = supervisor.call_slot(c.old_slot, "detach.finish", params());
  if (!finished) return failed(finished.error());
  if (kestrune::json::get_bool(*finished, "closing") != true) return failed(std::string(text_not_closing));
  c.finish_detach(record.now());
  return NotFinished{};
}

std::optional<std::string> handoff_outcome(HandoffResult result) {
  if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
  return std::nullopt;
}

// A "detach.finish" was sent but not confirmed: ask the old generation
// where it stands and either finish or cancel the detach.
kestrune::Status recover_finish_steps(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  Coexistence& c = *record.coexistence;
  Handoff& h = c.handoff;
  const auto transition = supervisor.begin_transition();
  if (auto r = supervisor.reconnect_if_needed(c.old_slot, start.host_version); !r) return r;
  const auto* responder = supervisor.connected_slot_identity(c.old_slot);
  if (responder == nullptr || !responder->same_process(c.old_identity))
    return kestrune::fail(std::string(text_responder_mismatch));
  auto state = supervisor.call_slot(c.old_slot, "detach.state", params());
  if (!state) return kestrune::fail(state.error());
  const auto closing = kestrune::json::get_bool(*state, "closing");
  if (!closing) return {};
  if (*closing) {
    c.finish_detach(record.now());
    return {};
  }
  const bool after_cloud = h.finish_step == FinishStep::after_cloud_handoff;
  auto cancel = supervisor.call_slot(c.old_slot, "detach.cancel", params({{"may_have_registered", after_cloud}}));
  if (!cancel) return kestrune::fail(cancel.error());
  const auto cancelled = kestrune::json::get_bool(*cancel, "cancelled");
  if (!cancelled) return kestrune::fail(std::string(text_cancel_unconfirmed));
  if (!*cancelled) {
    c.finish_detach(record.now());
    return {};
  }
  if (after_cloud) {
    auto live = supervisor.live_slots();
    if (!live) return kestrune::fail(live.error());
    if (contains(*live, c.new_slot)) {
      if (auto r = supervisor.reconnect_if_needed(c.new_slot, start.host_version); !r) return r;
      if (auto r = supervisor.call_slot(c.new_slot, "cloud.connect.cancel", params()); !r)
        return kestrune::fail(r.error());
    }
  }
  h.finish_step = FinishStep::none;
  h.failed(record.now(), std::string(text_not_committed));
  return {};
}

std::optional<std::string> recover_finish(AgentUpgrades& record, Supervisor& supervisor,
                                          const StartArguments& start) {
  Handoff& h = record.coexistence->handoff;
  if (h.retry_at && record.now() < *h.retry_at) return std::nullopt;
  if (auto recovered = recover_finish_steps(record, supervisor, start); !recovered) {
    if (record.coexistence) record.coexistence->handoff.retry_at = record.now() + finish_recovery_retry;
    return recovered.error();
  }
  return std::nullopt;
}

// ---- the coexisting step ----

// The new generation died during the coexistence: the old one holds its
// forwarding, takes back what the dead one left, and a replacement starts in
// the same slot.
kestrune::Status recover_crashed_new(Coexistence& c, Supervisor& supervisor, const StartArguments& start) {
  const auto transition = supervisor.begin_transition();
  if (auto r = supervisor.call_slot(c.old_slot, "routing.forward.pause", params({{"paused", true}})); !r)
    return kestrune::fail(r.error());
  auto identity = required_identity(supervisor, c.new_slot, text_missing_new_identity);
  if (!identity) return kestrune::fail(identity.error());
  auto alive = identity->is_alive();
  if (!alive) return kestrune::fail(alive.error());
  if (*alive) return kestrune::fail(std::string(text_new_not_exited));
  auto generation = identity->generation();
  if (!generation) return kestrune::fail(generation.error());
  if (auto r = supervisor.call_slot(c.old_slot, "recover.previous", params({{"generation", *generation}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.start_replacement_standby(c.new_slot, start.host_version, start.cloud); !r) return r;
  if (auto r = supervisor.with_standby_cleanup(c.new_slot, &Supervisor::pause_check_and_claim); !r) return r;
  c.bridge.reset();
  c.provider_pause = ProviderPause{};
  return {};
}

// The bridge is gone or failed: a new one, with the routing roles set again.
kestrune::Status rebuild_bridge(Coexistence& c, Supervisor& supervisor) {
  const auto transition = supervisor.begin_transition();
  c.bridge.reset();
  c.committed = false;
  c.provider_pause = ProviderPause{};
  auto connected =
      relay::Bridge::connect(supervisor.paths().data_root, layout::slot_text(c.old_slot), layout::slot_text(c.new_slot));
  if (!connected) return kestrune::fail(connected.error());
  std::unique_ptr<relay::Bridge> bridge = std::move(*connected);
  if (auto r = supervisor.call_slot(c.old_slot, "role.set", params({{"role", "waiting_for_old_sessions"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.new_slot, "role.set", params({{"role", "current"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.old_slot, "sync.proxy.install", params()); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.old_slot, "viewers.restore", params()); !r) {
    if (bridge->failure()) return kestrune::fail(r.error());
    warn("non-fatal managed viewer restore warning during bridge setup: " + r.error());
  }
  if (auto r = supervisor.call_slot(c.old_slot, "routing.forward.pause", params({{"paused", false}})); !r)
    return kestrune::fail(r.error());
  c.bridge = std::move(bridge);
  return {};
}

// Asks the old generation about each of its sessions and releases the idle
// ones; the ids still busy.
kestrune::Result<std::pair<std::vector<std::string>, bool>> release_sessions(Coexistence& c, Supervisor& supervisor,
                                                                             const Value& sessions) {
  std::vector<std::string> busy;
  bool released = false;
  for (const Value& element : sessions) {
    if (!element.is_string()) return kestrune::fail(std::string(text_invalid_session));
    const std::string id = element.get<std::string>();
    auto probe = supervisor.call_slot(c.old_slot, "sessions.occupancy.probe", params({{"session_id", id}}));
    bool release = false;
    if (!probe) {
      // An old generation that does not know the probe goes straight to the
      // release, which answers for itself.
      if (probe.error().find("-32601") == std::string::npos) return kestrune::fail(probe.error());
      release = true;
    } else {
      release = kestrune::json::get_bool(*probe, "idle") == true;
    }
    if (release) {
      auto frozen = supervisor.call_slot(c.old_slot, "routing.release.freeze", params({{"session_id", id}}));
      if (!frozen) return kestrune::fail(frozen.error());
      release = kestrune::json::get_bool(*frozen, "idle") == true;
    }
    if (release) {
      if (auto r = supervisor.call_slot(c.old_slot, "routing.release.apply", params({{"session_id", id}})); !r)
        return kestrune::fail(r.error());
      released = true;
    } else {
      busy.push_back(id);
    }
  }
  return std::pair{std::move(busy), released};
}

std::optional<std::string> coexisting_step(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  Coexistence& c = *record.coexistence;
  if (auto r = supervisor.reconnect_if_needed(c.old_slot, start.host_version); !r) return r.error();
  if (!c.bridge && record.prepared_agent) return handoff_outcome(poll_handoff(record, supervisor, start, true));
  auto live = supervisor.live_slots();
  if (!live) return live.error();
  if (!contains(*live, c.new_slot))
    if (auto r = recover_crashed_new(c, supervisor, start); !r) return r.error();
  if (!supervisor.slot_connected(c.new_slot)) {
    c.committed = false;
    c.provider_pause = ProviderPause{};
  }
  if (auto r = supervisor.reconnect_if_needed(c.new_slot, start.host_version); !r) return r.error();
  if (!c.bridge || c.bridge->failure())
    if (auto r = rebuild_bridge(c, supervisor); !r) return r.error();

  const auto now = record.now();
  if (c.old_sessions_active && c.committed && !c.release_wait.changed && c.release_wait.next_poll_at &&
      now < *c.release_wait.next_poll_at)
    return std::nullopt;
  auto routing = supervisor.call_slot(c.old_slot, "routing.state", params());
  if (!routing) return routing.error();
  if (kestrune::json::get_bool(*routing, "frozen") == true)
    if (auto r = supervisor.call_slot(c.old_slot, "routing.apply", params()); !r) return r.error();
  if (supervisor.current_slot() != c.new_slot)
    if (auto r = supervisor.set_current(c.new_slot); !r) return r.error();
  const auto sessions = routing->find("sessions");
  if (sessions == routing->end() || !sessions->is_array()) return std::string(text_invalid_occupancy);
  c.old_sessions_active = !sessions->empty();
  if ((!c.handoff.retry_at || now >= *c.handoff.retry_at) && !c.committed)
    if (supervisor.call_slot(c.new_slot, "coexist.commit", params())) c.committed = true;

  auto outcome = release_sessions(c, supervisor, *sessions);
  if (!outcome) return outcome.error();
  const auto& [busy, released] = *outcome;
  if (sessions->empty()) {
    c.release_wait.reset();
    return handoff_outcome(poll_handoff(record, supervisor, start, false));
  }
  if (!busy.empty())
    if (auto paused = sync_new_slot_coexistence_pause(c, supervisor, busy)) return paused;
  if (released) {
    c.release_wait.reset();
  } else if (c.release_wait.record_busy(record.now(), busy)) {
    const auto backoff = release_wait_backoff(std::min<std::uint64_t>(c.release_wait.busy_polls, 6));
    service_log::emit(service_log::Level::info, log_category,
                      "old slot " + slot_string(c.old_slot) + " still holds " + std::to_string(busy.size()) +
                          " active session(s); waiting for release (backoff " + std::to_string(backoff.count()) +
                          "s)");
  }
  return std::nullopt;
}

// The provider prefixes of session ids and the capability each holds back.
struct ProviderCapability {
  std::string_view provider;
  std::string_view capability;
};
constexpr ProviderCapability provider_capabilities[] = {
    {"pi", "pi"},
    {"grok", "grok"},
    {"codex", "codex_app_server"},
    {"codex_cli", "codex_app_server"},
    {"codex_app_server", "codex_app_server"},
    {"claude", "claude_agent_sdk"},
    {"claude_agent_sdk", "claude_agent_sdk"},
    {"cursor", "cursor_acp"},
    {"cursor_acp", "cursor_acp"},
    {"opencode", "opencode_acp"},
    {"opencode_acp", "opencode_acp"},
    {"opencode_cli", "opencode_acp"},
    {"opencode_server", "opencode_acp"},
    {"antigravity", "antigravity"},
};

}  // namespace

std::optional<std::string> session_capability(std::string_view session_id) {
  const auto colon = session_id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (kestrune::text::trim(session_id.substr(colon + 1)).empty()) return std::nullopt;
  const std::string_view provider = session_id.substr(0, colon);
  for (const auto& entry : provider_capabilities)
    if (entry.provider == provider) return std::string(entry.capability);
  return std::nullopt;
}

std::optional<std::string> sync_new_slot_coexistence_pause(Coexistence& coexistence, Supervisor& supervisor,
                                                           const std::vector<std::string>& busy) {
  if (!coexistence.committed || busy.empty()) return std::nullopt;
  ProviderPause wanted{ProviderPause::Kind::scoped, {}};
  std::set<std::string> names;
  for (const std::string& id : busy) {
    auto capability = session_capability(id);
    if (!capability) {
      wanted = ProviderPause{ProviderPause::Kind::global, {}};
      break;
    }
    names.insert(*capability);
  }
  if (wanted.kind == ProviderPause::Kind::scoped) wanted.capabilities.assign(names.begin(), names.end());
  if (wanted == coexistence.provider_pause) return std::nullopt;
  if (coexistence.provider_pause.kind == ProviderPause::Kind::never_sent && wanted.kind == ProviderPause::Kind::global) {
    coexistence.provider_pause = wanted;
    return std::nullopt;
  }
  Value pause = params({{"paused", true}});
  if (wanted.kind == ProviderPause::Kind::scoped) pause["capabilities"] = wanted.capabilities;
  if (auto sent = supervisor.call_slot(coexistence.new_slot, "provider.upgrades.pause", pause); !sent)
    return sent.error();
  coexistence.provider_pause = std::move(wanted);
  return std::nullopt;
}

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

std::optional<std::string> probe_generations(AgentUpgrades& record, Supervisor& supervisor,
                                             const std::vector<Slot>& live, const StartArguments& start) {
  if (stable_single_agent_unchanged(record, supervisor, live)) return std::nullopt;
  record.stable_single_agent.reset();
  std::map<Slot, std::string> roles;
  for (Slot slot : live) {
    if (!supervisor.slot_connected(slot))
      if (auto r = supervisor.reconnect_slot(slot, start.host_version); !r) return r.error();
    auto reply = supervisor.call_slot(slot, "routing.state", params());
    if (!reply) return reply.error();
    if (kestrune::json::get_bool(*reply, "restoring") == true) return std::nullopt;
    roles[slot] = kestrune::json::get_string(*reply, "role").value_or("");
    if (kestrune::json::get_bool(*reply, "enabled") == true || kestrune::json::get_bool(*reply, "frozen") == true)
      return rebuild_coexistence(record, supervisor, live, slot, *reply);
  }
  if (live.size() == 2) return settle_two(supervisor, live, roles);
  if (live.size() == 1)
    if (const auto* identity = supervisor.connected_slot_identity(live.front()))
      record.stable_single_agent = StableSingleAgent{*identity, supervisor.status_revision()->revision()};
  return std::nullopt;
}

std::optional<std::string> start_handover_from_prepared(AgentUpgrades& record, Supervisor& supervisor,
                                                        const StartArguments& start) {
  if (record.promotion_retry_at && record.now() < *record.promotion_retry_at) return std::nullopt;
  if (!record.prepared_agent) return std::nullopt;
  agent_update::PreparedAgent staged = std::move(*record.prepared_agent);
  record.prepared_agent.reset();

  HandoverStart outcome;
  if (auto live = supervisor.live_slots(); !live) {
    outcome.error = live.error();
  } else if (live->empty()) {
    outcome.error = error_of(plain_start(supervisor, staged, start));
  } else if (live->size() == 1 && live->front() == supervisor.current_slot()) {
    outcome = start_beside_current(record, supervisor, staged, start);
  }

  if (!outcome.error) {
    record.promotion_retry_at.reset();
    record.new_generation_checked = false;
    if (outcome.coexistence) {
      if (record.target) record.recheck_armed = true;
      record.coexistence = std::move(outcome.coexistence);
      return std::nullopt;
    }
    // An Agent already running the staged commit means the upgrade is done.
    if (!record.prepared_agent && supervisor.current_commit() != staged.release.commit)
      record.prepared_agent = std::move(staged);
    return std::nullopt;
  }
  const std::string error = *outcome.error;
  if (record.coexistence) {
    record.promotion_retry_at.reset();
    record.new_generation_checked = false;
    return promotion_fault(error);
  }
  auto given_back = record.retry_promotion(std::move(staged), record.now());
  if (!given_back) return promotion_fault(error);
  if (record.new_generation_checked) {
    record.new_generation_checked = false;
  } else if (auto verified = verify_standby_for_fallback(supervisor, given_back->slot, start); !verified) {
    return promotion_fault(error);
  }
  if (auto replaced = force_replace_stuck_old(record, supervisor, *given_back, error, start); !replaced)
    return promotion_fault(replaced.error());
  return std::nullopt;
}

std::optional<std::string> drive_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                             const StartArguments& start) {
  Coexistence& c = *record.coexistence;
  auto look = c.old_identity.live_elapsed();
  if (!look) return promotion_fault(look.error());
  std::optional<std::string> error;
  if (!look->has_value()) {
    error = finish_old(record, supervisor, start);
  } else if (c.finishing) {
    if (!c.detach_finished_at || record.now() - *c.detach_finished_at < exit_wait) return std::nullopt;
    warn("old slot " + slot_string(c.old_slot) + " exit wait timed out; force-stopping old slot to converge on new slot " +
         slot_string(c.new_slot));
    if (auto stopped = force_stop_slot_allow_exited(supervisor, c.old_slot, c.old_identity); !stopped)
      return promotion_fault(stopped.error());
    auto alive = c.old_identity.is_alive();
    if (!alive) return promotion_fault(alive.error());
    if (*alive) return std::nullopt;
    error = finish_old(record, supervisor, start);
  } else if (c.handoff.finish_step != FinishStep::none) {
    error = recover_finish(record, supervisor, start);
  } else {
    error = coexisting_step(record, supervisor, start);
  }
  if (error) return promotion_fault(*error);
  return std::nullopt;
}

std::optional<std::string> run_handover_steps(AgentUpgrades& record, Supervisor& supervisor,
                                              const std::vector<Slot>& live, const StartArguments& start) {
  if (!record.coexistence) {
    if (auto error = probe_generations(record, supervisor, live, start))
      if (!(live.size() == 1 && record.prepared_agent)) return error;
    if (!record.coexistence) return start_handover_from_prepared(record, supervisor, start);
  }
  return drive_coexistence(record, supervisor, start);
}

}  // namespace upgrade
