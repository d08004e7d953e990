// The hand-over's probe of the live Agents when no coexistence is recorded:
// rebuilding the coexistence a previous daemon left behind, settling two
// converged generations into one, or remembering the only live Agent.
#include <algorithm>
#include <map>

#include "base/json.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/handover.hpp"
#include "upgrade/handover_steps.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;
using supervisor::Supervisor;
using namespace steps;

constexpr std::string_view text_invalid_target = "invalid old routing target";
constexpr std::string_view text_target_itself = "old routing target points to itself";
constexpr std::string_view text_missing_old_identity = "missing old process identity";
constexpr std::string_view text_not_converged =
    "two Agent generations have not converged; keeping existing processes for inspection";
constexpr std::string_view text_missing_standby = "missing standby slot";

// True when the recorded single Agent is the one still connected and
// nothing changed since it was seen.
bool stable_single_agent_unchanged(const AgentUpgrades& record, const Supervisor& supervisor,
                                   const std::vector<Slot>& live) {
  // Decides without calling the Agent. A changed status revision, a lost connection or a different
  // process in the slot each lead to a full probe.
  const auto& known = record.handover().stable_single_agent();
  if (!known || live.size() != 1) return false;
  if (supervisor.status_revision()->revision() != known->status_revision) return false;
  if (!supervisor.slot_connected(live.front())) return false;
  const auto* connected = supervisor.connected_slot_identity(live.front());
  return connected != nullptr && connected->same_process(known->identity);
}

// The old generation `slot` has its routing frozen towards `reply`'s target:
// the coexistence a previous daemon left behind is recorded again.
std::optional<std::string> rebuild_coexistence(AgentUpgrades& record, Supervisor& supervisor,
                                               const std::vector<Slot>& live, Slot slot, const Value& reply) {
  const auto target_text = kestrune::json::get_string(reply, "target");
  const auto target = layout::parse_slot(target_text.value_or(""));
  if (!target) return std::string(text_invalid_target);
  if (*target == slot) return std::string(text_target_itself);
  // Fetched before anything is changed, so a missing identity ends the rebuild with routing and
  // the current slot untouched.
  auto identity = required_identity(supervisor, slot, text_missing_old_identity);
  if (!identity) return identity.error();
  {
    const auto transition = supervisor.begin_transition();
    if (auto paused = supervisor.call_slot(slot, "routing.forward.pause", params({{"paused", true}})); !paused)
      return paused.error();
    // A target that is not live is still recorded as the new slot. finish_old starts a replacement
    // there when no successor is staged.
    if (contains(live, *target))
      if (auto current = supervisor.set_current(*target); !current) return current.error();
  }
  // A release staged meanwhile starts once the old generation has gone.
  Handover& handover = record.handover();
  std::optional<agent_update::PreparedAgent> staged;
  // take_prepared() panics outside the preparing stage, hence the test. The release is lifted out
  // and handed back as successor because start_coexisting() overwrites whatever is prepared.
  if (handover.stage() == Stage::preparing) staged = handover.take_prepared();
  handover.start_coexisting(new_coexistence(slot, *target, std::move(*identity)), std::move(staged));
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
  // A single waiting generation wins even over a current one: with A waiting_for_old_sessions and
  // B current, A is kept and B stopped. Otherwise one current beside a standby is kept. Two
  // current ones match neither rule, and both processes are left running.
  std::optional<Slot> kept;
  if (waiting.size() == 1) kept = waiting.front();
  else if (current.size() == 1 && some_standby) kept = current.front();
  if (!kept) return std::string(text_not_converged);
  const auto other = std::find_if(live.begin(), live.end(), [&](Slot slot) { return slot != *kept; });
  if (other == live.end()) return std::string(text_missing_standby);
  const auto transition = supervisor.begin_transition();
  // The other generation is demoted before the kept one is promoted, so the two are not told to be
  // current at once. If a step before the stop fails, the roles set so far still select the same
  // slot on the next probe: waiting beside standby, or current beside standby.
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

}  // namespace

std::optional<std::string> probe_generations(AgentUpgrades& record, Supervisor& supervisor,
                                             const std::vector<Slot>& live, const StartArguments& start) {
  // Spares an unchanged single Agent the "routing.state" call on each probe.
  if (stable_single_agent_unchanged(record, supervisor, live)) return std::nullopt;
  // Forgotten before the first call, so a probe that ends early leaves no old memory behind to
  // skip the next one.
  record.handover().forget_single_agent();
  std::map<Slot, std::string> roles;
  for (Slot slot : live) {
    if (!supervisor.slot_connected(slot))
      if (auto r = supervisor.reconnect_slot(slot, start.host_version); !r) return r.error();
    auto reply = supervisor.call_slot(slot, "routing.state", params());
    if (!reply) return reply.error();
    // A generation still restoring gives no settled answer, so the whole probe ends without a
    // decision and without an error.
    if (kestrune::json::get_bool(*reply, "restoring") == true) return std::nullopt;
    roles[slot] = kestrune::json::get_string(*reply, "role").value_or("");
    // The first slot with enabled or frozen routing decides: it is taken as the old generation,
    // and the slots after it are not asked.
    if (kestrune::json::get_bool(*reply, "enabled") == true || kestrune::json::get_bool(*reply, "frozen") == true)
      return rebuild_coexistence(record, supervisor, live, slot, *reply);
  }
  if (live.size() == 2) return settle_two(supervisor, live, roles);
  // The revision is read after the calls above, so changes up to this point count as seen and only
  // later ones cause another full probe.
  if (live.size() == 1)
    if (const auto* identity = supervisor.connected_slot_identity(live.front()))
      record.handover().remember_single_agent(StableSingleAgent{*identity, supervisor.status_revision()->revision()});
  return std::nullopt;
}


}  // namespace upgrade
