// How the status document is built: each captured generation source is
// probed with one "status.get" outside the host lock, in parallel, and the
// answers are merged with the serving slot speaking for the whole service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "channel/rpc.hpp"
#include "foundation/status_document.hpp"
#include "supervisor/status_sources.hpp"

namespace supervisor {

namespace status {

// The document of a service that cannot be reached: "failed" with the
// error, or "stopped" without one.
HostSnapshot unavailable(std::optional<std::string> error);

// The source's generation entry before any probe: slot, version, tag and
// whether it is the serving slot.
GenerationSnapshot slot_snapshot(const GenerationSource& source, layout::Slot current_slot);

// The entry of a source whose process is alive, with pid and uptime, made
// without calling the Agent; nothing for a source without identity, whose
// process is gone or cannot be checked.
std::optional<GenerationSnapshot> live_snapshot(const GenerationSource& source, layout::Slot current_slot);

// Probes one source: its generation entry and its view of the whole
// service. Never fails: every problem becomes text in the two results.
std::pair<GenerationSnapshot, HostSnapshot> read(const GenerationSource& source, layout::Slot current_slot,
                                                 bool with_activity, std::chrono::milliseconds timeout,
                                                 const kestrune::StopToken* cancel);

// Probes every source in parallel and merges the answers: the serving
// slot's view is the document, another running slot fills its gaps in the
// cloud state, and every entry is listed in source order.
HostSnapshot probe_with_activity(const SnapshotSources& sources, bool with_activity,
                                 std::chrono::milliseconds timeout, const kestrune::StopToken* cancel);

}  // namespace status
}  // namespace supervisor
