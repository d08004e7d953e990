// Traffic totals and rates between status documents.
#include "supervisor/traffic_rate.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using supervisor::GenerationSnapshot;
using supervisor::NetworkTrafficSnapshot;

GenerationSnapshot counters(std::string slot, std::optional<std::uint32_t> pid, std::optional<std::uint64_t> tx,
                            std::optional<std::uint64_t> rx) {
  GenerationSnapshot g;
  g.slot = std::move(slot);
  g.pid = pid;
  g.network_tx_bytes = tx;
  g.network_rx_bytes = rx;
  return g;
}

TEST(TrafficRate, rates_follow_the_counters_of_each_generation) {
  traffic_rate::TrafficRateTracker tracker;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_EQ(tracker.update({counters("a", 7, 5000, 100)}, t0), (NetworkTrafficSnapshot{5000, 100, 0, 0}));
  EXPECT_EQ(tracker.update({counters("a", 7, 6000, 100)}, t0 + 1s), (NetworkTrafficSnapshot{6000, 100, 1000, 0}));
  // Sooner than 500 ms repeats the rates and keeps the last measurement.
  EXPECT_EQ(tracker.update({counters("a", 7, 9000, 100)}, t0 + 1300ms), (NetworkTrafficSnapshot{9000, 100, 1000, 0}));
  // 1,500 bytes over 1.5 s since the measurement at 1 s; received went down.
  EXPECT_EQ(tracker.update({counters("a", 7, 7500, 50)}, t0 + 2500ms), (NetworkTrafficSnapshot{7500, 50, 1000, 0}));
  // A second generation starts at rate 0 and adds to the totals.
  EXPECT_EQ(tracker.update({counters("a", 7, 8500, 50), counters("b", std::nullopt, 10, 20)}, t0 + 3500ms),
            (NetworkTrafficSnapshot{8510, 70, 1000, 0}));
  EXPECT_TRUE(tracker.entries().contains("b:0"));
  // A generation without both counters does not count; the others are forgotten.
  EXPECT_EQ(tracker.update({counters("a", 8, 1, std::nullopt)}, t0 + 4s), std::nullopt);
  EXPECT_TRUE(tracker.entries().empty());
}

TEST(TrafficRate, rounds_halves_away_from_zero_and_saturates) {
  EXPECT_EQ(traffic_rate::rate_of(0, 3, 2s), 2u);
  EXPECT_EQ(traffic_rate::rate_of(0, 5, 2s), 3u);
  EXPECT_EQ(traffic_rate::rate_of(0, 1, 3s), 0u);
  EXPECT_EQ(traffic_rate::rate_of(10, 3, 1s), 0u);
  const auto max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(traffic_rate::rate_of(0, max, 1ms), max);
  traffic_rate::TrafficRateTracker tracker;
  auto totals = tracker.update({counters("a", 1, max, max), counters("b", 2, 5, 5)}, {});
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(totals->tx_bytes, max);
  EXPECT_EQ(totals->rx_bytes, max);
}

}  // namespace
