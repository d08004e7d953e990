// The inputs of a status probe, captured from the Supervisor under the host
// lock and probed after it is released: copies of each generation's facts
// and a shared handle on its status connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "channel/rpc.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"

namespace supervisor {

class Generation;
class Supervisor;

namespace status {

// Whether a source's status connection was open, failed, or absent when it
// was captured.
enum class ConnectionState : std::uint8_t { none, connected, closed };

// One generation's captured status inputs.
struct GenerationSource {
  layout::Slot slot = layout::Slot::a;
  // The commit of the "initialize" result; "unknown" when missing.
  std::string version;
  // The trimmed release tag; empty when missing, empty or "---".
  std::string tag;
  std::optional<std::string> exit_text;
  std::optional<std::string> instance_id;
  // The channel's identity, else the recorded identity, else none.
  std::optional<process_identity::ProcessIdentity> identity;
  std::optional<rpc::StatusConnection> connection;
  // The connection's status-change counter at capture.
  std::uint64_t captured_revision = 0;
  ConnectionState state = ConnectionState::none;

  // The source of one generation.
  static GenerationSource capture(const Generation& generation);
  // A source for a recorded Agent that no generation holds yet.
  static GenerationSource recorded(layout::Slot slot, process_identity::ProcessIdentity identity);
  // A copy whose connection state and counter are captured anew.
  [[nodiscard]] GenerationSource refreshed() const;
};

// The status inputs of the whole Supervisor.
struct SnapshotSources {
  layout::Slot current_slot = layout::Slot::a;
  std::vector<GenerationSource> sources;
  // The Supervisor's last error.
  std::optional<std::string> error;

  // One source per generation held, in slot order.
  static SnapshotSources capture(const Supervisor& supervisor);
  // As `capture`, plus sources for recorded Agents not adopted yet.
  static SnapshotSources recovering(const Supervisor& supervisor);
  // The serving slot alone when its generation has a channel.
  static std::optional<SnapshotSources> serving_slot(const Supervisor& supervisor);
  // A copy with every source refreshed.
  [[nodiscard]] SnapshotSources refreshed() const;
  // True while no captured connection has failed or seen a status change.
  [[nodiscard]] bool is_current() const;
};

// The commit and tag a generation's "initialize" record reports, in the
// forms the status document shows.
std::string record_version(const std::optional<kestrune::json::Value>& record);
std::string record_tag(const std::optional<kestrune::json::Value>& record);

}  // namespace status
}  // namespace supervisor
