/*
 * Checks threads that have an owner: one alone, a group that is reaped as it grows, and a fan-out
 * that waits for all its threads. Panics and missed deadlines reach the test through process-wide
 * hooks, which the fixture installs before each test and clears after it; the hook stores each
 * report in one guarded list that the tests then read. Threads meant to outlast a deadline spin on
 * a shared flag, which the test sets at its end to let them go.
 */
#include "base/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "platform/platform.hpp"
#include "support/test_support.hpp"

using namespace kestrune;
using namespace std::chrono_literals;

namespace {

struct Report {
  ThreadEnd end;
  std::string name;
  std::string message;
};

// One list serves the whole process, because the hook is a plain function with no state of its
// own. It is guarded since reports can come from a panicking thread as well as from the test's.
Guarded<std::vector<Report>>& reports() {
  static Guarded<std::vector<Report>> all;
  return all;
}

void record(ThreadEnd end, std::string_view name, std::string_view message) {
  // The views are copied into strings, so a report stays valid after the hook returns.
  reports().lock()->push_back({end, std::string(name), std::string(message)});
}

// The hooks the daemon installs, with the report kept for the test.
class OwnedThreads : public ::testing::Test {
 protected:
  OwnedThreads() {
    // Reports of an earlier test would otherwise be counted in this one.
    reports().lock()->clear();
    set_thread_hooks({.name_current = platform::set_current_thread_name, .report = record});
  }
  ~OwnedThreads() override { set_thread_hooks({}); }

  // Returns a copy; the lock is let go when the statement ends, so tests can examine the reports
  // without blocking the hook.
  static std::vector<Report> reported() { return *reports().lock(); }
};

std::string current_thread_name() {
  // Zeroed, so a failed call yields an empty name and not stray bytes.
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace

TEST_F(OwnedThreads, runs_the_body_on_a_thread_with_the_given_name) {
  std::string seen;
  auto thread = OwnedThread::start("kr-worker", [&] { seen = current_thread_name(); });
  ASSERT_TRUE(thread.has_value()) << thread.error();
  // The join must come before seen is read: it is a plain string written by the other thread.
  ASSERT_TRUE(thread->join_until(std::chrono::steady_clock::now() + 5s).has_value());
  EXPECT_EQ(seen, "kr-worker");
  EXPECT_TRUE(thread->finished());
  EXPECT_TRUE(reported().empty());
}

TEST_F(OwnedThreads, a_panic_ends_that_thread_alone_is_reported_and_poisons_the_lock_it_held) {
  Guarded<int> shared;
  auto panicking = OwnedThread::start("kr-panicking", [&] {
    auto held = shared.lock();
    *held = 1;
    panic("state went bad");
  });
  ASSERT_TRUE(panicking.has_value()) << panicking.error();
  // The join succeeds even though the body panicked; the panic shows only in the report and in the
  // poisoned lock.
  ASSERT_TRUE(panicking->join_until(std::chrono::steady_clock::now() + 5s).has_value());

  const auto all = reported();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].end, ThreadEnd::panicked);
  EXPECT_EQ(all[0].name, "kr-panicking");
  EXPECT_EQ(all[0].message, "state went bad");
  EXPECT_TRUE(shared.lock().poisoned());

  // The process goes on: this thread and new ones run as before.
  std::atomic<bool> ran{false};
  auto next = OwnedThread::start("kr-next", [&] { ran = true; });
  ASSERT_TRUE(next.has_value());
  ASSERT_TRUE(next->join_until(std::chrono::steady_clock::now() + 5s).has_value());
  EXPECT_TRUE(ran);
}

TEST_F(OwnedThreads, a_thread_that_misses_the_deadline_is_reported_and_not_waited_for) {
  // Shared and captured by value, because the thread can outlive this test's own variables.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto stuck = OwnedThread::start("kr-stuck", [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  });
  ASSERT_TRUE(stuck.has_value());
  const auto before = std::chrono::steady_clock::now();
  const Status joined = stuck->join_until(before + 100ms);
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error(), "thread kr-stuck did not end in time");
  EXPECT_GE(waited, 100ms);
  EXPECT_LT(waited, 3s);
  const auto all = reported();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].end, ThreadEnd::missed_deadline);
  EXPECT_EQ(all[0].message, "thread kr-stuck did not end in time");
  // The owner holds nothing any more; the thread lets go of its own share.
  EXPECT_TRUE(stuck->join_until(std::chrono::steady_clock::now()).has_value());
  // Lets the abandoned thread leave its loop.
  release->store(true);
}

TEST_F(OwnedThreads, a_refused_start_is_a_failure_text) {
  // A default stack no system can map makes every new thread fail to start.
  pthread_attr_t huge;
  ASSERT_EQ(pthread_attr_init(&huge), 0);
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  // 2 to the 46th bytes is 64 TiB of stack for each new thread.
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 46), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto thread = OwnedThread::start("kr-refused", [] {});
  // The old default comes back before the result is checked, so a failed check cannot leave later
  // tests unable to start threads.
  ASSERT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_FALSE(thread.has_value());
  EXPECT_EQ(thread.error(), "failed to spawn thread");
}

TEST_F(OwnedThreads, a_group_joins_finished_threads_as_new_ones_start_and_the_rest_at_the_end) {
  ThreadGroup group;
  auto release = std::make_shared<std::atomic<bool>>(false);
  const auto waiting = [release] {
    while (!release->load()) std::this_thread::sleep_for(5ms);
  };
  ASSERT_TRUE(group.start("kr-quick", [] {}).has_value());
  ASSERT_TRUE(group.start("kr-waiting", waiting).has_value());
  // The quick one is joined once it has ended; the waiting one is kept.
  EXPECT_TRUE(testsupport::wait_until([&] { return group.reap() == 1; }, 5s));
  ASSERT_TRUE(group.start("kr-stuck", waiting).has_value());
  EXPECT_EQ(group.reap(), 2u);
  const Status joined = group.join_until(std::chrono::steady_clock::now() + 50ms);
  ASSERT_FALSE(joined.has_value());
  // The failures are listed in the order the threads were started, separated by a semicolon.
  EXPECT_EQ(joined.error(), "thread kr-waiting did not end in time; thread kr-stuck did not end in time");
  // Threads that missed the deadline are dropped from the group as well.
  EXPECT_EQ(group.reap(), 0u);
  release->store(true);
}

TEST_F(OwnedThreads, fan_out_names_and_joins_every_thread_and_says_which_one_panicked) {
  Guarded<std::vector<std::string>> names;
  std::atomic<int> ran{0};
  std::vector<bool> completed;
  {
    FanOut fan_out;
    for (const char* name : {"kr-fan-a", "kr-fan-b", "kr-fan-c"}) {
      // Whether to panic is worked out while the closure is built, so it does not depend on the
      // loop's name changing later.
      ASSERT_TRUE(fan_out.start(name, [&, panics = std::string(name) == "kr-fan-b"] {
                           // The lock is released at the end of this statement, so the later panic
                           // does not poison the names.
                           names.lock()->push_back(current_thread_name());
                           // The join waits however long a thread takes.
                           std::this_thread::sleep_for(50ms);
                           if (panics) panic("worker failed");
                           ++ran;
                         })
                      .has_value());
    }
    completed = fan_out.join();
    // The panic comes before the increment, so two of the three threads count.
    EXPECT_EQ(ran.load(), 2);
  }
  // One entry for each thread in starting order; false marks the one that panicked.
  EXPECT_EQ(completed, (std::vector<bool>{true, false, true}));
  auto seen = *names.lock();
  // The threads add their names in whatever order they run, so the list is sorted before it is
  // compared.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"kr-fan-a", "kr-fan-b", "kr-fan-c"}));
  const auto all = reported();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "kr-fan-b");
  EXPECT_EQ(all[0].message, "worker failed");
}

TEST_F(OwnedThreads, a_dropped_fan_out_joins_its_threads_first) {
  std::atomic<bool> finished{false};
  {
    // The inner block ends the fan-out's life before the flag is read, so only a destructor that
    // joins can make the test pass.
    FanOut fan_out;
    ASSERT_TRUE(fan_out.start("kr-fan-late", [&] {
                         std::this_thread::sleep_for(50ms);
                         finished = true;
                       })
                    .has_value());
  }
  EXPECT_TRUE(finished.load());
}
