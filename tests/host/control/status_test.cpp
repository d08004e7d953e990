// The status caches over a daemon state whose Supervisor runs test Agents
// as real child processes. The daemon state reads a clock the tests move by
// hand, so the caches' windows are crossed without waiting for them.
#include "control/status.hpp"

#include <future>
#include <thread>

#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using supervisor::HostSnapshot;
using supervisor::StopMode;
using testsupport::error_of;

// The notification an Agent sends when its session occupancy changes; a test has it sent ahead of
// a reply to outdate the cached document.
const Value occupancy_changed = Value{{"jsonrpc", "2.0"}, {"method", "session.occupancy.changed"}, {"params", Value::object()}};

// Couples a daemon state to a test Agent in slot "a" and a manual clock. The tests then judge the
// caches by how many status.get calls the Agent has logged.
class StatusCacheTest : public testsupport::AgentFixture {
 protected:
  StatusCacheTest() {
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.agent_executable = testsupport::test_agent_program();
    config.host_version = "2.3.4";
    state_ = std::make_shared<control::HostdState>(config, std::nullopt, clock_.reader());
  }
  // Stops the Agent under the host lock, so no child process outlives its test.
  ~StatusCacheTest() override {
    auto host = state_->host.supervisor.lock();
    (void)host->stop(StopMode::force);
  }
  // The script is written before the Agent starts. The lock is released on return, leaving the
  // host free for the status calls that follow.
  void start(const Value& script = Value::object()) {
    agent_.script("a", script);
    auto host = state_->host.supervisor.lock();
    ASSERT_EQ(host->start("2.3.4", ""), kestrune::Status());
  }
  // Counts the status.get calls logged by the Agent. Empty params mark a full probe, anything else
  // a light one, so probes(true) counts full probes, probes(false) light ones, and no argument
  // counts both.
  std::size_t probes(std::optional<bool> with_activity = std::nullopt) const {
    std::size_t n = 0;
    for (const auto& call : agent_.calls("a")) {
      if (call["method"] != "status.get") continue;
      const bool full = call["params"] == Value::object();
      if (!with_activity || *with_activity == full) ++n;
    }
    return n;
  }
  // Asks the status cache with fresh inputs each time, so a changed exit state or revision is seen
  // by the next call.
  kestrune::Result<HostSnapshot> status(bool with_activity = true) {
    return state_->status_cache.snapshot_with_activity(state_->status_inputs(), with_activity);
  }

  testsupport::ManualClock clock_;
  std::shared_ptr<control::HostdState> state_;
};

// The 300 ms delay keeps the first probe open long enough for the other callers to arrive while it
// is in flight.
TEST_F(StatusCacheTest, concurrent_callers_share_one_probe) {
  start(Value{{"methods", {{"status.get", {{"delay_ms", 300}, {"result", {{"activity", {{"own", 1}}}}}}}}}});
  // Sized up front, because each thread writes through a reference to its own element; growing the
  // vector later would leave those references dangling.
  std::vector<kestrune::Result<HostSnapshot>> results(8);
  std::vector<std::thread> callers;
  for (auto& result : results) callers.emplace_back([&] { result = status(); });
  for (auto& caller : callers) caller.join();
  for (const auto& result : results) {
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *results[0]);
  }
  EXPECT_EQ(results[0]->generations.at(0).own_sessions, 1u);
  // Eight calls with equal results could still come from eight probes, so the Agent's log is what
  // proves that they shared one.
  EXPECT_EQ(probes(), 1u);
}

TEST_F(StatusCacheTest, reuses_a_document_for_1200ms_while_nothing_changed) {
  // Two scripted replies with different session counts, so a result shows whether it came from the
  // cache (1) or from a new probe (2).
  start(Value{{"methods", {{"status.get", Value::array({Value{{"result", {{"activity", {{"own", 1}}}}}},
                                                        Value{{"result", {{"activity", {{"own", 2}}}}}}})}}}});
  auto first = status();
  ASSERT_TRUE(first.has_value()) << first.error();
  // 1,199 ms is the last whole millisecond at which the document may still be reused.
  clock_.advance(1199ms);
  auto again = status();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(probes(), 1u);
  // The other cache keeps documents of its own.
  ASSERT_TRUE(state_->tray_cache.snapshot_with_activity(state_->status_inputs(), false).has_value());
  EXPECT_EQ(probes(false), 1u);

  // 1,200 ms after it was stored the document is too old.
  clock_.advance(1ms);
  // The clock is now at 1,199 + 1 = 1,200 ms, which is outside the window: the limit itself
  // already counts as too old.
  auto later = status();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(probes(true), 2u);
  EXPECT_EQ(later->generations.at(0).own_sessions, 2u);
  // The new document is reused from its own storing on.
  clock_.advance(1199ms);
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(probes(true), 2u);
}

// Covers two ways a document becomes outdated without any time passing: a notification from the
// Agent and an advance of the revision.
TEST_F(StatusCacheTest, a_status_notification_or_a_revision_makes_the_next_call_probe) {
  start(Value{{"methods", {{"test.notify", {{"before", Value::array({occupancy_changed})}, {"result", Value::object()}}}}}});
  ASSERT_TRUE(status().has_value());
  {
    // The inner scope frees the host lock before the next status call, which needs it in order to
    // probe.
    auto host = state_->host.supervisor.lock();
    ASSERT_TRUE(host->call_slot(layout::Slot::a, "test.notify", Value::object()).has_value());
  }
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(probes(), 2u);
  // Nothing has changed since the last probe, so the count stays at 2; one notification costs one
  // probe, not one for every later call.
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(probes(), 2u);
  state_->host.status_revision->advance();
  ASSERT_TRUE(status().has_value());
  EXPECT_EQ(probes(), 3u);
}

// This thread holds the host lock while another asks for the status, so the call can neither probe
// nor reuse its document, and must end by its own deadline.
TEST_F(StatusCacheTest, never_waits_for_a_busy_host_lock_and_gives_up_at_29_seconds) {
  start();
  ASSERT_TRUE(status().has_value());
  std::future<kestrune::Result<HostSnapshot>> call;
  {
    auto host = state_->host.supervisor.lock();
    // A young document is still handed out.
    EXPECT_TRUE(status().has_value());
    // Makes the cached document outdated; otherwise the call below would be answered from it and
    // never need the lock.
    state_->host.status_revision->advance();
    // The count of clock reads tells when the other thread has begun. Moving the clock earlier
    // would shift its deadline along and the timing below would mean nothing.
    const auto reads = clock_.reads();
    call = std::async(std::launch::async, [&] { return status(); });
    // The call has taken its deadline from the clock before the clock moves.
    ASSERT_TRUE(testsupport::wait_until([&] { return clock_.reads() > reads; }, 5s));
    clock_.advance(28'999ms);
    // It keeps retrying the busy lock one millisecond before its deadline.
    EXPECT_EQ(call.wait_for(200ms), std::future_status::timeout);
    // 28,999 + 1 = 29,000 ms after the call took its deadline, so it must give up now although the
    // lock is still held.
    clock_.advance(1ms);
    ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  }
  EXPECT_EQ(error_of(call.get()), "timed out reading Agent status");
  // The one probe is from the first status call: the call that timed out did not reach the Agent.
  EXPECT_EQ(probes(), 1u);
}

// In these states the daemon answers from what it already knows, so the probe count must stay at 1
// to the end.
TEST_F(StatusCacheTest, answers_without_agents_during_a_change_and_while_quitting_or_detached) {
  start();
  auto first = status();
  ASSERT_TRUE(first.has_value());
  const auto pid = first->service_pid;
  {
    // The change counts as under way for as long as this object lives, so the checks inside this
    // block all run during it.
    const auto operation = supervisor::StatusRevision::begin(state_->host.status_revision);
    auto during = status();
    ASSERT_TRUE(during.has_value()) << during.error();
    EXPECT_EQ(during->service, "starting");
    ASSERT_EQ(during->generations.size(), 1u);
    EXPECT_EQ(during->generations[0].pid, pid);
    // The pid is known without asking the Agent, the session count is not, and so it is left
    // empty.
    EXPECT_EQ(during->generations[0].own_sessions, std::nullopt);
    // With the host lock busy, the sources remembered before the change.
    auto host = state_->host.supervisor.lock();
    // Empty sources are planted so that the answer can be told apart: no generations means that it
    // came from the remembered sources, not from the locked host.
    state_->host.status_revision->remember_sources(supervisor::status::SnapshotSources{});
    auto remembered = status();
    ASSERT_TRUE(remembered.has_value());
    EXPECT_TRUE(remembered->generations.empty());
  }
  state_->exit_state = control::ExitState::quitting;
  // While quitting, the answer is a fixed starting document; when detached, the generation is
  // still listed.
  EXPECT_EQ(status(), control::status_cache::starting());
  state_->exit_state = control::ExitState::detached;
  auto detached = status();
  ASSERT_TRUE(detached.has_value());
  EXPECT_EQ(detached->service, "starting");
  EXPECT_EQ(detached->generations.size(), 1u);
  EXPECT_EQ(probes(), 1u);
}

// Unlike the change in the test above, a hand-over leaves an Agent serving, so status must still
// report "running" and ask that Agent.
TEST_F(StatusCacheTest, keeps_probing_the_serving_slot_while_generations_coexist) {
  start();
  std::optional<supervisor::CoexistStatus> coexist;
  {
    auto host = state_->host.supervisor.lock();
    auto kept = host->keep_serving_slot_visible();
    ASSERT_TRUE(kept.has_value()) << kept.error();
    // Moved out of the block so that the coexisting state outlives the host lock taken there and
    // lasts through the status call.
    coexist.emplace(std::move(*kept));
  }
  const auto operation = supervisor::StatusRevision::begin(state_->host.status_revision);
  auto host = state_->host.supervisor.lock();  // the hand-over holds it throughout
  auto during = status();
  ASSERT_TRUE(during.has_value()) << during.error();
  EXPECT_EQ(during->service, "running");
  // The probe went through although this thread holds the host lock, so it cannot have depended on
  // taking it.
  EXPECT_EQ(probes(), 1u);
}

// Light probes serve the tray's binding, while session counts come from the last full document
// until that is 10 s old.
TEST_F(StatusCacheTest, tray_borrows_session_counts_of_a_full_document_younger_than_10s) {
  start(Value{{"methods",
               {{"status.get", Value::array({Value{{"result", {{"activity", {{"own", 4}, {"external", 1}}}}}},
                                             Value{{"result", {{"agent", {{"authorization", "bound"}}}}}},
                                             Value{{"result", {{"activity", {{"own", 5}}}}}}})}}}});
  auto full = status();
  ASSERT_TRUE(full.has_value());
  auto tray = control::host_tray_snapshot(*state_);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(tray->binding, "bound");  // from the light probe
  EXPECT_EQ(tray->generations.at(0).own_sessions, 4u);
  EXPECT_EQ(tray->generations.at(0).external_sessions, 1u);
  // One full and one light probe: the counts 4 and 1 were borrowed, not asked for again.
  EXPECT_EQ(probes(true), 1u);
  EXPECT_EQ(probes(false), 1u);

  // Still borrowed just before 10 s, the light document being probed anew.
  clock_.advance(9'999ms);
  tray = control::host_tray_snapshot(*state_);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // The light document is long past its 1,200 ms and is probed again, yet the count stays 4, since
  // the full document is still younger than 10 s.
  EXPECT_EQ(tray->generations.at(0).own_sessions, 4u);
  EXPECT_EQ(probes(true), 1u);
  EXPECT_EQ(probes(false), 2u);
  // At 10 s the tray asks for a full document of its own.
  clock_.advance(1ms);
  tray = control::host_tray_snapshot(*state_);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  // 9,999 + 1 ms reaches the limit, so the tray makes a full probe of its own and shows its count
  // of 5; no light probe is added.
  EXPECT_EQ(tray->generations.at(0).own_sessions, 5u);
  EXPECT_EQ(probes(true), 2u);
  EXPECT_EQ(probes(false), 2u);
}

// A full document with an activity error is not one to borrow counts from. The tray returns that
// document whole, so its error is shown next to the count, and no light probe is made.
TEST_F(StatusCacheTest, tray_falls_back_to_the_full_document_after_an_activity_error) {
  start(Value{{"methods", {{"status.get", {{"result", {{"activity", {{"own", 4}}}, {"activity_error", "db busy"}}}}}}}});
  ASSERT_TRUE(status().has_value());
  auto tray = control::host_tray_snapshot(*state_);
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(tray->generations.at(0).activity_error, "db busy");
  EXPECT_EQ(tray->generations.at(0).error, "db busy");
  EXPECT_EQ(tray->generations.at(0).own_sessions, 4u);
  EXPECT_EQ(probes(false), 0u);
  EXPECT_EQ(probes(true), 1u);
}

// No Agent is started: the documents are made by hand and passed straight to the finalizing step,
// which fills in what the daemon itself knows.
TEST_F(StatusCacheTest, finalizing_adds_startup_error_update_states_and_traffic) {
  *state_->startup_error.lock() = "Agent failed to start";
  state_->service_update.lock()->current_version = "2.3.4";
  state_->upgrades.status.lock()->phase = upgrade_status::Phase::preparing;
  auto stopped = control::finalize_host_snapshot(*state_, supervisor::status::unavailable(std::nullopt));
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->error, "Agent failed to start");
  EXPECT_EQ(stopped->service_update.current_version, "2.3.4");
  EXPECT_EQ(stopped->agent_upgrade.phase, upgrade_status::Phase::preparing);
  EXPECT_EQ(stopped->network_traffic, std::nullopt);
  auto own = control::finalize_host_snapshot(*state_, supervisor::status::unavailable(std::string("own error")));
  // A document's own error wins; the startup error only fills an empty one.
  EXPECT_EQ(own->error, "own error");

  supervisor::GenerationSnapshot g;
  g.slot = "a";
  g.network_tx_bytes = 5;
  g.network_rx_bytes = 6;
  HostSnapshot document = supervisor::status::unavailable(std::nullopt);
  document.generations = {g};
  auto with_traffic = control::finalize_host_snapshot(*state_, document);
  // The generation's 5 bytes sent and 6 received become the first two totals. The document without
  // generations had no traffic at all, rather than zeros.
  EXPECT_EQ(with_traffic->network_traffic, (supervisor::NetworkTrafficSnapshot{5, 6, 0, 0}));
}

}  // namespace
