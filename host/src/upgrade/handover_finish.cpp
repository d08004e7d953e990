// The old generation's detach hand-off and the end of a hand-over: the
// cloud connection handed to the new generation, a "detach.finish" whose
// outcome is uncertain settled, the exit wait, the old generation stopped
// by force at the limits, and the new generation made the only current one.
#include <string>
#include <vector>

#include "base/json.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/handover.hpp"
#include "upgrade/handover_steps.hpp"

namespace upgrade::steps {
namespace {

using kestrune::json::Value;
using layout::Slot;
using supervisor::Supervisor;

constexpr std::string_view text_stuck_detaching = "stuck detaching old Agent process is still alive after force stop";
constexpr std::string_view text_detach_ended = "old Agent detach ended unexpectedly";
constexpr std::string_view text_not_closing = "old Agent did not confirm closing";
constexpr std::string_view text_responder_mismatch = "detach status responder does not match original old Agent";
constexpr std::string_view text_not_committed = "old Agent detach was not committed";
constexpr std::string_view text_cancel_unconfirmed = "old Agent did not confirm detach cancellation";

// A finish recovery that failed is tried again after this long.
constexpr std::chrono::seconds finish_recovery_retry{2};

// The new generation's last steps of a take-over: channel, self-check,
// relay retired, the old generation's leftovers recovered, sole current.
kestrune::Status take_over(Supervisor& supervisor, Slot new_slot, const std::string& old_generation,
                           const StartArguments& start) {
  // A connected slot keeps its connection; only one without is reconnected, before the first call
  // goes to it.
  if (!supervisor.slot_connected(new_slot))
    if (auto r = supervisor.reconnect_slot(new_slot, start.host_version); !r) return r;
  if (auto r = supervisor.check_slot(new_slot); !r) return r;
  if (auto r = supervisor.call_slot(new_slot, "relay.retire", params()); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(new_slot, "recover.previous", params({{"generation", old_generation}})); !r)
    return kestrune::fail(r.error());
  // Runs last because every failed step above returns first, so the new generation is not
  // finalized before "recover.previous" has succeeded.
  return supervisor.finalize_sole_current(new_slot);
}

// Reads the role from the record the supervisor already holds, without calling the Agent. A
// missing generation or record counts as not standby.
bool cached_role_is_standby(const Supervisor& supervisor, Slot slot) {
  const auto* generation = supervisor.generation(slot);
  return generation != nullptr && generation->record &&
         kestrune::json::get_string(*generation->record, "role") == "standby";
}

}  // namespace

// Returns an error text, or nullopt once the new generation is the sole current one. Only the
// closing finished() call changes the stage, so after an error the coexistence is still recorded
// and a later call starts from it again.
std::optional<std::string> finish_old(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  Handover& handover = record.handover();
  const Coexistence& coexistence = handover.coexistence();
  const agent_update::PreparedAgent* successor = handover.prepared();
  const Slot new_slot = coexistence.new_slot;
  const auto transition = supervisor.begin_transition();
  auto old_generation = coexistence.old_identity.generation();
  if (!old_generation) return old_generation.error();
  bool through_standby = false;
  // Without a successor the new generation may already run, and it is started, as a standby, only
  // if its slot is not live. A successor is a staged release that waited for the old generation to
  // go, so it is started now.
  if (successor == nullptr) {
    auto live = supervisor.live_slots();
    if (!live) return live.error();
    if (!contains(*live, new_slot)) {
      if (auto r = supervisor.start_replacement_standby(new_slot, start.host_version, start.cloud); !r) return r.error();
      through_standby = true;
    }
  } else if (auto r = supervisor.start_slot(successor->slot, start.host_version, start.cloud); !r) {
    return r.error();
  }
  // Covers a standby started just above and one recorded as such earlier. Both are taken over
  // inside the supervisor's standby cleanup; any other generation is taken over directly.
  if (through_standby || cached_role_is_standby(supervisor, new_slot)) {
    auto done = supervisor.with_standby_cleanup(new_slot, [&](Supervisor& s, Slot slot) {
      return take_over(s, slot, *old_generation, start);
    });
    if (!done) return done.error();
  } else if (auto done = take_over(supervisor, new_slot, *old_generation, start); !done) {
    return done.error();
  }
  // Must stay before finished(), which destroys the object that `coexistence` refers to.
  if (auto r = supervisor.forget_dead_slot(coexistence.old_slot); !r) return r.error();
  handover.finished();
  return std::nullopt;
}

namespace {

// The limits are reached: the old generation is stopped by force and the
// new one promoted.
HandoffResult force_old_out(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start,
                            bool timed_out) {
  const Coexistence& c = record.handover().coexistence();
  handover_warn("old slot " + slot_string(c.old_slot) + " detach handoff exceeded limit (timeout=" +
                (timed_out ? "true" : "false") + ", retries=" + std::to_string(c.handoff.retries) +
                "); force-stopping old slot and handing over to new slot " + slot_string(c.new_slot));
  if (auto stopped = force_stop_slot_allow_exited(supervisor, c.old_slot, c.old_identity); !stopped)
    return stopped.error();
  // The stop's own success is not enough: a value here means the old process still lives, and the
  // new generation is not promoted. Start time and retries are unchanged, so the next poll_handoff
  // meets the limit again and comes back here.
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
  Coexistence& c = record.handover().coexistence();
  // `message` is the short text stored as the hand-off's last error. `code` and the raw error go
  // into the returned text, followed by any errors of the cancel calls.
  std::string code, message;
  if (cloud) {
    code = "cloud_handoff";
    message = "new Agent connection or handoff failed";
  } else if (record.stage() != Stage::detaching) {
    // detach_begun() sets the detaching stage only after "detach.begin" succeeded, so another
    // stage here means that this call failed.
    code = "detach_begin";
    message = "old Agent failed to begin detach";
  } else {
    code = "detach_handoff";
    message = "old Agent detach handoff failed";
  }
  std::vector<std::string> texts{code + ": " + error};
  bool may_have_registered = false;
  if (cloud) {
    // The new generation is cancelled first because its reply supplies the flag the old one is
    // given below. If the call fails or the reply lacks the field, the flag is true: doubt counts
    // as registered.
    auto cancelled = supervisor.call_slot(c.new_slot, "cloud.connect.cancel", params());
    if (!cancelled) {
      texts.push_back(cancelled.error());
      may_have_registered = true;
    } else {
      may_have_registered = kestrune::json::get_bool(*cancelled, "may_have_registered").value_or(true);
    }
  }
  // A failed cancel only adds its text. detach_failed() still runs, so the retry count and
  // back-off advance whatever the old generation answers.
  if (auto r = supervisor.call_slot(c.old_slot, "detach.cancel", params({{"may_have_registered", may_have_registered}}));
      !r)
    texts.push_back(r.error());
  record.handover().detach_failed(record.now(), std::move(message));
  return kestrune::join_failures(texts);
}

}  // namespace

// One poll of the hand-off, going as far as the Agents' answers allow. Even a confirmed
// "detach.finish" returns NotFinished, since the old process has yet to exit; Finished comes only
// through force_old_out.
HandoffResult poll_handoff(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start,
                           bool idle_check) {
  Handover& handover = record.handover();
  Coexistence& c = handover.coexistence();
  Handoff& h = c.handoff;
  const auto now = record.now();
  // started_at is set by the first successful begin and survives failed tries, so the limit spans
  // all of them together. It is tested before retry_at, so a back-off cannot delay the forced
  // stop.
  const bool timed_out = h.started_at && now - *h.started_at >= detach_time_limit;
  if (h.retries >= detach_retry_limit || timed_out) return force_old_out(record, supervisor, start, timed_out);
  if (h.retry_at && now < *h.retry_at) return NotFinished{};

  bool cloud_failure = false;
  // Once a finish step is recorded the old generation may already have committed. Nothing is
  // cancelled or counted then; stage and step stay as they are for recover_finish to settle.
  const auto failed = [&](const std::string& error) -> HandoffResult {
    if (h.finish_step != FinishStep::none) return "detach_handoff: " + error;
    return handoff_failed(record, supervisor, error, cloud_failure);
  };
  if (handover.stage() != Stage::detaching) {
    if (auto begun = supervisor.call_slot(c.old_slot, "detach.begin", params()); !begun) return failed(begun.error());
    handover.detach_begun(now);
  }
  auto state = supervisor.call_slot(c.old_slot, "detach.state", params());
  if (!state) return failed(state.error());
  // get_bool gives an optional, so a missing field also differs from true and is handled like
  // false, here and in the comparisons below.
  if (kestrune::json::get_bool(*state, "active") != true) return failed(std::string(text_detach_ended));
  if (kestrune::json::get_bool(*state, "acknowledged") != true) return NotFinished{};

  const auto transition = supervisor.begin_transition();
  FinishStep step = FinishStep::without_cloud_handoff;
  if (idle_check) {
    auto idle = supervisor.call_slot(c.old_slot, "upgrade.idle", params());
    if (!idle) return failed(idle.error());
    // Not being idle is no failure: no retry is counted and no back-off set. If the cancel
    // succeeds the next poll begins anew; if it fails the stage stays detaching and the next poll
    // goes straight to the state query.
    if (kestrune::json::get_bool(*idle, "idle") != true) {
      if (supervisor.call_slot(c.old_slot, "detach.cancel", params())) handover.detach_cancelled();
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
      // Set before failed() runs, because the lambda reads it by reference to have the new
      // generation's connection cancelled too.
      cloud_failure = true;
      return failed(connected.error());
    }
    step = FinishStep::after_cloud_handoff;
  }
  // Recorded before the call: if the reply is lost, the step still shows that a finish was sent,
  // and failed() then leaves the detach alone.
  handover.finish_sent(step);
  auto finished = supervisor.call_slot(c.old_slot, "detach.finish", params());
  if (!finished) return failed(finished.error());
  if (kestrune::json::get_bool(*finished, "closing") != true) return failed(std::string(text_not_closing));
  // The time is read afresh because the exit wait counts from here, not from the start of a poll
  // whose calls may have been slow.
  handover.detach_finished(record.now());
  return NotFinished{};
}

// Finished and NotFinished both become nullopt; a caller that must tell them apart has to look at
// the result itself.
std::optional<std::string> handoff_outcome(HandoffResult result) {
  if (auto* error = std::get_if<std::string>(&result)) return std::move(*error);
  return std::nullopt;
}

namespace {

kestrune::Status recover_finish_steps(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  Handover& handover = record.handover();
  const Coexistence& c = handover.coexistence();
  const Handoff& h = c.handoff;
  const auto transition = supervisor.begin_transition();
  if (auto r = supervisor.reconnect_if_needed(c.old_slot, start.host_version); !r) return r;
  // Another process in the old slot cannot tell what became of this detach, so its answer must not
  // decide the outcome.
  const auto* responder = supervisor.connected_slot_identity(c.old_slot);
  if (responder == nullptr || !responder->same_process(c.old_identity))
    return kestrune::fail(std::string(text_responder_mismatch));
  auto state = supervisor.call_slot(c.old_slot, "detach.state", params());
  if (!state) return kestrune::fail(state.error());
  const auto closing = kestrune::json::get_bool(*state, "closing");
  if (!closing) return {};
  if (*closing) {
    handover.detach_finished(record.now());
    return {};
  }
  // This step is recorded only after "cloud.connect" succeeded, so it doubles as the answer to
  // whether a registration may exist.
  const bool after_cloud = h.finish_step == FinishStep::after_cloud_handoff;
  auto cancel = supervisor.call_slot(c.old_slot, "detach.cancel", params({{"may_have_registered", after_cloud}}));
  if (!cancel) return kestrune::fail(cancel.error());
  const auto cancelled = kestrune::json::get_bool(*cancel, "cancelled");
  if (!cancelled) return kestrune::fail(std::string(text_cancel_unconfirmed));
  // The old generation refused the cancellation, which is taken to mean that the finish went
  // through after the query above.
  if (!*cancelled) {
    handover.detach_finished(record.now());
    return {};
  }
  // The new generation's connection is withdrawn only after the old one confirmed its
  // cancellation; the other order could leave neither connected. If this fails, the finish step is
  // still set and the recovery is repeated.
  if (after_cloud) {
    auto live = supervisor.live_slots();
    if (!live) return kestrune::fail(live.error());
    if (contains(*live, c.new_slot)) {
      if (auto r = supervisor.reconnect_if_needed(c.new_slot, start.host_version); !r) return r;
      if (auto r = supervisor.call_slot(c.new_slot, "cloud.connect.cancel", params()); !r)
        return kestrune::fail(r.error());
    }
  }
  handover.detach_failed(record.now(), std::string(text_not_committed));
  return {};
}

}  // namespace

std::optional<std::string> recover_finish(AgentUpgrades& record, Supervisor& supervisor,
                                          const StartArguments& start) {
  const Handoff& h = record.handover().coexistence().handoff;
  if (h.retry_at && record.now() < *h.retry_at) return std::nullopt;
  if (auto recovered = recover_finish_steps(record, supervisor, start); !recovered) {
    // coexistence() panics when nothing is recorded, hence the test. The fixed wait leaves
    // `retries` alone, so failed recoveries do not use up the hand-off's tries.
    if (record.handover().coexisting())
      record.handover().coexistence().handoff.retry_at = record.now() + finish_recovery_retry;
    return recovered.error();
  }
  return std::nullopt;
}

std::optional<std::string> exit_wait_step(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  const Coexistence& c = record.handover().coexistence();
  if (!c.detach_finished_at || record.now() - *c.detach_finished_at < exit_wait) return std::nullopt;
  handover_warn("old slot " + slot_string(c.old_slot) +
                " exit wait timed out; force-stopping old slot to converge on new slot " + slot_string(c.new_slot));
  if (auto stopped = force_stop_slot_allow_exited(supervisor, c.old_slot, c.old_identity); !stopped)
    return stopped.error();
  auto alive = c.old_identity.is_alive();
  if (!alive) return alive.error();
  // Unlike in force_old_out, a survivor is no error here: detach_finished_at is unchanged, so the
  // next call forces the stop again.
  if (*alive) return std::nullopt;
  return finish_old(record, supervisor, start);
}


}  // namespace upgrade::steps
