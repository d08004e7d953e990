// The daemon's in-memory record of faults that matter for diagnostics,
// restart-loop detection, the report preview and the service beacon.
// Nothing of it is written to disk.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "diagnostics/device.hpp"
#include "foundation/status_document.hpp"

namespace diagnostics {

using Clock = std::chrono::steady_clock;

// Most faults and restart attempts kept.
inline constexpr std::size_t max_recent_faults = 16;
inline constexpr std::size_t max_restart_attempts = 16;
// Restart attempts this old or older no longer count.
inline constexpr std::chrono::seconds restart_attempt_window{300};
// One beacon per kind of fault within this interval at most.
inline constexpr std::chrono::seconds beacon_interval{900};
// This many restart attempts in the window make a restart loop.
inline constexpr std::uint64_t restart_loop_attempts = 3;

// One recorded fault: its stage (a local fault's category) and its code.
struct Fault {
  std::string stage;
  std::string code;

  // The Agent-upgrade fault whose code is the text before the first ":"
  // (the whole text without one), or nothing for any other text.
  static std::optional<Fault> upgrade(std::string_view error);

  auto operator<=>(const Fault&) const = default;
};

// The monitor's records, behind its one lock.
struct MonitorState {
  std::deque<Fault> recent_faults;
  std::deque<Clock::time_point> restart_attempts;
  std::map<Fault, Clock::time_point> last_beacon;
};

// The compact beacon body for a fault.
std::string beacon_body(const Fault& fault, std::uint64_t retry_count, std::string_view service_version,
                        std::string_view agent_version);

// Sends one beacon if the identity in force is still the captured one and
// still consents; logs a failed delivery. The "service-beacon" thread's
// work.
void deliver_beacon(const std::filesystem::path& data_root, const std::string& body, const Device& captured);

class Monitor {
 public:
  // Adds a fault to the recent faults; nothing when the lock is poisoned.
  void record_local_fault(Fault fault);

  // Records an Agent-upgrade fault, counting a restart attempt and possibly
  // starting beacons when `beacon` is set (no Agent is connected). Returns
  // the retry count observed for the fault.
  std::uint64_t upgrade(const std::filesystem::path& data_root, std::string_view service_version,
                        std::string_view agent_version, const Fault& fault, bool beacon);
  // The same at a given instant of the monotonic clock.
  std::uint64_t upgrade_at(const std::filesystem::path& data_root, std::string_view service_version,
                           std::string_view agent_version, const Fault& fault, bool beacon, Clock::time_point now);

  // True while restart attempts are recorded; false when the lock is
  // poisoned.
  bool has_restart_attempts();
  // Forgets the restart attempts once an Agent is connected again.
  void recovered();

  // Records the fault and, when `beacon` is set, the device in force
  // consents and no beacon for this fault started in the last 900 s,
  // starts a "service-beacon" thread. True when a beacon was started.
  bool observe(const std::filesystem::path& data_root, std::string_view service_version,
               std::string_view agent_version, const Fault& fault, std::uint64_t retry_count, Clock::time_point now,
               bool beacon);

  // The "diagnostics.preview" reply {agent_upgrade, body, bound} for the
  // status document, or a failure text. Never changes the records.
  kestrune::Result<kestrune::json::Value> preview(const std::filesystem::path& data_root,
                                                  std::string_view service_version, supervisor::HostSnapshot snapshot);

  // A copy of the recent faults, oldest first (empty when poisoned).
  std::deque<Fault> recent_faults();

  // Joins the beacon threads by `deadline`; the texts of those that missed
  // it.
  kestrune::Status join_beacons(std::chrono::steady_clock::time_point deadline);

 private:
  kestrune::Guarded<MonitorState> state_;
  // The "service-beacon" threads started and not joined yet.
  kestrune::ThreadGroup beacons_;
};

}  // namespace diagnostics
