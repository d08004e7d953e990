// What the hand-over's steps share across their files (upgrade/handover*.cpp):
// small helpers and the steps one stage's file calls in another's. Not for
// use outside the hand-over.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/layout.hpp"
#include "upgrade/agent_upgrades.hpp"

namespace supervisor {
class Supervisor;
}

namespace upgrade::steps {

// The service log category of the hand-over.
inline constexpr std::string_view log_category = "agent_upgrade";

std::optional<std::string> error_of(const kestrune::Status& status);
kestrune::json::Value params(std::initializer_list<std::pair<const std::string, kestrune::json::Value>> members = {});
std::string slot_string(layout::Slot slot);
bool contains(const std::vector<layout::Slot>& slots, layout::Slot slot);
void handover_warn(std::string_view message);

// A fresh coexistence from `old_slot` to `new_slot`, stamped with the time
// it starts.
Coexistence new_coexistence(layout::Slot old_slot, layout::Slot new_slot,
                            process_identity::ProcessIdentity old_identity);

// The recorded identity of the slot's Agent, or `absent_text`.
kestrune::Result<process_identity::ProcessIdentity> required_identity(const supervisor::Supervisor& supervisor,
                                                                      layout::Slot slot, std::string_view absent_text);

// ---- detach and finishing (upgrade/handover_finish.cpp) ----

struct NotFinished {};
struct Finished {};
// Where a detach hand-off step left it: under way, finished (the old
// generation has gone and the new one serves alone), or an error text.
using HandoffResult = std::variant<NotFinished, Finished, std::string>;

std::optional<std::string> handoff_outcome(HandoffResult result);

// The old generation detaches: it confirms it is closing after handing its
// cloud connection to the new generation, or, with `idle_check`, once it is
// idle without a cloud hand-off. Stops it by force at the limits.
HandoffResult poll_handoff(AgentUpgrades& record, supervisor::Supervisor& supervisor, const StartArguments& start,
                           bool idle_check);

// A "detach.finish" was sent but not confirmed: ask the old generation
// where it stands and either finish or cancel the detach.
std::optional<std::string> recover_finish(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                          const StartArguments& start);

// The old generation has gone (or was stopped): the new one becomes the
// only current Agent and the hand-over is finished. A failure leaves the
// stage as it was for the next tick.
std::optional<std::string> finish_old(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                      const StartArguments& start);

// Finishing: once the exit wait is over the old generation is stopped by
// force and the hand-over finished.
std::optional<std::string> exit_wait_step(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                          const StartArguments& start);

// ---- coexistence and session release (upgrade/handover_coexist.cpp) ----

// The upkeep of both generations, the bridge and the routing roles, the
// release of the old generation's sessions, and the detach hand-off once
// none is left.
std::optional<std::string> coexisting_step(AgentUpgrades& record, supervisor::Supervisor& supervisor,
                                           const StartArguments& start);

}  // namespace upgrade::steps
