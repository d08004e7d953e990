// The inbox through which the daemon hands events to the Agent upgrade
// coordinator.
#include "upgrade/shared_upgrades.hpp"

#include <future>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using upgrade::Event;

// Posts events to an inbox and checks how they are taken, withdrawn and waited for. Taking
// consumes: two posts of one event give a single successful take, and another event posted beside
// them stays pending until withdrawn.
TEST(UpgradeInbox, each_event_is_taken_once_and_apart_from_the_others) {
  upgrade::Inbox inbox;
  inbox.post(Event::agent_started);
  inbox.post(Event::agent_started);
  inbox.post(Event::device_bound);
  EXPECT_FALSE(inbox.take(Event::agent_update_requested));
  EXPECT_TRUE(inbox.take(Event::agent_started));
  EXPECT_FALSE(inbox.take(Event::agent_started));
  EXPECT_TRUE(inbox.pending(Event::device_bound));
  inbox.withdraw(Event::device_bound);
  EXPECT_FALSE(inbox.take(Event::device_bound));
  inbox.post(Event::upgrade_reset);
  EXPECT_TRUE(inbox.take(Event::upgrade_reset));
}

TEST(UpgradeInbox, a_post_from_another_thread_ends_a_wait_and_an_empty_inbox_times_out) {
  upgrade::Inbox inbox;
  EXPECT_FALSE(inbox.wait_for(1ms));
  auto waiting = std::async(std::launch::async, [&] { return inbox.wait_for(10s); });
  // The post may land before or after the other thread begins to wait; the result is the same,
  // because a pending event also ends a wait.
  inbox.post(Event::agent_update_requested);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  // A pending event ends a wait at once.
  EXPECT_TRUE(inbox.wait_for(10s));
}

}  // namespace
