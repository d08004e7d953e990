/*
 * Turns a cached or freshly probed document into the reply to a status request. The handlers take
 * light documents from the tray cache and full ones from the status cache, then pass their copy
 * through `finalize_host_snapshot`, which adds what the daemon itself knows. The locks for those
 * additions are taken and released one after another, never nested. A poisoned one fails the whole
 * request, so a reply does not silently lack a part.
 */
#include "control/status.hpp"

#include <algorithm>

namespace control {

// ---- completing documents ----

namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::json::Value;
using supervisor::HostSnapshot;

constexpr std::string_view text_startup_unavailable = "Agent startup state is unavailable";
constexpr std::string_view text_service_update_unavailable = "Service update state is unavailable";
constexpr std::string_view text_upgrades_unavailable = "Agent update state is unavailable";
constexpr std::string_view text_traffic_unavailable = "Agent traffic state is unavailable";

remote::ControlResult reply_of(const Result<HostSnapshot>& document) {
  if (!document) return std::unexpected(remote::ControlFailure::message(document.error()));
  return document->to_json();
}

// Copies the generations' session counts from a full document's activity;
// false when a generation has no matching activity.
bool borrow_into(HostSnapshot& document, const std::vector<status_cache::SlotActivity>& activity) {
  for (auto& generation : document.generations) {
    auto match = std::find_if(activity.begin(), activity.end(), [&](const status_cache::SlotActivity& a) {
      // The pid must match too, or a new process in the same slot would inherit the session counts
      // of its predecessor.
      return a.slot == generation.slot && a.pid == generation.pid;
    });
    // Earlier generations may already be filled in by now, so a caller that gets false must not
    // send this document.
    if (match == activity.end()) return false;
    generation.own_sessions = match->own_sessions;
    generation.external_sessions = match->external_sessions;
  }
  return true;
}

}  // namespace

Result<upgrade_status::AgentUpgradeSnapshot> upgrade_snapshot(HostdState& state, const HostSnapshot& document) {
  upgrade_status::AgentUpgradeSnapshot snapshot;
  {
    auto stored = state.upgrades.status.lock();
    if (stored.poisoned()) return fail(std::string(text_upgrades_unavailable));
    snapshot = *stored;
  }
  // Works on the copy, after the lock is released: the stored status never takes on one document's
  // session figures.
  upgrade_status::project_activity(snapshot, document.generations);
  return snapshot;
}

Result<HostSnapshot> finalize_host_snapshot(HostdState& state, HostSnapshot document) {
  // An error the document already carries wins; the stored start-up failure only fills a gap.
  if (!document.error) {
    auto startup = state.startup_error.lock();
    if (startup.poisoned()) return fail(std::string(text_startup_unavailable));
    document.error = *startup;
  }
  {
    auto update = state.service_update.lock();
    if (update.poisoned()) return fail(std::string(text_service_update_unavailable));
    document.service_update = *update;
  }
  auto upgrade = upgrade_snapshot(state, document);
  if (!upgrade) return fail(upgrade.error());
  document.agent_upgrade = std::move(*upgrade);
  {
    auto traffic = state.traffic.lock();
    if (traffic.poisoned()) return fail(std::string(text_traffic_unavailable));
    // Runs for reused documents as well, because the caches hold them as they were before
    // finalizing.
    document.network_traffic = traffic->update(document.generations, state.clock());
  }
  return document;
}

Result<HostSnapshot> host_lightweight_snapshot(HostdState& state) {
  auto document = state.tray_cache.snapshot_with_activity(state.status_inputs(), false);
  if (!document) return document;
  return finalize_host_snapshot(state, std::move(*document));
}

Result<HostSnapshot> host_tray_snapshot(HostdState& state) {
  // Counts may be older than a reusable document: at an age of 5 s a full document is past the 1.2
  // s reuse window but within the 10 s for borrowing.
  if (auto activity = state.status_cache.borrow_activity(state.status_inputs(), status_cache::activity_borrow_window)) {
    auto light = state.tray_cache.snapshot_with_activity(state.status_inputs(), false);
    if (!light) return light;
    if (borrow_into(*light, *activity)) return finalize_host_snapshot(state, std::move(*light));
  }
  // Reached when there was nothing to borrow or a generation found no match. The full document may
  // stay in the status cache, where later tray calls can borrow from it.
  auto full = state.status_cache.snapshot_with_activity(state.status_inputs(), true);
  if (!full) return full;
  return finalize_host_snapshot(state, std::move(*full));
}

remote::ControlResult handle_status(HostdState& state, const Value& params) {
  const bool light = params.is_object() && kestrune::json::get_bool(params, "include_activity") == false;
  if (light) return reply_of(host_lightweight_snapshot(state));
  auto document = state.status_cache.snapshot_with_activity(state.status_inputs(), true);
  if (!document) return reply_of(document);
  return reply_of(finalize_host_snapshot(state, std::move(*document)));
}

remote::ControlResult handle_status_tray(HostdState& state, const Value&) { return reply_of(host_tray_snapshot(state)); }

}  // namespace control
