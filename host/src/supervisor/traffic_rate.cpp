/*
 * Turns the byte counters that generations report into service totals and per-second rates. Each
 * update finds the remembered entry of a generation, refreshes its rates once enough time has
 * passed, adds it to the totals and finally drops entries it did not meet. The tracker takes no
 * lock, so callers must keep updates from overlapping.
 */
#include "supervisor/traffic_rate.hpp"

#include <cmath>
#include <limits>
#include <set>

namespace traffic_rate {
namespace {

constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > max_u64 - b ? max_u64 : a + b; }

// The pid gives a restarted process in the same slot a fresh entry, so its counters are not
// compared with its predecessor's.
std::string key_of(const supervisor::GenerationSnapshot& generation) {
  return generation.slot + ":" + std::to_string(generation.pid.value_or(0));
}

}  // namespace

std::uint64_t rate_of(std::uint64_t before, std::uint64_t after, std::chrono::steady_clock::duration elapsed) {
  if (after <= before) return 0;
  const long double seconds = std::chrono::duration<long double>(elapsed).count();
  if (seconds <= 0) return 0;
  // Going from 1000 to 2500 bytes in 600 ms gives 1500 / 0.6 = 2500.
  const long double rate = std::round(static_cast<long double>(after - before) / seconds);
  if (rate >= static_cast<long double>(max_u64)) return max_u64;
  return static_cast<std::uint64_t>(rate);
}

std::optional<supervisor::NetworkTrafficSnapshot> TrafficRateTracker::update(
    const std::vector<supervisor::GenerationSnapshot>& generations, std::chrono::steady_clock::time_point now) {
  supervisor::NetworkTrafficSnapshot totals;
  std::set<std::string> seen;
  bool any = false;
  for (const supervisor::GenerationSnapshot& generation : generations) {
    if (!generation.network_tx_bytes || !generation.network_rx_bytes) continue;
    const std::uint64_t tx = *generation.network_tx_bytes;
    const std::uint64_t rx = *generation.network_rx_bytes;
    const std::string key = key_of(generation);
    seen.insert(key);
    std::uint64_t tx_rate = 0;
    std::uint64_t rx_rate = 0;
    if (auto it = entries_.find(key); it != entries_.end()) {
      Measurement& last = it->second;
      const auto elapsed = now - last.measured_at;
      // A sooner call leaves the old reading and its time untouched: calls at 0, 300 and 600 ms
      // measure over the full 600 ms.
      if (elapsed >= min_rate_interval) {
        last.tx_rate = rate_of(last.tx_bytes, tx, elapsed);
        last.rx_rate = rate_of(last.rx_bytes, rx, elapsed);
        last.tx_bytes = tx;
        last.rx_bytes = rx;
        last.measured_at = now;
      }
      tx_rate = last.tx_rate;
      rx_rate = last.rx_rate;
    } else {
      // A first sighting has nothing to compare with, so it adds bytes but a zero rate.
      entries_.emplace(key, Measurement{tx, rx, 0, 0, now});
    }
    totals.tx_bytes = saturating_add(totals.tx_bytes, tx);
    totals.rx_bytes = saturating_add(totals.rx_bytes, rx);
    totals.tx_rate_bytes_per_sec = saturating_add(totals.tx_rate_bytes_per_sec, tx_rate);
    totals.rx_rate_bytes_per_sec = saturating_add(totals.rx_rate_bytes_per_sec, rx_rate);
    any = true;
  }
  std::erase_if(entries_, [&](const auto& entry) { return !seen.contains(entry.first); });
  if (!any) return std::nullopt;
  return totals;
}

}  // namespace traffic_rate
