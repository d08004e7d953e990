// The Agent upgrade record on a manual clock: targets, staged releases,
// back-offs and the status it shows.
#include "upgrade/agent_upgrades.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <regex>

#include "base/clock.hpp"

namespace {

using namespace std::chrono_literals;
using agent_update::PreparedAgent;
using agent_update::Release;
using kestrune::ManualTime;
using layout::Slot;
using upgrade::AgentUpgrades;
using upgrade::Coexistence;
using upgrade::Handover;
using upgrade_status::BlockingReason;
using upgrade_status::Phase;

Release release(std::string commit, std::string tag = "v2.0.0") {
  Release found;
  found.commit = std::move(commit);
  found.tag = std::move(tag);
  found.built_at = "2026-12-01T00:00:00Z";
  return found;
}

// The default slot is b because the fixtures treat a as the slot of the running Agent and b as
// that of the new one.
PreparedAgent staged(std::string commit, Slot slot = Slot::b) {
  PreparedAgent agent;
  agent.slot = slot;
  agent.binary = "/x/agent";
  agent.release = release(std::move(commit));
  return agent;
}

Coexistence coexistence() {
  Coexistence c;
  c.old_slot = Slot::a;
  c.new_slot = Slot::b;
  return c;
}

// `time` must stay declared before `record`, since members are initialised in declaration order
// and the record is built from the clock. Each TEST_F gets a fresh fixture, so neither clock nor
// record carries over between tests.
struct Record : ::testing::Test {
  ManualTime time;
  AgentUpgrades record{time};
  // What each slot's Agent reported as its commit.
  std::map<Slot, std::string> commits;

  // Feeds the record a found release as an update check would, with `commits` standing in for what
  // the slots recorded. `live` lists the slots with a running Agent, and `current` counts when
  // none is live.
  void refresh(const Release& found, std::vector<Slot> live, Slot current = Slot::a) {
    record.refresh_target(
        found,
        [&](Slot slot) -> std::optional<std::string> {
          // A slot missing from the map yields nullopt, which means an unknown commit rather than
          // an empty one.
          if (auto it = commits.find(slot); it != commits.end()) return it->second;
          return std::nullopt;
        },
        current, live);
  }
};

TEST_F(Record, a_release_becomes_the_target_unless_a_live_or_current_slot_or_the_staged_release_has_it) {
  struct Case {
    const char* name;
    std::map<Slot, std::string> commits;
    std::vector<Slot> live;
    std::optional<std::string> prepared;
    bool target;
    bool recheck_armed;
  };
  // The release found is "new" in each row and the current slot is a. The recheck is armed by two
  // live slots, whether or not a target results: the row where b already runs "new" has no target
  // but is armed.
  const Case cases[] = {
      {"one live slot runs another commit", {{Slot::a, "old"}}, {Slot::a}, {}, true, false},
      {"the live slot runs it", {{Slot::a, "new"}}, {Slot::a}, {}, false, false},
      {"the other of two live slots runs it", {{Slot::a, "old"}, {Slot::b, "new"}}, {Slot::a, Slot::b}, {}, false,
       true},
      {"two live slots run older commits", {{Slot::a, "old"}, {Slot::b, "older"}}, {Slot::a, Slot::b}, {}, true,
       true},
      {"no live slot, the current slot recorded it", {{Slot::a, "new"}}, {}, {}, false, false},
      {"no live slot, nothing recorded", {}, {}, {}, true, false},
      {"the staged release has it", {{Slot::a, "old"}}, {Slot::a}, "new", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one record, so without this a target or staged release from one row would
    // leak into the next.
    record.reset();
    commits = c.commits;
    // The release has to be staged before the refresh, because the refresh is what compares the
    // found commit with it.
    if (c.prepared) record.prepared(staged(*c.prepared));
    refresh(release("new"), c.live);
    EXPECT_EQ(record.target().has_value(), c.target);
    EXPECT_EQ(record.recheck_armed(), c.recheck_armed);
  }
}

TEST_F(Record, a_different_release_drops_the_staged_one_and_its_retry) {
  commits = {{Slot::a, "old"}};
  // A start that failed once left a retry time and a passed self-check.
  record.prepared(staged("mid"));
  Handover& handover = record.handover();
  handover.mark_new_generation_checked();
  // take_prepared moves the staged release out, as a start does, and retry_promotion puts it back
  // with a retry time. An empty result means the release was kept for another try; a value would
  // mean it was handed back to the caller.
  ASSERT_FALSE(handover.retry_promotion(handover.take_prepared(), time.steady()).has_value());
  ASSERT_TRUE(handover.promotion_retry_at().has_value());
  // The staged commit is "mid" and the found one "new", so the staged release is outdated, and the
  // state tied to starting it must go as well.
  refresh(release("new"), {Slot::a});
  EXPECT_FALSE(handover.prepared() != nullptr);
  EXPECT_FALSE(handover.promotion_retry_at().has_value());
  EXPECT_FALSE(handover.new_generation_checked());
  ASSERT_TRUE(record.target().has_value());
  EXPECT_EQ(record.target()->commit, "new");
  // During a coexistence the staged release belongs to the hand-over.
  handover.start_coexisting(coexistence(), staged("mid"));
  // The same mismatch as above, "mid" against "newer", but now with a coexistence under way.
  refresh(release("newer"), {Slot::a, Slot::b});
  EXPECT_TRUE(handover.prepared() != nullptr);
}

TEST_F(Record, a_target_found_during_a_coexistence_is_rechecked_only_once_it_is_over_and_deferred_after_failure) {
  commits = {{Slot::a, "old"}, {Slot::b, "mid"}};
  record.handover().start_coexisting(coexistence(), std::nullopt);
  refresh(release("new"), {Slot::a, Slot::b});
  ASSERT_TRUE(record.recheck_armed());
  // While the coexistence lasts, the count passed in makes no difference. Once it is finished, 2
  // still holds the recheck back, and 1 or 0 lets it through.
  EXPECT_FALSE(record.needs_recheck(2));
  EXPECT_FALSE(record.needs_recheck(1));
  record.handover().finished();
  EXPECT_FALSE(record.needs_recheck(2));
  EXPECT_TRUE(record.needs_recheck(1));
  EXPECT_TRUE(record.needs_recheck(0));
  // Deferring sets a wait of 60 seconds: nothing is due after 59 seconds, and the recheck is due
  // again at exactly 60.
  record.defer_target_recheck();
  time.advance(59s);
  EXPECT_FALSE(record.needs_recheck(1));
  time.advance(1s);
  EXPECT_TRUE(record.needs_recheck(1));
  (void)record.take_target();
  EXPECT_FALSE(record.needs_recheck(1));
}

TEST_F(Record, five_failed_starts_are_retried_after_growing_waits_and_the_sixth_gives_the_release_back) {
  // One wait for each failed start that is retried. The fourth is 15 seconds, not 16, so the
  // sequence is not plain doubling.
  const std::chrono::seconds waits[] = {2s, 4s, 8s, 15s, 30s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(record.retry_promotion(staged("new"), time.steady()).has_value());
    ASSERT_TRUE(record.handover().prepared() != nullptr);
    // The clock has not moved since the call, so the difference is exactly the wait chosen for
    // this attempt.
    EXPECT_EQ(*record.handover().promotion_retry_at(), time.steady() + waits[i]);
    EXPECT_EQ(record.handover().promotion_attempts(), i + 1);
    (void)record.handover().take_prepared();
    // Moves to the moment the retry falls due, so that the next failure is measured from there.
    time.advance(waits[i]);
  }
  // All five waits are used up, so this call returns the release instead of staging it again, and
  // the caller owns it from here.
  auto given_back = record.retry_promotion(staged("new"), time.steady());
  ASSERT_TRUE(given_back.has_value());
  EXPECT_EQ(given_back->release.commit, "new");
  EXPECT_FALSE(record.handover().prepared() != nullptr);
  EXPECT_FALSE(record.handover().promotion_retry_at().has_value());
  // The next Agent check is pushed an hour out.
  EXPECT_EQ(record.check_schedule().last_attempt, time.steady());
  EXPECT_EQ(record.check_schedule().scheduled_due, time.steady() + 3600s);
  // Both clocks are one second short of the hour, so neither may make the check due early.
  EXPECT_FALSE(record.check_schedule().due(time.steady() + 3599s, time.wall() + 3599s));
  // A failure after a successful start counts from the first wait again.
  EXPECT_FALSE(record.retry_promotion(staged("new"), time.steady()).has_value());
  EXPECT_EQ(*record.handover().promotion_retry_at(), time.steady() + 2s);
}

TEST(UpgradeBackoff, release_waits_and_handoff_retries_grow_to_their_ceiling_and_counters_saturate) {
  // The entry 1000 lies far beyond the point where the ceiling is reached, where an unbounded
  // doubling would have overflowed.
  const std::uint64_t n[] = {1, 2, 3, 4, 5, 6, 7, 1000};
  const std::chrono::seconds release[] = {1s, 2s, 4s, 8s, 15s, 30s, 30s, 30s};
  const std::chrono::seconds handoffs[] = {2s, 4s, 8s, 15s, 30s, 60s, 60s, 60s};
  for (std::size_t i = 0; i < std::size(n); ++i) {
    EXPECT_EQ(upgrade::release_wait_backoff(n[i]), release[i]) << n[i];
    EXPECT_EQ(upgrade::handoff_backoff(n[i]), handoffs[i]) << n[i];
  }
  const kestrune::SteadyTime now{};
  upgrade::ReleaseWait wait;
  // One more increment would wrap this unsigned counter to zero and lose the long wait, so it has
  // to stay at its maximum and keep giving 30 seconds.
  wait.busy_polls = std::numeric_limits<std::uint64_t>::max();
  wait.changed = true;
  // The result is true because {"s1"} differs from the empty list the wait started with. The
  // `changed` flag, set by hand above, is cleared by the same call.
  EXPECT_TRUE(wait.record_busy(now, {"s1"}));
  EXPECT_EQ(wait.busy_polls, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*wait.next_poll_at, now + 30s);
  EXPECT_FALSE(wait.changed);
  upgrade::Handover handover;
  handover.start_coexisting(Coexistence{}, std::nullopt);
  // This reference points into the coexistence held by `handover`, so it shows what the detach
  // calls below change.
  upgrade::Handoff& handoff = handover.coexistence().handoff;
  handoff.retries = std::numeric_limits<std::uint32_t>::max();
  // A detach has to begin before it can fail; the failure then takes the stage back to coexisting,
  // from where it can be retried.
  handover.detach_begun(now);
  handover.detach_failed(now, "old Agent detach handoff failed");
  EXPECT_EQ(handoff.retries, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(*handoff.retry_at, now + 60s);
  EXPECT_EQ(handover.stage(), upgrade::Stage::coexisting);
  EXPECT_EQ(handoff.last_error, "old Agent detach handoff failed");
}

TEST(UpgradeBackoff, a_busy_list_seen_again_is_no_change_and_a_reset_starts_the_waits_over) {
  const kestrune::SteadyTime now{};
  upgrade::ReleaseWait wait;
  EXPECT_TRUE(wait.record_busy(now, {"claude:1", "codex:2"}));
  EXPECT_EQ(*wait.next_poll_at, now + 1s);
  // The return value tells only whether the list changed. The poll still counts, so the wait grows
  // from 1 to 2 seconds.
  EXPECT_FALSE(wait.record_busy(now, {"claude:1", "codex:2"}));
  EXPECT_EQ(*wait.next_poll_at, now + 2s);
  // A shorter list is a change, yet it does not restart the waits: this is the third busy poll, so
  // 4 seconds.
  EXPECT_TRUE(wait.record_busy(now, {"claude:1"}));
  EXPECT_EQ(*wait.next_poll_at, now + 4s);
  wait.reset();
  EXPECT_EQ(wait.busy_polls, 0U);
  EXPECT_FALSE(wait.next_poll_at.has_value());
  // The same list was seen just before the reset and counts as a change again, so the reset
  // forgets the list along with the counter.
  EXPECT_TRUE(wait.record_busy(now, {"claude:1"}));
  EXPECT_EQ(*wait.next_poll_at, now + 1s);
}

TEST_F(Record, status_shows_the_phase_the_target_and_the_detach_backoff_rounded_up) {
  // A record with nothing under way must equal a default snapshot, field by field.
  EXPECT_EQ(record.status(), upgrade_status::AgentUpgradeSnapshot{});
  record.prepared(staged("new"));
  auto status = record.status();
  EXPECT_EQ(status.phase, Phase::preparing);
  ASSERT_TRUE(status.pending_target.has_value());
  EXPECT_EQ(status.pending_target->commit, "new");
  EXPECT_EQ(status.pending_target->version, "v2.0.0");
  // A target found later is what the upgrade heads for.
  Handover& handover = record.handover();
  handover.start_coexisting(coexistence(), handover.take_prepared());
  // The tag "---" is not shown as a version, so the commit takes its place. The live commits
  // matter too: neither is "newer", which is why this becomes a target.
  refresh(release("newer", "---"), {Slot::a, Slot::b});
  ASSERT_TRUE(handover.prepared() != nullptr);
  // The staged "new" is still present, as the line above asserts, so this shows that the found
  // target takes precedence over it.
  EXPECT_EQ(record.status().pending_target->version, "newer");

  Coexistence& c = handover.coexistence();
  c.coexisting_since = "2026-12-17T05:00:00Z";
  c.old_sessions_active = true;
  EXPECT_EQ(record.status().phase, Phase::coexisting);
  EXPECT_EQ(record.status().blocking_reason, BlockingReason::old_sessions_active);
  // The failure counts one retry and returns the phase to coexisting. The retry time it chose is
  // then replaced by one 1200 ms away, to have a fraction of a second to round: 1.2 becomes 2.
  handover.detach_begun(time.steady());
  handover.detach_failed(time.steady(), "old Agent failed to begin detach");
  c.handoff.retry_at = time.steady() + 1200ms;
  status = record.status();
  EXPECT_EQ(status.phase, Phase::coexisting);
  EXPECT_EQ(status.blocking_reason, BlockingReason::detach_retry_backoff);
  EXPECT_EQ(status.next_retry_seconds, 2U);
  EXPECT_EQ(status.detach_retry_count, 1U);
  EXPECT_EQ(status.last_detach_error, "old Agent failed to begin detach");
  EXPECT_EQ(status.coexisting_since, "2026-12-17T05:00:00Z");
  time.advance(1200ms);  // the retry time is now: still waiting
  EXPECT_EQ(record.status().next_retry_seconds, 0U);
  // The back-off ends strictly after the retry time, so a single nanosecond is enough. The reason
  // then falls back to the old sessions, whose flag was never cleared.
  time.advance(1ns);
  EXPECT_EQ(record.status().blocking_reason, BlockingReason::old_sessions_active);
  EXPECT_FALSE(record.status().next_retry_seconds.has_value());
  handover.detach_begun(time.steady());
  EXPECT_EQ(record.status().phase, Phase::detaching);
  // A finished detach moves the phase on to finishing and clears the retry count, which was 1
  // after the failure above.
  handover.detach_finished(time.steady());
  EXPECT_EQ(record.status().phase, Phase::finishing);
  EXPECT_EQ(record.status().detach_retry_count, 0U);

  // A confirmed revocation hides the target.
  record.authorization().revoked = true;
  EXPECT_FALSE(record.status().pending_target.has_value());
  // `at` throws for a missing key, so these lines also require that absent values are written as
  // null and not left out.
  const auto json = record.status().to_json();
  EXPECT_TRUE(json.at("pending_target").is_null());
  EXPECT_TRUE(json.at("next_retry_seconds").is_null());
}

TEST_F(Record, reset_forgets_the_upgrade_but_keeps_authorization_and_the_schedule) {
  record.prepared(staged("new"));
  record.handover().start_coexisting(coexistence(), staged("new"));
  // Found while two generations live: a target with the recheck armed.
  commits = {{Slot::a, "old"}, {Slot::b, "new"}};
  refresh(release("newer"), {Slot::a, Slot::b});
  // Confirms that there is something to forget; otherwise the checks after the reset could pass on
  // a record that never held a target.
  ASSERT_TRUE(record.target() && record.recheck_armed());
  record.authorization().revoked_credentials = {"cred-1"};
  record.authorization().pending_refreshes = {Slot::a};
  record.authorization().revoked = true;
  // Starting a check sets the next due time, which is saved here so that it can be compared after
  // the reset.
  record.check_schedule().mark_started(time.steady());
  const auto schedule = record.check_schedule().scheduled_due;
  record.reset();
  // Anything still set here would tie the next upgrade to the abandoned one, including the commit
  // remembered from the last staged release.
  EXPECT_FALSE(record.handover().prepared() || record.target() || record.handover().coexisting() ||
               record.last_prepared_commit());
  EXPECT_FALSE(record.recheck_armed());
  EXPECT_EQ(record.status().phase, Phase::idle);
  EXPECT_EQ(record.authorization().revoked_credentials.size(), 1U);
  EXPECT_EQ(record.authorization().pending_refreshes.size(), 1U);
  EXPECT_TRUE(record.authorization().revoked);
  EXPECT_EQ(record.check_schedule().scheduled_due, schedule);
}

TEST_F(Record, resume_authorization_queues_refreshes_and_restarts_a_handoff_not_yet_finishing) {
  Handover& handover = record.handover();
  handover.start_coexisting(coexistence(), std::nullopt);
  upgrade::Handoff& handoff = handover.coexistence().handoff;
  // Begin, fail, begin again leaves a retry count, an error and a start time all set at once, so
  // the resume has something to clear in each field.
  handover.detach_begun(time.steady());
  handover.detach_failed(time.steady(), "x");
  handover.detach_begun(time.steady());
  handover.coexistence().committed = true;
  // Besides queuing both slots, this takes the stage from detaching back to coexisting and
  // withdraws `committed`, so the hand-off starts from its beginning.
  record.resume_authorization({Slot::a, Slot::b});
  EXPECT_EQ(record.authorization().pending_refreshes, (std::set<Slot>{Slot::a, Slot::b}));
  EXPECT_EQ(handoff.retries, 0U);
  EXPECT_FALSE(handoff.retry_at || handoff.started_at || handoff.last_error);
  EXPECT_FALSE(handover.coexistence().committed);
  EXPECT_EQ(handover.stage(), upgrade::Stage::coexisting);
  // A hand-off that already sent "detach.finish" is left alone.
  handover.detach_begun(time.steady());
  // From here a restart would repeat a step already sent, so the resume must change neither the
  // stage nor the retry count.
  handover.finish_sent(upgrade::FinishStep::after_cloud_handoff);
  // Set by hand to a value that a restart would visibly reset to 0.
  handoff.retries = 3;
  record.resume_authorization({Slot::a});
  EXPECT_EQ(handoff.retries, 3U);
  EXPECT_EQ(handover.stage(), upgrade::Stage::detaching);
}

TEST_F(Record, gives_each_relay_connect_three_seconds_unless_told_otherwise) {
  // The hand-over tests shorten the bound; the daemon keeps this one.
  EXPECT_EQ(record.relay_connect_timeout(), 3s);
}

TEST(UpgradeFaults, a_start_error_gets_a_promotion_code_unless_it_carries_an_upgrade_code) {
  const std::pair<const char*, const char*> cases[] = {
      {"self_check_failed: Agent said no", "self_check_failed: Agent said no"},
      {"Agent handshake timed out", "promote_timeout: Agent handshake timed out"},
      {"call timeout after 15s", "promote_timeout: call timeout after 15s"},
      {"old Agent has not been confirmed exited", "promote_failed: old Agent has not been confirmed exited"},
  };
  // An error that already starts with an upgrade code passes unchanged. Otherwise "timed out" or
  // "timeout" in the text gives promote_timeout, and the rest gets promote_failed; the original
  // text is kept after the code.
  for (const auto& [error, expected] : cases) EXPECT_EQ(upgrade::promotion_fault(error), expected);
}

TEST(UpgradeFaults, the_utc_timestamp_comes_from_date_and_is_absent_without_it) {
  const auto stamp = upgrade::utc_timestamp();
  ASSERT_TRUE(stamp.has_value());
  // regex_match has to cover the whole string, so a trailing newline from the command's output
  // would fail here.
  EXPECT_TRUE(std::regex_match(*stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << *stamp;
  // Copied into a string because the pointer from getenv may no longer be valid once setenv
  // changes the variable.
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  // With no directory to find the command in, the call must return nothing. PATH is restored
  // before the result is checked, so later tests in this process can still run programs.
  const auto missing = upgrade::utc_timestamp();
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
