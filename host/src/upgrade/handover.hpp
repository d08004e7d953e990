// The hand-over from one Agent generation to the next: settling or rebuilding
// the generations found running, starting a hand-over from a staged release
// (beside a running Agent that can coexist with it, exclusively when it
// cannot, at once for an Agent never bound, or a plain start when none
// runs), releasing the old generation's sessions one by one while both run,
// and the old generation's detach, exit and retirement. The stages and their
// transitions are listed in upgrade/handover_stage.hpp; the steps of each
// stage live in handover_probe.cpp, handover_start.cpp, handover_coexist.cpp
// and handover_finish.cpp. Every function runs on the upgrade coordinator's
// thread under the installation lock and the host lock, and reaches the
// Agents only through the Supervisor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/layout.hpp"
#include "upgrade/agent_upgrades.hpp"

namespace upgrade {

// The hand-over part of one tick, after the notifications and the
// authorization work: without a coexistence, probe the live Agents and then
// try to start a hand-over from the prepared release; with one, drive it.
// `live` are the live slots in slot order. An error text for the
// coordinator to report.
std::optional<std::string> run_handover_steps(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                              const std::vector<layout::Slot>& live, const StartArguments& start);

// Rebuilds a coexistence from an old generation whose routing is frozen
// towards the other slot, settles two converged generations into one, or
// remembers the only live Agent so the next tick can skip probing it.
std::optional<std::string> probe_generations(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                             const std::vector<layout::Slot>& live, const StartArguments& start);

// Starts a hand-over from the prepared release once its retry time has
// come; a failed start is retried with a back-off and, with the retries
// used up, the new generation is switched in by force when it passes its
// self-check. Errors carry an upgrade fault code.
std::optional<std::string> start_handover_from_prepared(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                                        const StartArguments& start);

// A seamless start waiting for its relay bridge (`Stage::starting`) goes on
// once the bridge no longer connects: with the bridge up, the old
// generation's routing moves to the new one and the coexistence is
// recorded; a bridge that failed to connect fails the start, which is
// undone (`restore_unpromoted_coexistence`) and retried after the promotion
// back-off. Errors carry an upgrade fault code.
std::optional<std::string> continue_seamless_start(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                                   const StartArguments& start);

// One step of the recorded coexistence: the old process's exit and the exit
// wait, a detach whose finish is uncertain, the upkeep of the new
// generation, the bridge and the routing roles, the release of the old
// generation's sessions, and the detach hand-off once none is left. Drops
// the coexistence once the new generation serves alone. Errors carry an
// upgrade fault code.
std::optional<std::string> drive_coexistence(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                             const StartArguments& start);

// Tells the new generation which providers' upgrades to hold back while the
// old generation's `busy` sessions use them: scoped to their capabilities
// when every session id names a known provider, else global. Sends nothing
// when that is what it was last told, or before the commit.
std::optional<std::string> sync_new_slot_coexistence_pause(Coexistence& coexistence,
                                                           supervisor::Supervisor& supervisor,
                                                           const std::vector<std::string>& busy);

// Undoes a coexistence start that failed: the old slot serves again and the
// new one is stopped. Every step runs; their failures joined.
std::optional<std::string> restore_unpromoted_coexistence(supervisor::Supervisor& supervisor, layout::Slot old_slot,
                                                          layout::Slot new_slot);

// The capability whose upgrades a session of `session_id` holds back; none
// for an id without a known provider before its first colon or with nothing
// after it.
std::optional<std::string> session_capability(std::string_view session_id);

}  // namespace upgrade
