// The order and deadlines of the daemon's shutdown stages.
#include "control/control.hpp"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ShutdownStages, the_stages_after_one_that_waits_to_its_end_share_the_whole_budget) {
  // The coordinator's stage may take longer than the whole join budget; the
  // stages after it still get the full budget from when it ended.
  constexpr std::chrono::milliseconds budget = 50ms;
  std::optional<Clock::time_point> long_stage_ended;
  std::vector<Clock::time_point> later_deadlines;
  const control::ShutdownStage stages[] = {
      {.name = "long",
       .needs_success = true,
       .waits_to_end = true,
       .run =
           [&](Clock::time_point deadline) {
             EXPECT_EQ(deadline, Clock::time_point::max());
             // Ends strictly later than it began, as any real join does.
             const auto began = Clock::now();
             while (Clock::now() == began) {
             }
             long_stage_ended = Clock::now();
             return kestrune::Status();
           }},
      {.name = "stop serving",
       .needs_success = true,
       .run =
           [&](Clock::time_point deadline) {
             later_deadlines.push_back(deadline);
             return kestrune::Status();
           }},
      {.name = "threads",
       .run =
           [&](Clock::time_point deadline) {
             later_deadlines.push_back(deadline);
             return kestrune::Status();
           }},
  };
  EXPECT_EQ(control::shut_down({}, stages, budget), kestrune::Status());
  ASSERT_TRUE(long_stage_ended);
  ASSERT_EQ(later_deadlines.size(), 2u);
  EXPECT_GE(later_deadlines[0], *long_stage_ended + budget);
  EXPECT_EQ(later_deadlines[1], later_deadlines[0]) << "one deadline shared by the rest";
}

}  // namespace
