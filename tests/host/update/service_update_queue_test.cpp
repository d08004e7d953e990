// The one decision whether a Service update asked for starts at once or
// waits for the Agent upgrade transition, and what a waiting request comes
// to on the coordinator's ticks, on a manual clock.
#include "update/service_update_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "base/clock.hpp"

namespace {

using namespace std::chrono_literals;
using service_update::ApplyRequest;
using service_update::QueuedRequest;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;
using upgrade_status::Phase;

// A snapshot from which a request can start. The earlier error is there so that tests can see
// whether a call clears it or leaves it alone.
ServiceUpdateSnapshot installable() {
  ServiceUpdateSnapshot snapshot;
  snapshot.phase = UpdatePhase::available;
  snapshot.available = true;
  snapshot.commit = "c0ffee1";
  snapshot.can_self_update = true;
  snapshot.error = "an earlier failure";
  return snapshot;
}

// Runs each phase through waits_for_agent() and request_apply() and expects the two to agree: a
// phase that waits yields a queued request, the others start at once.
TEST(ServiceUpdateQueue, a_request_waits_exactly_during_the_transition_phases_and_otherwise_starts) {
  const struct {
    Phase phase;
    bool waits;
  } cases[] = {
      {Phase::idle, false},       {Phase::preparing, true},      {Phase::coexisting, false}, {Phase::detaching, true},
      {Phase::finishing, true},   {Phase::force_applying, true}, {Phase::failed, false},
  };
  kestrune::ManualTime time;
  for (const auto& c : cases) {
    const std::string name(upgrade_status::phase_text(c.phase));
    EXPECT_EQ(service_update::waits_for_agent(c.phase), c.waits) << name;
    ServiceUpdateSnapshot snapshot = installable();
    service_update::QueuedRequestSlot queue;
    // An earlier request is replaced by a queued one and dropped by one
    // that starts.
    *queue.lock() = QueuedRequest{"0ld0ld0", time.steady() - 1h};
    auto requested = service_update::request_apply(snapshot, queue, c.phase, time.steady());
    ASSERT_TRUE(requested.has_value()) << name;
    EXPECT_EQ(*requested, c.waits ? ApplyRequest::queued : ApplyRequest::started) << name;
    // The update reads as applying whether it started or was queued; the two differ only in the
    // returned value and in the slot.
    EXPECT_EQ(snapshot.phase, UpdatePhase::applying) << name;
    EXPECT_FALSE(snapshot.error.has_value()) << name;
    // Copies the slot's content, so the lock is held for this one statement and not during the
    // checks.
    const auto queued = *queue.lock();
    ASSERT_EQ(queued.has_value(), c.waits) << name;
    if (c.waits) {
      // The commit is taken from the snapshot and replaces the earlier "0ld0ld0".
      EXPECT_EQ(queued->commit, "c0ffee1") << name;
      EXPECT_EQ(queued->queued_at, time.steady()) << name;
    }
  }
}

TEST(ServiceUpdateQueue, a_request_that_cannot_start_is_refused_and_leaves_the_update_as_it_was) {
  ServiceUpdateSnapshot snapshot = installable();
  // The phase still says available and idle does not wait, so this flag alone causes the refusal.
  snapshot.available = false;
  service_update::QueuedRequestSlot queue;
  auto requested = service_update::request_apply(snapshot, queue, Phase::idle, kestrune::SteadyTime{});
  ASSERT_FALSE(requested.has_value());
  EXPECT_EQ(requested.error(), "no installable update available, or an update is already in progress");
  EXPECT_EQ(snapshot.phase, UpdatePhase::available);
}

TEST(ServiceUpdateQueue, a_queued_request_fails_after_180_seconds_of_transition_on_the_clock_that_stamped_it) {
  kestrune::ManualTime time;
  ServiceUpdateSnapshot snapshot = installable();
  service_update::QueuedRequestSlot queue;
  ASSERT_EQ(service_update::request_apply(snapshot, queue, Phase::detaching, time.steady()), ApplyRequest::queued);
  // One second short of the limit: the request stays queued and the update stays applying.
  time.advance(179s);
  EXPECT_EQ(service_update::settle_queued(snapshot, queue, Phase::detaching, true, time.steady()), std::nullopt);
  EXPECT_EQ(snapshot.phase, UpdatePhase::applying);
  EXPECT_TRUE(queue.lock()->has_value());
  // 179 s + 1 s = 180 s since the request was stamped. The limit is inclusive, so reaching it
  // exactly is enough to fail.
  time.advance(1s);
  // Returns nullopt as it did while waiting, so the timeout shows only in the phase, the error and
  // the emptied slot.
  EXPECT_EQ(service_update::settle_queued(snapshot, queue, Phase::detaching, true, time.steady()), std::nullopt);
  EXPECT_EQ(snapshot.phase, UpdatePhase::failed);
  EXPECT_EQ(snapshot.error, "timed out waiting for Agent upgrade transition to finish before upgrading Service");
  EXPECT_FALSE(queue.lock()->has_value());
}

TEST(ServiceUpdateQueue, once_the_transition_is_over_a_queued_request_starts_is_dropped_or_finds_nothing_to_do) {
  const struct {
    const char* name;
    bool available;
    bool can_apply;
    // The commit that settle_queued() hands back to be started. It is the one stored with the
    // request, "0ld0ld0", not the snapshot's "c0ffee1".
    std::optional<std::string> started;
    UpdatePhase phase;
  } cases[] = {
      {"an installable update starts", true, true, "0ld0ld0", UpdatePhase::applying},
      {"without a way to apply it is dropped", true, false, std::nullopt, UpdatePhase::available},
      {"without an update the update is current", false, true, std::nullopt, UpdatePhase::current},
  };
  for (const auto& c : cases) {
    ServiceUpdateSnapshot snapshot = installable();
    snapshot.available = c.available;
    service_update::QueuedRequestSlot queue;
    *queue.lock() = QueuedRequest{"0ld0ld0", kestrune::SteadyTime{}};
    // Coexisting is not a waiting phase, so the request is settled now. It was stamped with the
    // same time that is passed here, 0 s of waiting, which keeps the timeout out of play.
    EXPECT_EQ(service_update::settle_queued(snapshot, queue, Phase::coexisting, c.can_apply, kestrune::SteadyTime{}),
              c.started)
        << c.name;
    EXPECT_EQ(snapshot.phase, c.phase) << c.name;
    // The slot is emptied in all three cases, so a later tick cannot settle the same request
    // again.
    EXPECT_FALSE(queue.lock()->has_value()) << c.name;
  }
  // Nothing queued: nothing changes.
  ServiceUpdateSnapshot snapshot = installable();
  service_update::QueuedRequestSlot queue;
  EXPECT_EQ(service_update::settle_queued(snapshot, queue, Phase::idle, true, kestrune::SteadyTime{}), std::nullopt);
  // Compares the whole snapshot, so the earlier error must also still be there.
  EXPECT_EQ(snapshot, installable());
}

}  // namespace
