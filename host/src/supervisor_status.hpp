// The status document that every view of the service reads, and how it is
// built: each captured generation source is probed with one "status.get"
// outside the host lock, in parallel, and the answers are merged with the
// serving slot speaking for the whole service.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "rpc.hpp"
#include "service_update.hpp"
#include "supervisor/status_sources.hpp"
#include "upgrade_status.hpp"

namespace supervisor {

// One model provider as an Agent reports it.
struct ProviderFact {
  std::string name;
  std::string label;
  std::string status;
  bool available = false;
  std::string detail;

  [[nodiscard]] kestrune::json::Value to_json() const;
  bool operator==(const ProviderFact&) const = default;
};

// Traffic totals over every generation and their summed rates.
struct NetworkTrafficSnapshot {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_rate_bytes_per_sec = 0;
  std::uint64_t rx_rate_bytes_per_sec = 0;

  [[nodiscard]] kestrune::json::Value to_json() const;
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
  bool operator==(const HostSnapshot&) const = default;
};

namespace status {

// The document of a service that cannot be reached: "failed" with the
// error, or "stopped" without one.
HostSnapshot unavailable(std::optional<std::string> error);

// The source's generation entry before any probe: slot, version, tag and
// whether it is the serving slot.
GenerationSnapshot slot_snapshot(const GenerationSource& source, std::string_view current_slot);

// The entry of a source whose process is alive, with pid and uptime, made
// without calling the Agent; nothing for a source without identity, whose
// process is gone or cannot be checked.
std::optional<GenerationSnapshot> live_snapshot(const GenerationSource& source, std::string_view current_slot);

// Probes one source: its generation entry and its view of the whole
// service. Never fails: every problem becomes text in the two results.
std::pair<GenerationSnapshot, HostSnapshot> read(const GenerationSource& source, std::string_view current_slot,
                                                 bool with_activity, std::chrono::milliseconds timeout,
                                                 const rpc::CancelFlag* cancel);

// Probes every source in parallel and merges the answers: the serving
// slot's view is the document, another running slot fills its gaps in the
// cloud state, and every entry is listed in source order.
HostSnapshot probe_with_activity(const SnapshotSources& sources, bool with_activity,
                                 std::chrono::milliseconds timeout, const rpc::CancelFlag* cancel);

}  // namespace status
}  // namespace supervisor
