#include "foundation/status_document.hpp"

#include <limits>

#include "foundation/layout.hpp"

namespace supervisor {
namespace {

using kestrune::json::Value;

template <class T>
Value nullable(const std::optional<T>& value) {
  return value ? Value(*value) : Value(nullptr);
}

Value providers_json(const std::vector<ProviderFact>& providers) {
  Value list = Value::array();
  for (const ProviderFact& fact : providers) list.push_back(fact.to_json());
  return list;
}

}  // namespace

Value ProviderFact::to_json() const {
  return Value{{"name", name}, {"label", label}, {"status", status}, {"available", available}, {"detail", detail}};
}

Value NetworkTrafficSnapshot::to_json() const {
  return Value{{"tx_bytes", tx_bytes},
               {"rx_bytes", rx_bytes},
               {"tx_rate_bytes_per_sec", tx_rate_bytes_per_sec},
               {"rx_rate_bytes_per_sec", rx_rate_bytes_per_sec}};
}

Value GenerationSnapshot::to_json() const {
  Value out = {{"slot", slot},
               {"version", version},
               {"tag", tag},
               {"pid", nullable(pid)},
               {"uptime_seconds", nullable(uptime_seconds)},
               {"state", state},
               {"own_sessions", nullable(own_sessions)},
               {"external_sessions", nullable(external_sessions)},
               {"providers", providers_json(providers)},
               {"error", nullable(error)}};
  if (activity_error) out["activity_error"] = *activity_error;
  if (network_tx_bytes) out["network_tx_bytes"] = *network_tx_bytes;
  if (network_rx_bytes) out["network_rx_bytes"] = *network_rx_bytes;
  return out;
}

Value HostSnapshot::to_json() const {
  Value list = Value::array();
  for (const GenerationSnapshot& generation : generations) list.push_back(generation.to_json());
  Value out = {{"service", service},
               {"service_pid", nullable(service_pid)},
               {"instance_id", nullable(instance_id)},
               {"binding", binding},
               {"account_scope", account_scope},
               {"cloud", cloud},
               {"providers", providers_json(providers)},
               {"error", nullable(error)},
               {"generations", std::move(list)},
               {"service_update", service_update.to_json()},
               {"agent_upgrade", agent_upgrade.to_json()}};
  if (network_traffic) out["network_traffic"] = network_traffic->to_json();
  return out;
}

}  // namespace supervisor

namespace upgrade_status {
namespace {

constexpr std::string_view unknown_version = "unknown";

// The own sessions a generation would lose to a forced upgrade, when it is
// an older generation that still holds sessions.
std::optional<std::uint64_t> busy_old_sessions(const supervisor::GenerationSnapshot& generation,
                                               const PendingAgentRelease& target) {
  if (!generation.pid || generation.error) return std::nullopt;
  if (generation.version.empty() || generation.version == unknown_version || generation.version == target.commit)
    return std::nullopt;
  if (!generation.own_sessions || *generation.own_sessions == 0) return std::nullopt;
  return generation.own_sessions;
}

const supervisor::GenerationSnapshot* slot_of(const std::vector<supervisor::GenerationSnapshot>& pair,
                                              layout::Slot slot) {
  const std::string_view text = layout::slot_text(slot);
  if (pair[0].slot == text) return &pair[0];
  if (pair[1].slot == text) return &pair[1];
  return nullptr;
}

}  // namespace

void project_activity(AgentUpgradeSnapshot& snapshot, const std::vector<supervisor::GenerationSnapshot>& generations) {
  snapshot.affected_sessions.reset();
  snapshot.manual_force_required = false;
  if (!snapshot.pending_target || generations.size() != 2) return;
  const supervisor::GenerationSnapshot* a = slot_of(generations, layout::Slot::a);
  const supervisor::GenerationSnapshot* b = slot_of(generations, layout::Slot::b);
  if (a == nullptr || b == nullptr) return;
  const auto busy_a = busy_old_sessions(*a, *snapshot.pending_target);
  const auto busy_b = busy_old_sessions(*b, *snapshot.pending_target);
  if (!busy_a || !busy_b) return;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  snapshot.affected_sessions = *busy_a > max - *busy_b ? max : *busy_a + *busy_b;
  snapshot.manual_force_required = snapshot.phase != Phase::force_applying;
}

}  // namespace upgrade_status
