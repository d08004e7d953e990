// The completion of every status document before it is sent, and the
// "status" and "status.tray" requests.
#pragma once

#include "base/json.hpp"
#include "base/result.hpp"
#include "channel/remote.hpp"
#include "control/state.hpp"
#include "foundation/status_document.hpp"

namespace control {

// Completes a document: start-up error, Service update and Agent upgrade
// states, traffic totals and rates.
kestrune::Result<supervisor::HostSnapshot> finalize_host_snapshot(HostdState& state, supervisor::HostSnapshot document);
// The stored Agent upgrade state with the document's session figures.
kestrune::Result<upgrade_status::AgentUpgradeSnapshot> upgrade_snapshot(HostdState& state,
                                                                        const supervisor::HostSnapshot& document);
// The tray cache's document without activity, finalized.
kestrune::Result<supervisor::HostSnapshot> host_lightweight_snapshot(HostdState& state);
// The tray's document: the light document with the session counts of a
// young full one, else the full one; finalized.
kestrune::Result<supervisor::HostSnapshot> host_tray_snapshot(HostdState& state);

// "status": the full document unless `include_activity` is false.
remote::ControlResult handle_status(HostdState& state, const kestrune::json::Value& params);
// "status.tray".
remote::ControlResult handle_status_tray(HostdState& state, const kestrune::json::Value& params);

}  // namespace control
