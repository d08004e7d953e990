// The Agent upgrade state as the daemon keeps it and every status document
// carries it: the record, its enumerations, its JSON form and the session
// figures projected from a status document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace upgrade_status {

// Where an Agent upgrade stands.
enum class Phase : std::uint8_t { idle, preparing, coexisting, detaching, finishing, force_applying, failed };

// Why a coexistence is waiting.
enum class BlockingReason : std::uint8_t { none, old_sessions_active, detach_retry_backoff };

std::string_view phase_text(Phase phase);
std::string_view blocking_reason_text(BlockingReason reason);

// True for every phase but idle and failed.
bool upgrade_in_progress(Phase phase);

// The Agent release an upgrade is heading for.
struct PendingAgentRelease {
  std::string version;
  std::string commit;
  std::string built_at;

  bool operator==(const PendingAgentRelease&) const = default;
};

// The Agent upgrade state; the default value is the idle state.
struct AgentUpgradeSnapshot {
  Phase phase = Phase::idle;
  BlockingReason blocking_reason = BlockingReason::none;
  std::optional<std::string> coexisting_since;
  std::uint32_t detach_retry_count = 0;
  std::optional<std::uint64_t> next_retry_seconds;
  std::optional<std::string> last_detach_error;
  std::optional<PendingAgentRelease> pending_target;
  bool manual_force_required = false;
  std::optional<std::uint64_t> affected_sessions;
  std::optional<std::string> error;

  // All ten members; an absent optional member is null.
  [[nodiscard]] kestrune::json::Value to_json() const;
  // Reads an object, or an array of all ten values in member order:
  // `phase`, `blocking_reason`, `detach_retry_count` and
  // `manual_force_required` are required, the optional members may be
  // missing or null; unknown keys are skipped.
  static kestrune::Result<AgentUpgradeSnapshot> from_json(const kestrune::json::Value& value);


  bool operator==(const AgentUpgradeSnapshot&) const = default;
};

}  // namespace upgrade_status
