// The hand-over's tick: one function per stage (upgrade/handover_stage.hpp),
// each calling the steps of its stage's file, and the helpers the steps
// share.
#include "upgrade/handover.hpp"

#include <algorithm>

#include "foundation/service_log.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/handover_steps.hpp"

namespace upgrade {

namespace steps {

std::optional<std::string> error_of(const kestrune::Status& status) {
  if (status) return std::nullopt;
  return status.error();
}

kestrune::json::Value params(std::initializer_list<std::pair<const std::string, kestrune::json::Value>> members) {
  kestrune::json::Value object = kestrune::json::Value::object();
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}

std::string slot_string(layout::Slot slot) { return std::string(layout::slot_text(slot)); }

bool contains(const std::vector<layout::Slot>& slots, layout::Slot slot) {
  return std::find(slots.begin(), slots.end(), slot) != slots.end();
}

void handover_warn(std::string_view message) { service_log::emit(service_log::Level::warn, log_category, message); }

Coexistence new_coexistence(layout::Slot old_slot, layout::Slot new_slot,
                            process_identity::ProcessIdentity old_identity) {
  Coexistence coexistence;
  coexistence.old_slot = old_slot;
  coexistence.new_slot = new_slot;
  coexistence.old_identity = std::move(old_identity);
  coexistence.coexisting_since = utc_timestamp();
  return coexistence;
}

kestrune::Result<process_identity::ProcessIdentity> required_identity(const supervisor::Supervisor& supervisor,
                                                                      layout::Slot slot, std::string_view absent_text) {
  auto identity = supervisor.identity_for_slot(slot);
  if (!identity) return kestrune::fail(identity.error());
  if (!identity->has_value()) return kestrune::fail(std::string(absent_text));
  return std::move(**identity);
}

}  // namespace steps

namespace {

using supervisor::Supervisor;

// ---- one function per stage ----

// Idle or preparing: probe the live Agents (which may find a hand-over a
// previous daemon left behind), then try to start one from the staged
// release. With one live Agent and a staged release, a failed probe does
// not hold the start back.
std::optional<std::string> without_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                               const std::vector<layout::Slot>& live, const StartArguments& start) {
  if (auto error = probe_generations(record, supervisor, live, start))
    if (!(live.size() == 1 && record.handover().prepared() != nullptr)) return error;
  if (record.handover().coexisting()) return drive_coexistence(record, supervisor, start);
  return start_handover_from_prepared(record, supervisor, start);
}

// Detaching: a "detach.finish" whose outcome is uncertain is settled first;
// otherwise the detach goes on with the coexisting upkeep.
std::optional<std::string> detaching(AgentUpgrades& record, Supervisor& supervisor, const StartArguments& start) {
  if (record.handover().coexistence().handoff.finish_step != FinishStep::none)
    return steps::recover_finish(record, supervisor, start);
  return steps::coexisting_step(record, supervisor, start);
}

}  // namespace

std::optional<std::string> drive_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                             const StartArguments& start) {
  Handover& handover = record.handover();
  auto look = handover.coexistence().old_identity.live_elapsed();
  if (!look) return promotion_fault(look.error());
  std::optional<std::string> error;
  if (!look->has_value()) {
    // In every stage, an old generation that has gone ends the hand-over.
    error = steps::finish_old(record, supervisor, start);
  } else {
    switch (handover.stage()) {
      case Stage::coexisting: error = steps::coexisting_step(record, supervisor, start); break;
      case Stage::detaching: error = detaching(record, supervisor, start); break;
      case Stage::finishing: error = steps::exit_wait_step(record, supervisor, start); break;
      case Stage::idle:
      case Stage::preparing:
      case Stage::starting: break;
    }
  }
  if (error) return promotion_fault(*error);
  return std::nullopt;
}

std::optional<std::string> run_handover_steps(AgentUpgrades& record, Supervisor& supervisor,
                                              const std::vector<layout::Slot>& live, const StartArguments& start) {
  switch (record.stage()) {
    case Stage::idle:
    case Stage::preparing: return without_coexistence(record, supervisor, live, start);
    // Both generations run while the start waits for its bridge: no probing,
    // which would settle them into one.
    case Stage::starting: return continue_seamless_start(record, supervisor, start);
    case Stage::coexisting:
    case Stage::detaching:
    case Stage::finishing: return drive_coexistence(record, supervisor, start);
  }
  return std::nullopt;
}

}  // namespace upgrade
