// The hand-over between two Agent generations, run against test Agents as
// real child processes in both slots, on a manual clock.
#include "upgrade/handover.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <csignal>
#include <map>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "process/owned_command.hpp"
#include "supervisor/supervisor.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::ManualTime;
using layout::Slot;
using nlohmann::json;
using supervisor::Paths;
using supervisor::StopMode;
using supervisor::Supervisor;
using upgrade::AgentUpgrades;
using Phase = upgrade_status::Phase;

// Ends each text with a newline, so a failure message shows one error per line; an empty list
// gives an empty string.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += text + "\n";
  return out;
}

// Drives the hand-over on two clocks. The Agents are real processes, so whatever they do takes
// real time, while time_ moves only when a test advances it, and with it the record's windows,
// back-offs and limits. A test scripts the Agents' answers, starts the old one with
// serve_x_and_stage_y(), then ticks and reads back from agent_ which calls each slot received.
class HandoverTest : public testsupport::AgentFixture {
 protected:
  // The Agents are child processes that would outlive a test that failed halfway, so they are
  // stopped by force here. The body runs before the members and the base are destroyed, so the
  // data root the clean-up looks in is still there.
  ~HandoverTest() override {
    sup_.reset();
    auto cleanup = Supervisor::without_connections(paths());
    (void)cleanup.stop(StopMode::force);
  }

  // Derived only from the base fixture's root, so every Supervisor built in a test, including the
  // ones that replace another, finds the same slots and the same running Agents. The initializer
  // of sup_ calls it too, which works because the base is constructed before the members of this
  // class.
  [[nodiscard]] Paths paths() const { return Paths::for_data_root(testsupport::test_agent_program(), root_.path()); }

  // Puts a copy of the test Agent in the slot, declaring `commit` built at
  // `built_at` and able to run beside Agents built from `minimum` on.
  void install(Slot slot, const std::string& commit, const std::string& built_at,
               const std::string& minimum = "2020-01-01 00:00:00") const {
    const fs::path dir = root_ / "agent" / std::string(layout::slot_text(slot));
    fs::create_directories(dir);
    // Overwriting lets the same slot be installed again, as the table tests do on each case.
    fs::copy_file(testsupport::test_agent_program(), dir / "kestrune-agent", fs::copy_options::overwrite_existing);
    testsupport::write_file(dir / "coexist-info.json", declaration(commit, built_at, minimum).dump());
  }
  // What a release says about itself. install() writes it into the slot and serve_x_and_stage_y()
  // parses the same text for the record, so slot and record agree on the staged release. For
  // commit "y2" the tag becomes "v-y2".
  static json declaration(const std::string& commit, const std::string& built_at, const std::string& minimum) {
    return {{"version", {{"tag", "v-" + commit}, {"commit", commit}, {"build_time", built_at}}},
            {"minimum_coexisting_version", minimum},
            {"service_interface_version", 2},
            {"coexist_schema", 1}};
  }
  // Release X serving in slot "a", release Y staged in slot "b" as the
  // record's prepared release.
  void serve_x_and_stage_y(const std::string& y_minimum = "2020-01-01 00:00:00") {
    // The build times matter for the choice of hand-over: X is from January 2026 and Y accepts old
    // Agents from `y_minimum` on. With the default of 2020 both may run together; with "2026-03-01
    // 00:00:00" X is too old and the exclusive way is taken.
    install(Slot::a, "x1", "2026-01-01 00:00:00");
    install(Slot::b, "y2", "2026-02-01 00:00:00", y_minimum);
    // A failed ASSERT leaves only this helper, not the test that called it, which is also why it
    // returns void.
    ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
    auto info = agent_update::parse_coexist_info(declaration("y2", "2026-02-01 00:00:00", y_minimum).dump());
    ASSERT_TRUE(info.has_value());
    agent_update::Release release;
    release.commit = "y2";
    release.tag = "v-y2";
    release.built_at = "2026-02-01 00:00:00";
    // Only the record learns of Y here. No Agent runs in slot "b" until a tick starts one.
    record_.prepared(
        agent_update::PreparedAgent{Slot::b, root_ / "agent" / "b" / "kestrune-agent", *info, std::move(release)});
  }

  // Must not be called between a reset of sup_ and the emplace that follows, since the optional is
  // empty then.
  Supervisor& sup() { return *sup_; }

  // Stops every Agent and clears the slots, the run folder, what the test
  // Agents recorded, the upgrade record and the errors met, so that the next
  // case of a table starts from scratch.
  void start_next_case() {
    // The Agents are stopped before their folders are removed, so that none is still running from
    // a slot or writing its calls while the files go. The clock is not set back and phases_ is
    // kept, so a case must measure time from its own start.
    sup_.reset();
    (void)Supervisor::without_connections(paths()).stop(StopMode::force);
    fs::remove_all(root_ / "agent");
    fs::remove_all(root_ / "run");
    fs::remove_all(agent_.dir());
    sup_.emplace(Supervisor::without_connections(paths()));
    record_.reset();
    errors_.clear();
  }

  // One hand-over step as the coordinator runs it.
  std::optional<std::string> tick() {
    // The live slots are read afresh for each step, as Agents may have exited or been started
    // since the last one. An empty result means the step met no error, not that it made progress.
    auto live = sup().live_slots();
    if (!live) return live.error();
    return upgrade::run_handover_steps(record_, sup(), *live, start_);
  }
  // Ticks, moving the clock `step` on after each, until `done` holds; every
  // error met is kept in `errors_`.
  template <class Done>
  bool tick_until(Done done, std::chrono::seconds step = 1s, int ticks = 200) {
    // `done` is asked after a tick and before the clock moves. At least one tick is therefore
    // made, and on success the clock still stands at the instant the condition was first seen,
    // which the tests of exact waits build on. An error does not end the loop, since retries are
    // part of what is tested; 200 ticks without success do.
    for (int i = 0; i < ticks; ++i) {
      if (auto error = tick()) errors_.push_back(*error);
      // Sampled once after each tick, so a phase entered and left within one tick does not show
      // up. Ticks made by start_seamless() or directly are not recorded.
      phases_.push_back(record_.status().phase);
      if (done()) return true;
      time_.advance(step);
    }
    return false;
  }
  // A seamless start: the tick that sees the bridge up sets the routing
  // roles, and the one a window later, once the bridge has stayed up,
  // applies the routing and commits. The first error met.
  std::optional<std::string> start_seamless() {
    // An error in the first tick returns before the clock moves, so the caller sees the state just
    // as the failure left it.
    if (auto error = tick()) return error;
    time_.advance(upgrade::bridge_stay_up);
    return tick();
  }
  // One tick of the hand-over machine through its entry point, notifications
  // and authorization work first.
  std::optional<std::string> step() {
    // tick() calls the hand-over steps directly, while this goes through the record. Tests about
    // notifications or revoked authorization need this one, because tick() would pass that work
    // by.
    auto live = sup().live_slots();
    if (!live) return live.error();
    return record_.tick_with_live(sup(), *live, start_.host_version, start_.cloud);
  }
  bool handed_over_to_b() {
    // All three must hold: no coexistence left in the record, "b" the only live slot, and "b"
    // named as current. While the old process lingers, or when the live slots cannot be read, the
    // answer is false, so tick_until() goes on.
    auto live = sup().live_slots();
    return !record_.handover().coexisting() && live && *live == std::vector<Slot>{Slot::b} && sup().current_slot() == Slot::b;
  }
  // The calls of `method` the slot's Agents received, their params.
  [[nodiscard]] std::vector<json> params_of(const std::string& slot, const std::string& method) const {
    // The result keeps the order of the calls, so front() is the first and back() the latest one.
    // The calls stay readable after the Agent has exited, which lets tests check an old generation
    // that is already gone.
    std::vector<json> out;
    for (const auto& call : agent_.calls(slot))
      if (call["method"] == method) out.push_back(call["params"]);
    return out;
  }
  [[nodiscard]] std::size_t index_of(const std::string& slot, const std::string& method,
                                     const json& params = nullptr) const {
    // Gives the first match, and null `params` match any. SIZE_MAX stands for a call never made
    // and is larger than every real index, so a missing call always counts as later than one that
    // was made.
    const auto calls = agent_.calls(slot);
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i]["method"] == method && (params.is_null() || calls[i]["params"] == params)) return i;
    return SIZE_MAX;
  }

  // Declared before record_, which takes the clock in its constructor; members are built in the
  // order they are declared.
  ManualTime time_;
  AgentUpgrades record_{time_};
  // Optional so that a test can drop it and put another in its place, as after a daemon restart,
  // without touching the Agents it started.
  std::optional<Supervisor> sup_{Supervisor::without_connections(paths())};
  upgrade::StartArguments start_{"test-host", ""};
  // Filled by tick_until() and tick_on_the_spot() only; an error from a direct tick() is the
  // caller's to check.
  std::vector<std::string> errors_;
  std::vector<Phase> phases_;
};

TEST_F(HandoverTest, seamless_handover_releases_sessions_one_by_one_while_relayed_frames_flow) {
  // The two "busy" values set the order of release: s1 turns idle before s2. The relay counts
  // cross over: "a" sends 40 frames, which "b" must receive, and "b" sends 25 back to "a".
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}, {"busy", 1}}, {{"id", "codex:s2"}, {"busy", 3}}}}}},
                      {"relay_send", {{"count", 40}, {"interval_ms", 2}, {"direction", 0}}}});
  agent_.script("b", {{"relay_send", {{"count", 25}, {"interval_ms", 2}, {"direction", 1}}}});
  serve_x_and_stage_y();
  // Taken while the old generation is certain to run, so that its exit can be checked at the end.
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();

  ASSERT_EQ(start_seamless(), std::nullopt);
  ASSERT_TRUE(record_.handover().coexisting());
  EXPECT_TRUE(record_.handover().coexistence().committed);
  EXPECT_EQ(record_.status().phase, Phase::coexisting);
  EXPECT_EQ(sup().current_slot(), Slot::b) << "new sessions go to the new generation";
  // Every relayed frame crosses the bridge while both generations run.
  const auto received = [&](const std::string& slot) {
    return testsupport::read_jsonl(agent_.dir() / ("relay-received-" + slot + ".jsonl"));
  };
  // The frames travel in real time, so this waits on the real clock. No tick is made meanwhile,
  // which keeps the hand-over in coexistence until all 65 frames have arrived.
  ASSERT_TRUE(testsupport::wait_until([&] { return received("b").size() == 40 && received("a").size() == 25; }, 20s));
  // Routes count from 1, so the entry at index 0 must carry route 1 and the one at 39 route 40. A
  // lost, doubled or swapped frame shifts the numbers and fails here.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(received("b")[i]["route"], i + 1) << "in order, none lost";

  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s)) << joined(errors_);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  EXPECT_TRUE(process_identity::exited_process(old_pid));
  EXPECT_EQ(testsupport::read_file(root_ / "agent" / "current"), "b\n");
  EXPECT_EQ(record_.status().phase, Phase::idle);
  for (Phase phase : {Phase::coexisting, Phase::finishing})
    EXPECT_NE(std::find(phases_.begin(), phases_.end(), phase), phases_.end()) << static_cast<int>(phase);

  // The sessions went one by one: the briefly busy one first.
  const auto s1 = index_of("a", "routing.release.apply", {{"session_id", "claude:s1"}});
  const auto s2 = index_of("a", "routing.release.apply", {{"session_id", "codex:s2"}});
  // Both must be real indices before they are compared: a release that never happened would
  // otherwise look like a very late one.
  ASSERT_NE(s1, SIZE_MAX);
  ASSERT_NE(s2, SIZE_MAX);
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, index_of("a", "detach.begin"));
  // The new generation held back the upgrades of the providers still in use.
  const auto pauses = params_of("b", "provider.upgrades.pause");
  // The list follows the sessions not yet released: claude:s1 stands for "claude_agent_sdk" and
  // codex:s2 for "codex_app_server". Once s1 is gone only the codex entry is left, and the pause
  // is sent again in that narrower form.
  const json both = {{"capabilities", {"claude_agent_sdk", "codex_app_server"}}, {"paused", true}};
  const json codex = {{"capabilities", {"codex_app_server"}}, {"paused", true}};
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), both), pauses.end());
  EXPECT_NE(std::find(pauses.begin(), pauses.end(), codex), pauses.end());
  // s2 stays busy over several polls with the same list, yet the pause for it goes out once.
  EXPECT_EQ(std::count(pauses.begin(), pauses.end(), codex), 1) << "an unchanged busy list is not sent again";
  // The old generation handed its cloud connection over before closing.
  const auto handoff = params_of("b", "cloud.connect");
  ASSERT_FALSE(handoff.empty());
  // The new Agent is told which process it takes the connection over from.
  EXPECT_EQ(handoff.front()["previous"]["pid"], old_pid);
  EXPECT_LT(index_of("a", "detach.connecting"), index_of("a", "detach.finish"));
}

TEST_F(HandoverTest, an_old_generation_that_cannot_coexist_hands_over_exclusively_once_idle) {
  // Y needs Agents built from March on beside it; X is from January.
  agent_.script("a", {{"methods", {{"upgrade.idle", {{{"result", {{"idle", false}}}}, {{"default", true}}}}}}});
  // Scripted answers are used up one per call, and the last one serves all later calls. The old
  // Agent thus says it is busy once and gives its normal answer from then on.
  serve_x_and_stage_y("2026-03-01 00:00:00");
  // This tick takes the one busy answer. Nothing was started, so trying again on the next ticks
  // costs the old Agent nothing.
  ASSERT_EQ(tick(), std::nullopt);
  EXPECT_FALSE(record_.handover().coexisting()) << "a busy old Agent starts nothing";
  EXPECT_TRUE(record_.handover().prepared()) << "and the staged release waits";
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }));
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  // The calls that belong to running side by side must all be absent: the cloud hand-off, the
  // freezing of routing and, below, frames over a relay.
  EXPECT_EQ(index_of("a", "detach.connecting"), SIZE_MAX) << "no cloud hand-off without coexistence";
  EXPECT_EQ(index_of("a", "routing.freeze"), SIZE_MAX);
  EXPECT_FALSE(fs::exists(root_ / "test-agent" / "relay-received-b.jsonl"));
  EXPECT_FALSE(record_.handover().prepared());
}

TEST_F(HandoverTest, a_pristine_unbound_agent_is_stopped_and_replaced) {
  agent_.script("a", {{"handover", {{"pristine_unbound", true}}}});
  serve_x_and_stage_y();
  // One tick without moving the clock is enough: an Agent in this state has no bridge window to
  // wait out and goes straight to finishing.
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_TRUE(record_.handover().coexisting());
  EXPECT_EQ(record_.status().phase, Phase::finishing);
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }));
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  EXPECT_NE(index_of("a", "upgrade.unbound.stop"), SIZE_MAX);
  // The old Agent is ended by "upgrade.unbound.stop" in place of a detach, so the whole detach
  // sequence is skipped.
  EXPECT_EQ(index_of("a", "detach.begin"), SIZE_MAX);
}

// Whether the detach failed to begin or failed once begun, the hand-over
// shows coexisting again and the next try starts with a new begin.
TEST_F(HandoverTest, a_failed_detach_goes_back_to_coexisting_and_waits_out_a_growing_backoff) {
  const json busy = {{"error", {{"code", -1}, {"message", "busy"}}}};
  const json lost = {{"error", {{"code", -2}, {"message", "lost"}}}};
  agent_.script("a", {{"methods",
                       {{"detach.begin", {busy, busy, {{"default", true}}}}, {"detach.state", {lost, {{"default", true}}}}}}});
  serve_x_and_stage_y();
  ASSERT_EQ(start_seamless(), std::nullopt);  // coexisting, no sessions
  // With no sessions to release, the first tick after the start already begins the detach. The
  // failures that follow run through the back-off: 2 s after the first, 4 s after the second, 8 s
  // after the third.
  EXPECT_EQ(tick(), "promote_failed: detach_begin: busy (code -1)");
  auto status = record_.status();
  EXPECT_EQ(status.phase, Phase::coexisting) << "a failed detach goes back to coexisting";
  EXPECT_EQ(status.detach_retry_count, 1u);
  EXPECT_EQ(status.next_retry_seconds, 2u);
  EXPECT_EQ(status.blocking_reason, upgrade_status::BlockingReason::detach_retry_backoff);
  EXPECT_EQ(status.last_detach_error, "old Agent failed to begin detach");
  // The cancel is sent even though the begin was refused. No connection of the new Agent was
  // attempted yet, hence false.
  EXPECT_EQ(params_of("a", "detach.cancel").back(), json({{"may_have_registered", false}}));
  time_.advance(1s);
  EXPECT_EQ(tick(), std::nullopt) << "still waiting";
  EXPECT_TRUE(record_.awaiting_retry()) << "the failure stays shown while its retry waits";
  // One second into a wait of two: the tick must pass without asking the old Agent again.
  EXPECT_EQ(params_of("a", "detach.begin").size(), 1u);
  EXPECT_EQ(record_.status().phase, Phase::coexisting);
  time_.advance(1s);
  EXPECT_EQ(tick(), "promote_failed: detach_begin: busy (code -1)");
  EXPECT_EQ(record_.status().phase, Phase::coexisting);
  EXPECT_EQ(record_.status().next_retry_seconds, 4u);
  time_.advance(4s);
  // The third begin succeeds and the hand-off fails after it.
  EXPECT_EQ(tick(), "promote_failed: detach_handoff: lost (code -2)");
  status = record_.status();
  EXPECT_EQ(status.phase, Phase::coexisting) << "a detach that failed once begun is over too";
  EXPECT_EQ(status.last_detach_error, "old Agent detach handoff failed");
  // Both kinds of failure share one count, so two refused begins and one lost hand-off make three,
  // and the wait grows on to 8 s.
  EXPECT_EQ(status.detach_retry_count, 3u);
  EXPECT_EQ(status.next_retry_seconds, 8u);
  EXPECT_EQ(params_of("a", "detach.cancel").size(), 3u);
  EXPECT_TRUE(record_.awaiting_retry());
  time_.advance(8s);
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_NE(record_.stage(), upgrade::Stage::coexisting) << "the next begin is accepted";
  EXPECT_FALSE(record_.awaiting_retry()) << "a retry that succeeded ends the wait";
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }));
  // Two refused, one accepted and then lost, and the one that led to the end.
  EXPECT_EQ(params_of("a", "detach.begin").size(), 4u);
}

TEST_F(HandoverTest, the_old_generation_is_forced_out_after_six_failures_or_ninety_seconds) {
  struct Case {
    const char* name;
    json detach_state;
    std::chrono::seconds step;
  };
  const json failing = {{"error", {{"code", -1}, {"message", "stuck"}}}};
  const json unacknowledged = {{"result", {{"active", true}, {"acknowledged", false}}}};
  // In the second case no call fails: the old Agent keeps answering that its detach is active but
  // not acknowledged, so there is nothing to retry and only elapsed time can end it. At 10 s a
  // tick, nine steps make up the 90 s.
  const Case cases[] = {{"six failures", failing, 60s}, {"ninety seconds", unacknowledged, 10s}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script("a", {{"methods", {{"detach.state", c.detach_state}}}});
    serve_x_and_stage_y();
    const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
    ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, c.step));
    EXPECT_TRUE(process_identity::exited_process(old_pid));
    // Without a "detach.finish" the old process cannot have closed by agreement, so its exit shows
    // that it was stopped by force.
    EXPECT_EQ(params_of("a", "detach.finish").size(), 0u);
    start_next_case();
  }
}

TEST_F(HandoverTest, an_old_generation_that_closes_but_stays_is_stopped_after_the_exit_wait) {
  agent_.script("a", {{"handover", {{"exit_on_finish", false}}}});
  serve_x_and_stage_y();
  // tick_until() leaves the clock where finishing was first seen, so the 29 s and the 1 s below
  // add up to exactly the 30 s of the exit wait.
  ASSERT_TRUE(tick_until([&] { return record_.status().phase == Phase::finishing; }));
  time_.advance(29s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(record_.status().phase, Phase::finishing) << "still within the exit wait";
  time_.advance(1s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_TRUE(handed_over_to_b()) << "stopped by force once the 30 s are up";
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }));
}

// Steps a test must take on one instant of the clock: what the Agents
// answer takes real time, so these tick until the step is seen.
class HandoverEdges : public HandoverTest {
 protected:
  // Like tick_until() but without moving the clock: it repeats the tick for up to 20 s of real
  // time. An error that persists is added on each try, and phases_ is not filled.
  template <class Done>
  bool tick_on_the_spot(Done done) {
    return testsupport::wait_until(
        [&] {
          if (auto error = tick()) errors_.push_back(*error);
          return done();
        },
        20s);
  }
};

// The limit counts from the first accepted "detach.begin"; one second short
// of it the old generation is still asked, at it it is stopped.
TEST_F(HandoverEdges, the_detach_limit_stops_the_old_generation_at_ninety_seconds_and_not_before) {
  // The old Agent never acknowledges its detach: only the limit ends it.
  agent_.script("a", {{"handover", {{"acknowledge_after", 1'000'000}}}});
  serve_x_and_stage_y();
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
  ASSERT_EQ(start_seamless(), std::nullopt);
  // The clock has not moved since the begin was accepted, so the limit starts at this instant: 89
  // s later is still inside it, and one more second reaches it.
  ASSERT_TRUE(tick_on_the_spot([&] { return record_.status().phase == Phase::detaching; }));
  // A single begin means that the limit has one clear starting point.
  ASSERT_EQ(params_of("a", "detach.begin").size(), 1u);
  time_.advance(89s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(record_.status().phase, Phase::detaching) << "still within the limit";
  EXPECT_FALSE(process_identity::exited_process(old_pid));
  time_.advance(1s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_TRUE(handed_over_to_b()) << "stopped by force once the 90 s are up";
  EXPECT_TRUE(process_identity::exited_process(old_pid));
  EXPECT_TRUE(params_of("a", "detach.finish").empty());
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

TEST_F(HandoverEdges, a_busy_old_generation_cancels_its_exclusive_detach_and_shows_coexisting_until_idle) {
  const json idle = {{"default", true}};
  const json busy = {{"result", {{"idle", false}}}};
  // Idle when the hand-over starts, busy when its detach asks, idle after.
  agent_.script("a", {{"methods", {{"upgrade.idle", {idle, busy, idle}}}}});
  serve_x_and_stage_y("2026-03-01 00:00:00");
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.status().phase, Phase::coexisting);
  ASSERT_TRUE(tick_on_the_spot([&] { return !params_of("a", "detach.cancel").empty(); }));
  EXPECT_TRUE(errors_.empty()) << "a busy old Agent is no failure: " << joined(errors_);
  // The exclusive detach is cancelled with empty params. There is no cloud hand-off in it, so
  // "may_have_registered" has nothing to tell.
  EXPECT_EQ(params_of("a", "detach.cancel"), std::vector<json>{json::object()});
  const auto status = record_.status();
  EXPECT_EQ(status.phase, Phase::coexisting) << "the cancelled detach is over";
  // Being busy is not counted as a failure, so it brings the old Agent no closer to being forced
  // out.
  EXPECT_EQ(status.detach_retry_count, 0u);
  EXPECT_FALSE(process_identity::exited_process(old_pid));
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); })) << joined(errors_);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  EXPECT_EQ(params_of("a", "detach.begin").size(), 2u) << "the next try begins a new detach";
}

TEST_F(HandoverEdges, a_detach_the_old_generation_reports_inactive_is_a_failed_hand_off) {
  // The Agent answers without an error and even says "acknowledged", but a detach that is no
  // longer active must not be carried on with.
  const json inactive = {{"result", {{"active", false}, {"acknowledged", true}, {"closing", false}}}};
  agent_.script("a", {{"methods", {{"detach.state", {inactive, {{"default", true}}}}}}});
  serve_x_and_stage_y();
  ASSERT_EQ(start_seamless(), std::nullopt);
  // Stops at the first error, which is why the list below can be compared with exactly one entry.
  ASSERT_TRUE(tick_on_the_spot([&] { return !errors_.empty(); }));
  EXPECT_EQ(errors_, std::vector<std::string>{"promote_failed: detach_handoff: old Agent detach ended unexpectedly"});
  EXPECT_TRUE(params_of("a", "detach.connecting").empty()) << "nothing is handed over";
  EXPECT_EQ(params_of("a", "detach.cancel"), std::vector<json>{json({{"may_have_registered", false}})});
  const auto status = record_.status();
  EXPECT_EQ(status.phase, Phase::coexisting);
  EXPECT_EQ(status.last_detach_error, "old Agent detach handoff failed");
  EXPECT_EQ(status.detach_retry_count, 1u);
  EXPECT_EQ(status.next_retry_seconds, 2u);
  time_.advance(2s);
  // Cleared so that the last check covers the retry alone and not the failure provoked above.
  errors_.clear();
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s)) << joined(errors_);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

// Only an Agent that already runs the staged commit ends the upgrade; one
// whose slot merely declares it keeps the release waiting.
TEST_F(HandoverEdges, a_staged_release_whose_commit_already_runs_is_dropped) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "the serving Agent runs the staged commit" : "the serving Agent runs an older one");
    serve_x_and_stage_y();
    // The serving slot's files now declare the staged commit; the Agent
    // started from them only after a restart.
    testsupport::write_file(root_ / "agent" / "a" / "coexist-info.json",
                            declaration("y2", "2026-02-01 00:00:00", "2020-01-01 00:00:00").dump());
    if (restarted) {
      ASSERT_EQ(sup().stop_slot(Slot::a), kestrune::Status());
      ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
    }
    // The commit comes from the running Agent, not from the slot's files: without a restart it is
    // still "x1" although the file already says "y2".
    ASSERT_EQ(sup().current_commit(), restarted ? "y2" : "x1");
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_FALSE(record_.handover().coexisting());
    // prepared() is null once the release is dropped. Dropping it while "x1" still serves would
    // leave the upgrade undone.
    EXPECT_EQ(record_.handover().prepared() != nullptr, !restarted);
    EXPECT_EQ(record_.status().phase, restarted ? Phase::idle : Phase::preparing);
    EXPECT_TRUE(agent_.starts("b").empty()) << "no second generation";
    start_next_case();
  }
}

// The freeze is what decides: the probe and the freeze are separate calls, and a session can
// become busy between them. A freeze that finds it busy leads to no apply, and the session is
// tried again on a later tick.
TEST_F(HandoverEdges, a_session_is_released_only_after_its_freeze_finds_it_idle) {
  // s1 is idle when probed but busy again when frozen, the first time.
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}}, {{"id", "codex:s2"}, {"busy", 1}}}}}},
                      {"methods", {{"routing.release.freeze", {{{"result", {{"idle", false}}}}, {{"default", true}}}}}}});
  // The freeze answers are scripted for the method, not for a session, so the "not idle" one goes
  // to whichever freeze comes first. That is s1's, as s1 is listed first and s2 starts out busy.
  serve_x_and_stage_y();
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); })) << joined(errors_);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  // Each session's release calls, in order.
  std::map<std::string, std::vector<std::string>> releases;
  for (const auto& call : agent_.calls("a"))
    if (call["method"] == "routing.release.freeze" || call["method"] == "routing.release.apply")
      releases[call["params"]["session_id"].get<std::string>()].push_back(call["method"].get<std::string>());
  using Calls = std::vector<std::string>;
  // The first freeze finds s1 busy, so no apply follows it; the second finds it idle and the apply
  // comes right after. s2 needs one of each.
  EXPECT_EQ(releases["claude:s1"], (Calls{"routing.release.freeze", "routing.release.freeze", "routing.release.apply"}));
  EXPECT_EQ(releases["codex:s2"], (Calls{"routing.release.freeze", "routing.release.apply"}));
}

TEST_F(HandoverEdges, an_occupancy_notification_makes_the_next_tick_poll_at_once) {
  const json changed = {{"jsonrpc", "2.0"}, {"method", "session.occupancy.changed"}, {"params", json::object()}};
  // A busy value of 1'000 keeps the session in use throughout, so the hand-over stays in
  // coexistence and each poll is one more busy poll.
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}, {"busy", 1'000}}}}}},
                      {"methods", {{"test.notify", {{"before", {changed}}, {"result", {{"ok", true}}}}}}}});
  serve_x_and_stage_y();
  // Asks for the coexistence only while there is one; before that the count is taken as 0.
  const auto busy_polls = [&] {
    return record_.handover().coexisting() ? record_.handover().coexistence().release_wait.busy_polls : 0;
  };
  // Three busy polls: the next one waits 4 s.
  ASSERT_TRUE(tick_until([&] { return busy_polls() == 3; })) << joined(errors_);
  // The clock stands at the instant of the third busy poll, so the whole back-off still lies ahead
  // and a step now must not poll.
  const auto polls = params_of("a", "routing.state").size();
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_EQ(params_of("a", "routing.state").size(), polls) << "within the back-off";
  // The script sends the notification ahead of its answer, so it has reached this side by the time
  // the call returns.
  ASSERT_TRUE(sup().call_slot(Slot::a, "test.notify", kestrune::json::Value::object()).has_value());
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_EQ(params_of("a", "routing.state").size(), polls + 1) << "the notification cut the back-off short";
  EXPECT_EQ(busy_polls(), 4u);
  EXPECT_EQ(step(), std::nullopt);
  // The extra poll found the session busy again, so a new back-off holds. A notification that
  // stayed pending would cause a poll on each step.
  EXPECT_EQ(params_of("a", "routing.state").size(), polls + 1) << "and only once";
}

TEST_F(HandoverEdges, an_old_slot_that_is_not_dead_after_all_keeps_the_hand_over_from_finishing) {
  serve_x_and_stage_y();
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
  ASSERT_TRUE(tick_until([&] { return record_.status().phase == Phase::finishing; })) << joined(errors_);
  // The real old Agent has to be gone first, so that the stray process below is the only thing
  // that can hold the slot.
  ASSERT_TRUE(testsupport::wait_until([&] { return process_identity::exited_process(old_pid); }, 10s));
  // Meanwhile a process of the old slot's executable runs, and the slot's
  // record names it: the slot cannot be forgotten.
  testsupport::write_file(root_ / "agent" / "a" / "coexist-info.sleep-ms", "60000");
  owned_command::Command command{root_ / "agent" / "a" / "kestrune-agent"};
  command.arg("--coexist-info");
  // The stray runs from the old slot's own executable, so its identity is a plausible one for that
  // slot.
  auto stray = owned_command::OwnedCommand::spawn(command);
  ASSERT_TRUE(stray.has_value()) << stray.error();
  ASSERT_TRUE(stray->identity().has_value());
  // Replaces the identity of the exited Agent with that of a live process. Forgetting the slot now
  // would lose track of something that still runs.
  testsupport::write_file(layout::agent_record(root_.path(), Slot::a), *stray->identity()->to_json_text());
  const auto error = tick();
  ASSERT_TRUE(error.has_value()) << "a slot that could not be forgotten is an error";
  EXPECT_NE(error->find("Agent has not been confirmed exited"), std::string::npos) << *error;
  EXPECT_TRUE(record_.handover().coexisting()) << "the hand-over stays for the next tick";
  EXPECT_EQ(record_.status().phase, Phase::finishing);
  // With the stray stopped, the slot's record names a dead process again, and the same hand-over
  // can finish without being started anew.
  ASSERT_EQ(stray->stop(), kestrune::Status());
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); })) << joined(errors_);
}

TEST_F(HandoverTest, a_restarted_daemon_rebuilds_the_coexistence_from_frozen_routing) {
  install(Slot::a, "x1", "2026-01-01 00:00:00");
  install(Slot::b, "y2", "2026-02-01 00:00:00");
  // The old Agent reports its routing as frozen towards "b". That report is all a new daemon has
  // to tell a coexistence from two unrelated Agents.
  agent_.script("a", {{"handover", {{"frozen_towards", "b"}}}});
  ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
  ASSERT_EQ(sup().start_standby(Slot::b, "test-host", ""), kestrune::Status());
  // The daemon that began it is gone: a fresh Supervisor and record.
  sup_.emplace(Supervisor::create(paths()));
  record_.reset();
  // The record is empty and no release is prepared, so whatever coexistence this tick finds was
  // read from the live Agents.
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_TRUE(record_.handover().coexisting());
  EXPECT_EQ(record_.handover().coexistence().old_slot, Slot::a);
  EXPECT_EQ(record_.handover().coexistence().new_slot, Slot::b);
  // Forwarding is paused before anything else is done with it while the coexistence is put
  // together again.
  EXPECT_EQ(params_of("a", "routing.forward.pause").front(), json({{"paused", true}}));
  EXPECT_EQ(sup().current_slot(), Slot::b);
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }));
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
}

TEST_F(HandoverTest, two_generations_without_coexistence_settle_on_the_serving_one) {
  struct Case {
    const char* b_role;
    std::optional<std::string> error;
    std::vector<Slot> live_after;
  };
  const Case cases[] = {
      {"standby", std::nullopt, {Slot::a}},
      {"current",
       "two Agent generations have not converged; keeping existing processes for inspection",
       {Slot::a, Slot::b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.b_role);
    install(Slot::a, "x1", "2026-01-01 00:00:00");
    install(Slot::b, "y2", "2026-02-01 00:00:00");
    ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
    ASSERT_EQ(sup().start_standby(Slot::b, "test-host", ""), kestrune::Status());
    // The role decides the outcome. A standby beside a serving Agent can be stopped; with two that
    // both call themselves current there is no telling which to keep, so both are left running and
    // an error is given.
    ASSERT_TRUE(sup().call_slot(Slot::b, "role.set", kestrune::json::Value{{"role", c.b_role}}));
    EXPECT_EQ(tick(), c.error);
    EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(c.live_after));
    (void)sup().stop(StopMode::force);
    fs::remove_all(agent_.dir());
  }
}

TEST_F(HandoverTest, a_broken_channel_to_the_only_agent_is_reconnected_by_the_probe) {
  // The Agent drops its connection after its first "status.get" and lives on.
  agent_.script("a", {{"methods", {{"status.get", {{{"result", {{"ok", true}}}, {"close", true}}, {{"default", true}}}}}}});
  install(Slot::a, "x1", "2026-01-01 00:00:00");
  ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_TRUE(record_.handover().stable_single_agent()) << "the only Agent is remembered";
  // Counted after the first tick, whose probe made the Agent the remembered one; from here each
  // further probe would raise the count.
  const auto probes = params_of("a", "routing.state").size();
  ASSERT_EQ(tick(), std::nullopt);
  EXPECT_EQ(params_of("a", "routing.state").size(), probes) << "and not probed again while unchanged";
  // The answer still arrives, since the Agent closes only after sending it. The tick below then
  // has a live process with a dead connection.
  ASSERT_TRUE(sup().call_slot(Slot::a, "status.get", kestrune::json::Value::object()).has_value());
  // The close is noticed in real time, so the tick must wait for it; a tick made too early would
  // find nothing to mend.
  ASSERT_TRUE(testsupport::wait_until([&] { return !sup().slot_connected(Slot::a); }, 10s));
  ASSERT_EQ(tick(), std::nullopt);
  EXPECT_TRUE(sup().slot_connected(Slot::a));
  EXPECT_TRUE(sup().call_slot(Slot::a, "status.get", kestrune::json::Value::object()).has_value());
}

TEST_F(HandoverTest, a_crashed_new_generation_is_replaced_in_its_slot) {
  // The busy session holds the old generation in coexistence, so the crash falls while both are
  // needed.
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}, {"busy", 3}}}}}}});
  serve_x_and_stage_y();
  ASSERT_EQ(start_seamless(), std::nullopt);
  ASSERT_TRUE(record_.handover().coexisting());
  const auto crashed = agent_.starts("b").back()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  // The kill only sends the signal. The next tick must find the process gone, or it would take the
  // new generation for alive.
  ASSERT_TRUE(testsupport::wait_until([&] { return process_identity::exited_process(static_cast<std::uint32_t>(crashed)); }, 10s));
  // The second start in slot "b" is the replacement; the old one serves on meanwhile and is not
  // detached.
  ASSERT_TRUE(tick_until([&] { return agent_.starts("b").size() == 2; }));
  EXPECT_EQ(params_of("a", "routing.forward.pause").front(), json({{"paused", true}}));
  ASSERT_EQ(params_of("a", "recover.previous").size(), 1u) << "the old one takes back what the dead one held";
  EXPECT_TRUE(params_of("a", "recover.previous").front()["generation"].is_string());
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s));
}

TEST_F(HandoverTest, an_old_generation_without_the_occupancy_probe_still_releases_each_session) {
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}}, {{"id", "codex:s2"}}}}}},
                      {"methods", {{"sessions.occupancy.probe",
                                    {{"error", {{"code", -32601}, {"message", "Method not found"}}}}}}}});
  serve_x_and_stage_y();
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s)) << joined(errors_);
  EXPECT_TRUE(errors_.empty()) << joined(errors_);
  for (const std::string id : {"claude:s1", "codex:s2"}) {
    SCOPED_TRACE(id);
    const auto freeze = index_of("a", "routing.release.freeze", {{"session_id", id}});
    // The probe is tried and answers that the method is unknown (-32601 in JSON-RPC). That is not
    // an error of the tick: the freeze still checks whether the session is idle, so the release
    // remains guarded. A freeze never made would be SIZE_MAX and fail the next check.
    EXPECT_LT(index_of("a", "sessions.occupancy.probe", {{"session_id", id}}), freeze);
    EXPECT_LT(freeze, index_of("a", "routing.release.apply", {{"session_id", id}}));
  }
}

TEST_F(HandoverTest, a_malformed_session_list_of_the_old_generation_ends_the_tick) {
  struct Case {
    json sessions;
    const char* error;
  };
  // One value is no list at all, the other a list whose entry is the number 7 instead of a text.
  const Case cases[] = {{"claude:s1", "invalid old occupancy list"}, {{7}, "invalid old session ID"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Probing and the start read the routing state as it is; the
    // coexistence that follows reads the bad list.
    const json bad = {{"result", {{"frozen", false}, {"sessions", c.sessions}}}};
    // The first two reads, by the probe and by the start, get the normal answer. Every later one
    // gets the bad list, as the last entry repeats.
    agent_.script("a", {{"methods", {{"routing.state", {{{"default", true}}, {{"default", true}}, bad}}}}});
    serve_x_and_stage_y();
    ASSERT_EQ(start_seamless(), std::nullopt);
    ASSERT_TRUE(record_.handover().coexisting());
    // Pins down that exactly the two good answers are used up, so the next read is the first bad
    // one.
    ASSERT_EQ(params_of("a", "routing.state").size(), 2u);
    // Twice, to show that the bad list is refused each time and the first refusal changes nothing
    // in the coexistence.
    for (int i = 0; i < 2; ++i) {
      const auto error = tick();
      ASSERT_TRUE(error.has_value());
      EXPECT_TRUE(error->ends_with(c.error)) << *error;
    }
    EXPECT_TRUE(params_of("a", "sessions.occupancy.probe").empty());
    EXPECT_TRUE(params_of("a", "detach.begin").empty()) << "a list that cannot be read is not an empty one";
    EXPECT_TRUE(record_.handover().coexisting()) << "the coexistence stays for the next tick";
    start_next_case();
  }
}

TEST_F(HandoverTest, an_agent_still_restoring_its_routing_ends_the_probe_without_an_error) {
  // Two generations that both claim to serve would fail to converge; one
  // that is still restoring its routing is left alone for this tick.
  install(Slot::a, "x1", "2026-01-01 00:00:00");
  install(Slot::b, "y2", "2026-02-01 00:00:00");
  agent_.script("a", {{"handover", {{"restoring", true}}}});
  ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
  ASSERT_EQ(sup().start_standby(Slot::b, "test-host", ""), kestrune::Status());
  ASSERT_TRUE(sup().call_slot(Slot::b, "role.set", kestrune::json::Value{{"role", "current"}}));
  // Taken after the setup, so that only calls made by the tick itself are compared.
  const auto b_probes = params_of("b", "routing.state").size();
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(params_of("b", "routing.state").size(), b_probes) << "probing stopped at the restoring slot";
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a, Slot::b}));
  EXPECT_TRUE(params_of("a", "role.set").empty());
  EXPECT_FALSE(record_.handover().coexisting());
}

TEST_F(HandoverTest, failed_starts_back_off_then_switch_by_force_to_a_new_generation_that_checks_out) {
  // The old Agent refuses to pause its provider upgrades: every seamless
  // start fails before the new generation runs.
  const json refusal = {{"error", {{"code", -2}, {"message", "no"}}}};
  agent_.script("a", {{"methods", {{"provider.upgrades.pause", refusal}}}});
  serve_x_and_stage_y();
  std::vector<std::chrono::seconds> waits;
  for (int attempt = 1; attempt <= 5; ++attempt) {
    // The refusal shows twice because the script refuses the method whatever its params: the pause
    // fails, and so does lifting it again when the failed start is undone.
    EXPECT_EQ(tick(), "promote_failed: no (code -2); no (code -2)") << attempt;
    ASSERT_TRUE(record_.handover().promotion_retry_at());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*record_.handover().promotion_retry_at() - record_.now()));
    // The clock has not moved since the failure, so this tick lies before the retry time.
    // Advancing by exactly the wait then puts the next attempt on that time itself.
    EXPECT_EQ(tick(), std::nullopt) << "nothing is tried before the retry time";
    time_.advance(waits.back());
  }
  // The waits double up to 8 s and then go on with 15 s and 30 s.
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 15s, 30s}));
  EXPECT_EQ(tick(), std::nullopt) << "the sixth failure switches by force";
  EXPECT_TRUE(handed_over_to_b());
  EXPECT_FALSE(record_.handover().prepared());
  EXPECT_EQ(agent_.starts("b").size(), 2u) << "a trial start that passed its self-check, then the real one";
}

TEST_F(HandoverTest, failed_starts_drop_the_release_when_the_new_generation_cannot_start) {
  serve_x_and_stage_y();
  // The record still holds the release as prepared, but there is nothing left to start in its
  // slot.
  fs::remove(root_ / "agent" / "b" / "kestrune-agent");
  for (int attempt = 1; attempt <= 6; ++attempt) {
    const auto error = tick();
    ASSERT_TRUE(error.has_value());
    EXPECT_TRUE(error->starts_with("promote_")) << *error;
    // Longer than the longest wait between starts, 30 s, so each of the six ticks is a real
    // attempt.
    time_.advance(31s);
  }
  EXPECT_FALSE(record_.handover().prepared()) << "given back and dropped";
  EXPECT_EQ(tick(), std::nullopt);
  // The old Agent is not given up for a release that cannot start: it is still the only live one.
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a}));
}

TEST_F(HandoverTest, a_failed_cloud_handoff_is_cancelled_on_both_sides_and_retried) {
  agent_.script("b", {{"methods", {{"cloud.connect", {{{"error", {{"code", -3}, {"message", "offline"}}}}, {{"default", true}}}}}}});
  serve_x_and_stage_y();
  ASSERT_EQ(start_seamless(), std::nullopt);
  EXPECT_EQ(tick(), "promote_failed: cloud_handoff: offline (code -3)");
  // The failed connect may have left something begun in the new Agent, so it is told to cancel as
  // well as the old one.
  EXPECT_EQ(params_of("b", "cloud.connect.cancel").size(), 1u);
  EXPECT_EQ(params_of("a", "detach.cancel").back(), json({{"may_have_registered", false}}));
  const auto status = record_.status();
  EXPECT_EQ(status.phase, Phase::coexisting) << "the cancelled detach goes back to coexisting";
  EXPECT_EQ(status.blocking_reason, upgrade_status::BlockingReason::detach_retry_backoff);
  EXPECT_EQ(status.detach_retry_count, 1u);
  EXPECT_EQ(status.last_detach_error, "new Agent connection or handoff failed");
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s));
}

TEST_F(HandoverTest, an_unconfirmed_detach_finish_is_recovered_from_the_old_generations_state) {
  agent_.script("a", {{"methods", {{"detach.finish", {{{"error", {{"code", -4}, {"message", "lost"}}}}, {{"default", true}}}}}}});
  serve_x_and_stage_y();
  ASSERT_EQ(start_seamless(), std::nullopt);
  EXPECT_EQ(tick(), "promote_failed: detach_handoff: lost (code -4)");
  // After a lost answer it is unknown whether the old Agent is closing, and a cancel could
  // contradict a finish it has accepted.
  EXPECT_TRUE(params_of("a", "detach.cancel").empty()) << "no cancel once the finish was sent";
  // The next tick asks where the old one stands: not closing, so the
  // detach is cancelled, the new one's cloud connection too.
  EXPECT_EQ(tick(), std::nullopt);
  // True this time: the new Agent had already connected when the finish was sent.
  EXPECT_EQ(params_of("a", "detach.cancel").back(), json({{"may_have_registered", true}}));
  EXPECT_EQ(params_of("b", "cloud.connect.cancel").size(), 1u);
  EXPECT_EQ(record_.status().last_detach_error, "old Agent detach was not committed");
  // The lost answer and the recovery in the next tick count as one failure, not two.
  EXPECT_EQ(record_.status().detach_retry_count, 1u);
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); }, 2s));
}

TEST_F(HandoverTest, the_scoped_pause_is_sent_only_when_it_changes_after_the_commit) {
  // No Agent runs: any call that is made fails and shows.
  upgrade::Coexistence c;
  using Kind = upgrade::ProviderPause::Kind;
  // The coexistence is not committed yet, so nothing is sent or noted, even for a session that
  // could be scoped.
  EXPECT_EQ(upgrade::sync_new_slot_coexistence_pause(c, sup(), {"claude:1"}), std::nullopt) << "before the commit";
  EXPECT_EQ(c.provider_pause.kind, Kind::never_sent);
  c.committed = true;
  EXPECT_EQ(upgrade::sync_new_slot_coexistence_pause(c, sup(), {}), std::nullopt);
  // "gemini:2" maps to no capability, so the pause cannot be narrowed to the providers in use,
  // although "claude:1" alone could be. One unknown session is enough to keep everything paused.
  EXPECT_EQ(upgrade::sync_new_slot_coexistence_pause(c, sup(), {"claude:1", "gemini:2"}), std::nullopt)
      << "the global pause the new generation already has is only recorded";
  EXPECT_EQ(c.provider_pause.kind, Kind::global);
  // An ID without a part after the colon has no capability either, so the wanted pause is the same
  // global one and no call is made.
  EXPECT_EQ(upgrade::sync_new_slot_coexistence_pause(c, sup(), {"claude:"}), std::nullopt) << "still global";
  EXPECT_TRUE(upgrade::sync_new_slot_coexistence_pause(c, sup(), {"codex:1", "claude:2"}).has_value())
      << "a scoped pause must be sent";
  // Because the kind stays as it was, the next sync sees a difference again and repeats the send.
  EXPECT_EQ(c.provider_pause.kind, Kind::global) << "a failed send records nothing";
}

// The part before the colon chooses the capability, and several provider names can lead to the
// same one. The part after it must hold more than blanks: " 7 " passes, an empty or blank rest
// does not, nor does an ID without a colon.
TEST(SessionCapability, maps_providers_and_refuses_the_rest) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"claude:1", "claude_agent_sdk"},  {"claude_agent_sdk:x", "claude_agent_sdk"},
      {"codex_cli:1", "codex_app_server"}, {"opencode_server: 7 ", "opencode_acp"},
      {"pi:a", "pi"},                     {"antigravity:z", "antigravity"},
      {"claude:", std::nullopt},          {"claude:  ", std::nullopt},
      {"claude", std::nullopt},           {"gemini:1", std::nullopt},
      {":1", std::nullopt},
  };
  for (const auto& [id, capability] : cases) EXPECT_EQ(upgrade::session_capability(id), capability) << id;
}

TEST_F(HandoverTest, six_failed_detach_begins_force_the_old_generation_out_on_the_next_tick) {
  // "detach.begin" never succeeds, so no detach ever starts its 90 s: only
  // the count of failures ends the wait.
  agent_.script("a", {{"methods", {{"detach.begin", {{"error", {{"code", -1}, {"message", "busy"}}}}}}}});
  serve_x_and_stage_y();
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
  ASSERT_EQ(step(), std::nullopt);
  time_.advance(upgrade::bridge_stay_up);
  ASSERT_EQ(step(), std::nullopt);  // coexisting once the bridge stayed up, no sessions
  // Each failure is followed by just its own back-off, so every step in the loop makes one
  // attempt. The sixth is not followed by any, which shows that the count alone forces the old
  // Agent out.
  for (std::uint32_t failure = 1; failure <= 6; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_EQ(step(), "promote_failed: detach_begin: busy (code -1)");
    EXPECT_EQ(record_.status().detach_retry_count, failure);
    if (failure < 6) time_.advance(upgrade::handoff_backoff(failure));
  }
  // Inside the sixth back-off, the next tick stops the old one by force.
  EXPECT_EQ(step(), std::nullopt);
  EXPECT_TRUE(handed_over_to_b());
  EXPECT_TRUE(process_identity::exited_process(old_pid));
  EXPECT_EQ(params_of("a", "detach.begin").size(), 6u);
}

TEST_F(HandoverTest, a_tick_does_the_authorization_work_before_it_looks_at_the_revocation) {
  // The Agent in slot "a" sends the notification when asked to; it confirms
  // every revocation.
  const json revoked = {{"jsonrpc", "2.0"}, {"method", "authorization.revoked"}, {"params", {{"credential_id", "c1"}}}};
  struct Case {
    const char* name;
    bool revoked_before;
    bool notify;
    std::size_t refreshes;
    std::size_t revokes;
    bool revoked_after;
    bool started;
  };
  const Case cases[] = {
      // The pending refresh lifts the pause, and the hand-over starts in the
      // same tick.
      {"a refresh pending while revoked", true, false, 1, 0, false, true},
      // The revocation the Agent confirms in this tick holds the hand-over
      // back at once.
      {"a revocation confirmed in the tick", false, true, 0, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_.script("a", {{"methods",
                         {{"test.notify", {{"before", {revoked}}, {"result", {{"ok", true}}}}},
                          {"authorization.revoke", {{"result", {{"revoked", true}}}}}}}});
    serve_x_and_stage_y();
    // The first case begins in a revoked state with a refresh still owed to slot "a"; the second
    // begins clean and gets its revocation from the Agent's notification.
    record_.authorization().revoked = c.revoked_before;
    if (c.revoked_before) record_.authorization().pending_refreshes = {Slot::a};
    if (c.notify) {
      ASSERT_TRUE(sup().call_slot(Slot::a, "test.notify", kestrune::json::Value::object()).has_value());
    }
    // One step has to settle the authorization and act on the result. Judging the revocation first
    // would hold back the first case for another tick and start the second although it is revoked.
    EXPECT_EQ(step(), std::nullopt);
    EXPECT_EQ(params_of("a", "authorization.refresh").size(), c.refreshes);
    EXPECT_EQ(params_of("a", "authorization.revoke").size(), c.revokes);
    EXPECT_EQ(record_.authorization_revoked(), c.revoked_after);
    // A seamless start waits out its bridge's window.
    EXPECT_EQ(record_.stage() == upgrade::Stage::starting, c.started);
    EXPECT_EQ(record_.stage() == upgrade::Stage::preparing, !c.started) << "the staged release waits";
    start_next_case();
    // Each case sets up its own authorization state, so it is emptied here by hand besides the
    // common clean-up.
    record_.authorization() = {};
  }
}

TEST_F(HandoverTest, a_coexistence_start_that_fails_midway_stops_the_new_generation_and_the_old_one_serves_on) {
  // The old Agent cannot install its sync proxy, the last step before the
  // new one would take over.
  agent_.script("a", {{"methods", {{"sync.proxy.install", {{"error", {{"code", -5}, {"message", "no proxy"}}}}}}}});
  serve_x_and_stage_y();
  EXPECT_EQ(step(), "promote_failed: no proxy (code -5)");
  ASSERT_EQ(agent_.starts("b").size(), 1u) << "the new generation had started";
  // The process is already gone, so its pid comes from what the test Agent recorded at its start.
  const auto new_pid = agent_.starts("b").back()["pid"].get<std::uint32_t>();
  EXPECT_TRUE(process_identity::exited_process(new_pid)) << "and is stopped again";
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a}));
  EXPECT_EQ(sup().current_slot(), Slot::a);
  EXPECT_FALSE(record_.handover().coexisting());
  EXPECT_TRUE(record_.handover().prepared()) << "kept for a retry";
  // The undo reaches the old Agent too. Its role is set back to current and its provider upgrades
  // are released; without that it would serve on with its upgrades still paused.
  EXPECT_EQ(params_of("a", "role.set").back(), json({{"role", "current"}}));
  EXPECT_EQ(params_of("a", "provider.upgrades.pause").back(), json({{"paused", false}}));
}

}  // namespace
