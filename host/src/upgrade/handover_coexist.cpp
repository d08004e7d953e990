// The coexistence of two Agent generations: the upkeep of the new one, the
// relay bridge and the routing roles, the release of the old generation's
// sessions one by one, and the providers' upgrades held back meanwhile.
#include <algorithm>
#include <set>

#include "base/json.hpp"
#include "base/text.hpp"
#include "foundation/service_log.hpp"
#include "supervisor/supervisor.hpp"
#include "upgrade/handover.hpp"
#include "upgrade/handover_steps.hpp"

namespace upgrade {
namespace {

using kestrune::json::Value;
using layout::Slot;
using supervisor::Supervisor;
using namespace steps;

constexpr std::string_view text_invalid_occupancy = "invalid old occupancy list";
constexpr std::string_view text_invalid_session = "invalid old session ID";
constexpr std::string_view text_missing_new_identity = "missing process identity for crashed new Agent";
constexpr std::string_view text_new_not_exited =
    "new Agent process has not been confirmed exited; refusing to reclaim its resources";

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
  // A new Agent: its bridge is connected at once, whatever the last one's
  // back-off.
  c.bridge.reset();
  c.relay.clear();
  c.provider_pause = ProviderPause{};
  return {};
}

// A bridge that just came up: the routing roles set again for it.
kestrune::Status set_up_bridge(Coexistence& c, Supervisor& supervisor) {
  const auto transition = supervisor.begin_transition();
  if (auto r = supervisor.call_slot(c.old_slot, "role.set", params({{"role", "waiting_for_old_sessions"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.new_slot, "role.set", params({{"role", "current"}})); !r)
    return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.old_slot, "sync.proxy.install", params()); !r) return kestrune::fail(r.error());
  if (auto r = supervisor.call_slot(c.old_slot, "viewers.restore", params()); !r) {
    if (c.bridge->failure()) return kestrune::fail(r.error());
    handover_warn("non-fatal managed viewer restore warning during bridge setup: " + r.error());
  }
  if (auto r = supervisor.call_slot(c.old_slot, "routing.forward.pause", params({{"paused", false}})); !r)
    return kestrune::fail(r.error());
  return {};
}

// Whether the bridge is up, or the error of an attempt that failed on this
// tick (none while a connect is under way or a back-off is waited out: the
// record keeps the last failure, `AgentUpgrades::awaiting_retry`, and it
// stays shown without being reported again).
struct BridgeUpkeep {
  bool up = false;
  std::optional<std::string> error;
};

// The bridge of a seamless coexistence: kept while it runs. One that failed
// after staying up (or was dropped) is connected again at once; a connect
// that failed or timed out, a role set-up that failed, and a bridge that
// failed right after coming up (a relay that takes the connection and drops
// it), are connected again only once the bridge back-off has passed. The
// connect never waits for an Agent: the ticks that follow see it come up or
// fail. Once up, the routing roles are set for it, and the bridge counts as
// up once it has stayed up for `bridge_stay_up` from that tick. Until then
// the tick ends here, with an error only on the tick whose attempt failed.
BridgeUpkeep keep_bridge(AgentUpgrades& record, Coexistence& c, Supervisor& supervisor) {
  RelayLink& link = c.relay;
  if (c.bridge && link.state == RelayLink::State::up) {
    const auto failure = c.bridge->failure();
    if (!failure) return {link.running(record.now()), std::nullopt};
    c.bridge.reset();
    if (!link.dropped(record.now(), *failure)) return {false, link.last_error};
  }
  const auto now = record.now();
  if (!c.bridge) {
    if (link.retry_at && now < *link.retry_at) return {false, std::nullopt};
    c.committed = false;
    c.provider_pause = ProviderPause{};
    auto connected = relay::Bridge::connect(supervisor.paths().data_root, layout::slot_text(c.old_slot),
                                            layout::slot_text(c.new_slot), record.relay_connect_timeout());
    if (!connected) {
      link.failed(now, connected.error());
      return {false, link.last_error};
    }
    c.bridge = std::move(*connected);
    link.state = RelayLink::State::connecting;
  }
  switch (c.bridge->state()) {
    case relay::Bridge::State::connecting: return {false, std::nullopt};
    case relay::Bridge::State::failed: {
      const std::string failure = c.bridge->failure().value_or(std::string());
      const bool came_up = c.bridge->came_up();
      c.bridge.reset();
      link.failed(now, came_up ? short_lived_bridge_error(failure) : failure);
      return {false, link.last_error};
    }
    case relay::Bridge::State::up: break;
  }
  if (auto set_up = set_up_bridge(c, supervisor); !set_up) {
    // Refused roles on a working bridge are no reason to connect again on
    // the next tick: either way the connect failed.
    const auto failure = c.bridge->failure();
    c.bridge.reset();
    link.failed(record.now(), failure ? short_lived_bridge_error(*failure) : set_up.error());
    return {false, link.last_error};
  }
  link.came_up(record.now());
  return {false, std::nullopt};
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

}  // namespace

std::optional<std::string> steps::coexisting_step(AgentUpgrades& record, Supervisor& supervisor,
                                                  const StartArguments& start) {
  Coexistence& c = record.handover().coexistence();
  if (auto r = supervisor.reconnect_if_needed(c.old_slot, start.host_version); !r) return r.error();
  // An old generation that cannot coexist detaches alone once it is idle.
  if (!c.bridge && record.handover().prepared() != nullptr)
    return handoff_outcome(poll_handoff(record, supervisor, start, true));
  auto live = supervisor.live_slots();
  if (!live) return live.error();
  if (!contains(*live, c.new_slot))
    if (auto r = recover_crashed_new(c, supervisor, start); !r) return r.error();
  if (!supervisor.slot_connected(c.new_slot)) {
    c.committed = false;
    c.provider_pause = ProviderPause{};
  }
  if (auto r = supervisor.reconnect_if_needed(c.new_slot, start.host_version); !r) return r.error();
  // No session is polled or released, no commit sent and no detach begun
  // before the bridge has stayed up for the whole window from the tick that
  // set its roles; the ticks inside it move nothing.
  if (auto bridge = keep_bridge(record, c, supervisor); !bridge.up) return bridge.error;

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

namespace {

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


}  // namespace upgrade
