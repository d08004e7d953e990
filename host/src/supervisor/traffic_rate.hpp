// Network traffic totals and per-second rates of the status document,
// remembered per Agent generation between documents.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "supervisor/status.hpp"

namespace traffic_rate {

// Rates are recomputed at most this often per generation; a document
// sooner than that repeats the previous rates.
inline constexpr std::chrono::milliseconds min_rate_interval{500};

// One generation's counters at its last rate update.
struct Measurement {
  std::uint64_t tx_bytes = 0;
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_rate = 0;
  std::uint64_t rx_rate = 0;
  std::chrono::steady_clock::time_point measured_at;
};

// Keyed by "{slot}:{pid}"; the daemon keeps one under its own lock.
class TrafficRateTracker {
 public:
  // The totals and summed rates of the generations that report both byte
  // counters, measured at `now`; none when no generation reports them.
  // Forgets every generation not among them.
  std::optional<supervisor::NetworkTrafficSnapshot> update(const std::vector<supervisor::GenerationSnapshot>& generations,
                                                           std::chrono::steady_clock::time_point now);
  // The generations remembered.
  [[nodiscard]] const std::map<std::string, Measurement>& entries() const { return entries_; }

 private:
  std::map<std::string, Measurement> entries_;
};

// The bytes per second between two counter readings, rounded to the
// nearest integer (halves away from zero), 0 for a counter that went down.
std::uint64_t rate_of(std::uint64_t before, std::uint64_t after, std::chrono::steady_clock::duration elapsed);

}  // namespace traffic_rate
