/*
 * Checks the ways threads here are told to stop: a token shared by its copies, a single-value
 * channel whose wait can watch such a token, a worker that runs passes at a period, and a flag
 * that hands out a new token after each stop. Helper threads sleep briefly and then act, while the
 * waits under test get deadlines far longer, so a signal that was missed shows up as a wrong
 * result.
 */
#include "base/stop_token.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/one_shot.hpp"
#include "base/periodic.hpp"

using namespace kestrune;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopToken, is_set_once_for_every_copy_and_ends_a_wait_at_once) {
  StopToken stop;
  const StopToken copy = stop;
  EXPECT_FALSE(copy.stop_requested());
  EXPECT_FALSE(stopped(&copy));
  // A null token counts as one that never stops, so callers without a token need no check of their
  // own.
  EXPECT_FALSE(stopped(nullptr));
  // Not stopped: the wait lasts until its deadline.
  const auto before = Clock::now();
  EXPECT_FALSE(copy.wait_for(30ms));
  EXPECT_GE(Clock::now() - before, 30ms);

  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  // True means the stop ended the wait; reaching the deadline would give false.
  EXPECT_TRUE(copy.wait_until(Clock::now() + 60s));
  stopper.join();
  EXPECT_TRUE(copy.stop_requested());
  stop.request_stop();
  // Even a wait of no length reports a stop that has already happened.
  EXPECT_TRUE(copy.wait_for(0ms));
}

TEST(StopToken, runs_a_subscription_once_on_stop_or_at_once_when_already_stopped_and_never_after_it_is_dropped) {
  StopToken stop;
  int early = 0, dropped = 0, late = 0;
  // The subscription lasts as long as the returned handle, so the handle has to be kept in a
  // variable.
  auto kept = stop.subscribe([&] { ++early; });
  {
    // This handle dies at the end of its block, before the stop, so its callback must not run.
    auto gone = stop.subscribe([&] { ++dropped; });
  }
  stop.request_stop();
  stop.request_stop();
  EXPECT_EQ(early, 1);
  EXPECT_EQ(dropped, 0);
  // With the token already stopped, the callback runs before subscribe returns.
  auto after = stop.subscribe([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(OneShot, delivers_one_value_or_says_the_sender_left_or_the_token_stopped) {
  {
    auto [sender, receiver] = one_shot<std::string>();
    // The thread owns the sender; its second send must not replace the first value.
    std::thread sending([sender = std::move(sender)]() mutable {
      sender.send("first");
      sender.send("second");
    });
    std::optional<std::string> got;
    EXPECT_EQ(receiver.wait_until(Clock::now() + 60s, got), OneShotReceiver<std::string>::Wait::value);
    EXPECT_EQ(got, "first");
    sending.join();
  }
  {
    auto [sender, receiver] = one_shot<int>();
    // The closure is destroyed with its thread without having sent, and that ends the receiver's
    // wait as closed.
    std::thread leaving([sender = std::move(sender)] {});
    std::optional<int> got;
    EXPECT_EQ(receiver.wait(got), OneShotReceiver<int>::Wait::closed);
    EXPECT_FALSE(got);
    leaving.join();
  }
  {
    auto [sender, receiver] = one_shot<int>();
    std::optional<int> got;
    // A timeout does not use up the receiver: the same one goes on to report a stop and then a
    // value.
    EXPECT_EQ(receiver.wait_until(Clock::now() + 10ms, got), OneShotReceiver<int>::Wait::timed_out);
    StopToken stop;
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      stop.request_stop();
    });
    EXPECT_EQ(receiver.wait_until(Clock::now() + 60s, got, &stop), OneShotReceiver<int>::Wait::stopped);
    stopper.join();
    // A value already delivered wins over the stopped token.
    sender.send(7);
    EXPECT_EQ(receiver.wait_until(Clock::now() + 60s, got, &stop), OneShotReceiver<int>::Wait::value);
    EXPECT_EQ(got, 7);
  }
}

TEST(PeriodicWorker, runs_a_pass_now_and_every_period_and_stops_at_once_between_passes) {
  std::atomic<int> passes{0};
  auto worker = PeriodicWorker::start("kr-periodic", 20ms, PeriodicWorker::First::now, [&] { ++passes; });
  ASSERT_TRUE(worker.has_value()) << worker.error();
  const auto deadline = Clock::now() + 60s;
  while (passes.load() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_GE(passes.load(), 3);
  EXPECT_TRUE(worker->stop(Clock::now() + 10s).has_value());
  // Read after the stop has returned, so no pass may still be running; the 60ms below would fit
  // three more periods.
  const int stopped_at = passes.load();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(passes.load(), stopped_at);
  // Stopping a worker that has already stopped succeeds again.
  EXPECT_TRUE(worker->stop(Clock::now() + 10s).has_value());
}

TEST(PeriodicWorker, waits_a_whole_period_first_when_asked_and_is_not_woken_by_a_stop_too_late) {
  std::atomic<int> passes{0};
  auto worker = PeriodicWorker::start("kr-periodic", 3600s, PeriodicWorker::First::after_period, [&] { ++passes; });
  ASSERT_TRUE(worker.has_value()) << worker.error();
  // An hour's period: the stop must end the wait, not the period.
  const auto before = Clock::now();
  EXPECT_TRUE(worker->stop(Clock::now() + 10s).has_value());
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(passes.load(), 0);
}

TEST(PeriodicWorker, a_pass_that_panics_ends_the_worker_and_its_stop_says_so) {
  std::atomic<int> passes{0};
  auto worker = PeriodicWorker::start("kr-periodic", 10ms, PeriodicWorker::First::now, [&] {
    ++passes;
    panic("pass failed");
  });
  ASSERT_TRUE(worker.has_value()) << worker.error();
  const auto deadline = Clock::now() + 60s;
  while (passes.load() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Whether the panic has finished ending the thread or not, the stop waits for it and returns the
  // failure.
  auto stopped_worker = worker->stop(Clock::now() + 10s);
  ASSERT_FALSE(stopped_worker.has_value());
  EXPECT_EQ(stopped_worker.error(), "thread kr-periodic ended early");
  // The period is 10ms, yet no further pass follows the one that panicked.
  EXPECT_EQ(passes.load(), 1);
}

TEST(RenewableStop, stops_the_work_it_handed_a_token_and_gives_later_work_a_fresh_one) {
  RenewableStop pause;
  const StopToken before = pause.token();
  EXPECT_FALSE(pause.is_set());
  // Clearing a flag that is not set keeps the token work already holds.
  pause.set(false);
  EXPECT_FALSE(pause.token().stop_requested());
  pause.set(true);
  EXPECT_TRUE(pause.is_set());
  EXPECT_TRUE(before.stop_requested());
  EXPECT_TRUE(pause.token().stop_requested());
  pause.set(false);
  EXPECT_FALSE(pause.is_set());
  const StopToken after = pause.token();
  EXPECT_FALSE(after.stop_requested());
  // Work told to stop stays stopped.
  EXPECT_TRUE(before.stop_requested());
  // The token handed out after the clearing is tied to the next stop.
  pause.set(true);
  EXPECT_TRUE(after.stop_requested());
}
