// The status document every view of the service reads: the service as a
// whole, each Agent generation, and the update and upgrade records it
// carries. Plain records with their JSON forms; the daemon builds them and
// the desktop application and the diagnostics read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "foundation/agent_upgrade_record.hpp"
#include "foundation/service_update_record.hpp"

namespace supervisor {


// One model provider as an Agent reports it.
struct ProviderFact {
  std::string name;
  std::string label;
  std::string status;
  bool available = false;
  std::string detail;

  [[nodiscard]] kestrune::json::Value to_json() const;
  // `label` may be missing (empty); the rest is required.
  static kestrune::Result<ProviderFact> from_json(const kestrune::json::Value& value);
  bool operator==(const ProviderFact&) const = default;
};

// Traffic totals over every generation and their summed rates.
struct NetworkTrafficSnapshot {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_rate_bytes_per_sec = 0;
  std::uint64_t rx_rate_bytes_per_sec = 0;

  [[nodiscard]] kestrune::json::Value to_json() const;
  // All four counters are required.
  static kestrune::Result<NetworkTrafficSnapshot> from_json(const kestrune::json::Value& value);
  bool operator==(const NetworkTrafficSnapshot&) const = default;
};

// One Agent generation in one slot.
struct GenerationSnapshot {
  std::string slot;
  std::string version;
  std::string tag;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> uptime_seconds;
  std::string state;
  std::optional<std::uint64_t> own_sessions;
  std::optional<std::uint64_t> external_sessions;
  std::optional<std::string> activity_error;
  std::optional<std::uint64_t> network_tx_bytes;
  std::optional<std::uint64_t> network_rx_bytes;
  std::vector<ProviderFact> providers;
  std::optional<std::string> error;

  // `activity_error` and the two byte counters are left out when absent;
  // every other absent member is null.
  [[nodiscard]] kestrune::json::Value to_json() const;
  // `tag` may be missing (empty); optional members may be missing or null;
  // the array form holds all thirteen values.
  static kestrune::Result<GenerationSnapshot> from_json(const kestrune::json::Value& value);
  bool operator==(const GenerationSnapshot&) const = default;
};

// The status document.
struct HostSnapshot {
  std::string service;
  std::optional<std::uint32_t> service_pid;
  std::optional<std::string> instance_id;
  std::string binding;
  std::string account_scope;
  std::string cloud;
  std::vector<ProviderFact> providers;
  std::optional<std::string> error;
  std::vector<GenerationSnapshot> generations;
  service_update::ServiceUpdateSnapshot service_update;
  upgrade_status::AgentUpgradeSnapshot agent_upgrade;
  std::optional<NetworkTrafficSnapshot> network_traffic;

  // `network_traffic` is left out when absent; every other absent member is
  // null.
  [[nodiscard]] kestrune::json::Value to_json() const;
  // Reads the document as the daemon writes it, or as an array of its
  // values: unknown keys are skipped, `generations` and the three records
  // after it take their defaults when missing, every other failure (a
  // missing required member, a wrong type, a number out of range) ends the
  // read with a text naming the member. Duplicate keys are refused where
  // the text is parsed (`kestrune::json::read_record_text`).
  static kestrune::Result<HostSnapshot> from_json(const kestrune::json::Value& value);
  bool operator==(const HostSnapshot&) const = default;
};

}  // namespace supervisor

namespace upgrade_status {

// Recomputes `affected_sessions` and `manual_force_required` of an upgrade
// record from the status document's generations; nothing else changes.
void project_activity(AgentUpgradeSnapshot& snapshot, const std::vector<supervisor::GenerationSnapshot>& generations);

}  // namespace upgrade_status
