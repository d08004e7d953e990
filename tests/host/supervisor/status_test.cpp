// The status document's JSON form, and per-slot probes and their merge
// against test Agents running as real child processes.
#include "supervisor/status.hpp"

#include "supervisor/supervisor.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using supervisor::GenerationSnapshot;
using supervisor::HostSnapshot;
using supervisor::Paths;
using supervisor::StopMode;
using supervisor::Supervisor;
using supervisor::status::SnapshotSources;

// Spliced into the middle of the expected document, so it ends with a comma. The texts are
// compared byte for byte, and the members stand in alphabetical order because that is how the dump
// writes object keys.
const std::string idle_updates =
    R"("agent_upgrade":{"affected_sessions":null,"blocking_reason":"none","coexisting_since":null,)"
    R"("detach_retry_count":0,"error":null,"last_detach_error":null,"manual_force_required":false,)"
    R"("next_retry_seconds":null,"pending_target":null,"phase":"idle"},)";
// Stands last in the expected document and so has no trailing comma; the caller adds the closing
// brace.
const std::string idle_service_update =
    R"("service_update":{"available":false,"blocking_agent_upgrade":false,"built_at":null,"can_self_update":false,)"
    R"("checked_at":null,"coexisting":false,"commit":"","current_commit":"","current_version":"","error":null,)"
    R"("install_managed_by":"","phase":"idle","version":""})";

// Absent values take two forms in the dumped text. Members such as "pid" and "instance_id" stay as
// null, while "network_traffic", "activity_error" and the per-generation byte counters vanish with
// their key. Comparing whole strings catches a member that moves from one form to the other.
TEST(StatusDocument, writes_absent_members_as_null_or_leaves_them_out) {
  EXPECT_EQ(kestrune::json::dump(supervisor::status::unavailable(std::nullopt).to_json()),
            R"({"account_scope":"",)" + idle_updates +
                R"("binding":"unknown","cloud":"unknown","error":null,"generations":[],"instance_id":null,)"
                R"("providers":[],"service":"stopped","service_pid":null,)" +
                idle_service_update + "}");

  // Passing an error text is what turns the service from "stopped", as in the document above, into
  // "failed".
  HostSnapshot document = supervisor::status::unavailable(std::string("boom"));
  GenerationSnapshot bare;
  bare.slot = "b";
  bare.version = "unknown";
  bare.state = "waiting_for_old_sessions";
  // Copied once version and state are set, so both generations share those and differ in the
  // optional members. The zeros in own_sessions and network_rx_bytes are deliberate: a known zero
  // must be written as 0 and not be taken for an absent value.
  GenerationSnapshot full = bare;
  full.slot = "a";
  full.pid = 42;
  full.uptime_seconds = 7;
  full.own_sessions = 0;
  full.external_sessions = 3;
  full.activity_error = "db locked";
  full.network_tx_bytes = 10;
  full.network_rx_bytes = 0;
  full.providers.push_back({"p", "P", "ok", true, "d"});
  document.generations = {full, bare};
  // Four different numbers show which member goes where. The order is sent bytes, received bytes,
  // sent rate, received rate, so 2 must come out as "rx_bytes" and 3 as "tx_rate_bytes_per_sec".
  document.network_traffic = supervisor::NetworkTrafficSnapshot{1, 2, 3, 4};
  const Value json = document.to_json();
  EXPECT_EQ(json["service"], "failed");
  EXPECT_EQ(json["error"], "boom");
  EXPECT_EQ(kestrune::json::dump(json["network_traffic"]),
            R"({"rx_bytes":2,"rx_rate_bytes_per_sec":4,"tx_bytes":1,"tx_rate_bytes_per_sec":3})");
  EXPECT_EQ(kestrune::json::dump(json["generations"][0]),
            R"({"activity_error":"db locked","error":null,"external_sessions":3,"network_rx_bytes":0,)"
            R"("network_tx_bytes":10,"own_sessions":0,"pid":42,"providers":[{"available":true,"detail":"d",)"
            R"("label":"P","name":"p","status":"ok"}],"slot":"a","state":"waiting_for_old_sessions","tag":"",)"
            R"("uptime_seconds":7,"version":"unknown"})");
  // Same state and version as the full generation, but here the session counts, pid and uptime are
  // null while "activity_error" and both byte counters are missing as keys.
  EXPECT_EQ(kestrune::json::dump(json["generations"][1]),
            R"({"error":null,"external_sessions":null,"own_sessions":null,"pid":null,"providers":[],"slot":"b",)"
            R"("state":"waiting_for_old_sessions","tag":"","uptime_seconds":null,"version":"unknown"})");
}

// The two record types differ in strictness when read back. The service update accepts missing
// members and several JSON shapes; the Agent upgrade refuses an object that lacks members.
TEST(StatusDocument, update_records_read_back_what_they_write) {
  service_update::ServiceUpdateSnapshot update;
  update.phase = service_update::UpdatePhase::failed;
  update.built_at = "2026-01-01";
  update.error = "no";
  update.coexisting = true;
  EXPECT_EQ(service_update::ServiceUpdateSnapshot::from_json(update.to_json()), update);
  // An empty object is valid input here: missing members take the values of a default-constructed
  // snapshot.
  EXPECT_EQ(service_update::ServiceUpdateSnapshot::from_json(Value::object()), service_update::ServiceUpdateSnapshot{});
  // A phase may also arrive as an object whose single key is the phase name and whose value is
  // null, besides the plain string that to_json writes.
  auto by_variant = service_update::ServiceUpdateSnapshot::from_json(Value{{"phase", {{"applying", nullptr}}}});
  ASSERT_THAT(by_variant, testsupport::Succeeded());
  EXPECT_EQ(by_variant->phase, service_update::UpdatePhase::applying);
  // A record may also be an array read by position: phase first, then available, then version.
  // Three elements are enough, although the object form has more members.
  auto by_array = service_update::ServiceUpdateSnapshot::from_json(Value::array({"checking", true, "1.0"}));
  ASSERT_THAT(by_array, testsupport::Succeeded());
  EXPECT_TRUE(by_array->available);
  EXPECT_EQ(by_array->version, "1.0");
  // Leniency about missing members doesn't extend to wrong ones. A string is no boolean, "done" is
  // no phase name, and the array of 14 zeros is longer than the 13 members written by to_json and
  // has a number where the phase belongs.
  EXPECT_FALSE(service_update::ServiceUpdateSnapshot::from_json(Value{{"available", "yes"}}).has_value());
  EXPECT_FALSE(service_update::ServiceUpdateSnapshot::from_json(Value{{"phase", "done"}}).has_value());
  EXPECT_FALSE(service_update::ServiceUpdateSnapshot::from_json(Value(std::vector<int>(14, 0))).has_value());

  upgrade_status::AgentUpgradeSnapshot upgrade;
  upgrade.phase = upgrade_status::Phase::coexisting;
  upgrade.blocking_reason = upgrade_status::BlockingReason::detach_retry_backoff;
  upgrade.next_retry_seconds = 30;
  upgrade.pending_target = upgrade_status::PendingAgentRelease{"v2", "abc", "2026-01-01"};
  EXPECT_EQ(upgrade_status::AgentUpgradeSnapshot::from_json(upgrade.to_json()), upgrade);
  // In contrast to the service update, an object with nothing but a valid phase is refused here,
  // so a reader can't mistake a partial upgrade record for a complete one.
  EXPECT_FALSE(upgrade_status::AgentUpgradeSnapshot::from_json(Value{{"phase", "idle"}}).has_value());
}

// The projection adds up the own sessions of two generations, provided that both run, both are
// known to be older than the pending target and both are busy. If any condition fails, the count
// must be empty and no manual force may be offered.
TEST(StatusDocument, projects_sessions_a_forced_upgrade_would_end) {
  auto generation = [](std::string slot, std::string version, std::optional<std::uint64_t> own) {
    GenerationSnapshot g;
    g.slot = std::move(slot);
    g.version = std::move(version);
    g.pid = 10;
    g.own_sessions = own;
    return g;
  };
  struct Case {
    std::string name;
    std::vector<GenerationSnapshot> generations;
    upgrade_status::Phase phase;
    std::optional<std::uint64_t> affected;
    bool force;
  };
  // These two variants copy a generation that would count, slot b with 3 sessions, and spoil a
  // single property each, so a missing count can be put down to that property alone.
  auto no_pid = generation("b", "old2", 3);
  no_pid.pid.reset();
  auto with_error = generation("b", "old2", 3);
  with_error.error = "x";
  // The first two cases give 3 + 2 = 5 and show that the order of the slots doesn't matter. They
  // differ in the force flag: it is set while coexisting, but not once force_applying is under
  // way. Each later case breaks one condition, for example an idle slot with 0 sessions or two
  // entries for the same slot.
  const std::vector<Case> cases = {
      {"both old and busy", {generation("b", "old2", 3), generation("a", "old1", 2)}, upgrade_status::Phase::coexisting, 5, true},
      {"forcing already", {generation("a", "old1", 2), generation("b", "old2", 3)}, upgrade_status::Phase::force_applying, 5, false},
      {"one idle", {generation("a", "old1", 0), generation("b", "old2", 3)}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"new one runs", {generation("a", "old1", 2), generation("b", "target", 3)}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"unknown version", {generation("a", "unknown", 2), generation("b", "old2", 3)}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"no pid", {generation("a", "old1", 2), no_pid}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"an error", {generation("a", "old1", 2), with_error}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"one generation", {generation("a", "old1", 2)}, upgrade_status::Phase::coexisting, std::nullopt, false},
      {"same slot twice", {generation("a", "old1", 2), generation("a", "old2", 3)}, upgrade_status::Phase::coexisting, std::nullopt, false},
  };
  for (const Case& c : cases) {
    upgrade_status::AgentUpgradeSnapshot s;
    s.phase = c.phase;
    // The second member is the one a generation's version is matched against: "new one runs" has
    // version "target" and therefore yields no count.
    s.pending_target = upgrade_status::PendingAgentRelease{"v2", "target", "t"};
    // Start from stale results, true and 99. A projection that returned early without resetting
    // them would leave 99 behind in the cases that expect no count.
    s.manual_force_required = true;
    s.affected_sessions = 99;
    upgrade_status::project_activity(s, c.generations);
    EXPECT_EQ(s.affected_sessions, c.affected) << c.name;
    EXPECT_EQ(s.manual_force_required, c.force) << c.name;
  }
  // Without a pending target there is nothing to compare versions with, so the old count of 1 is
  // cleared even though both generations run and are busy.
  upgrade_status::AgentUpgradeSnapshot without_target;
  without_target.affected_sessions = 1;
  upgrade_status::project_activity(without_target, {generation("a", "old1", 2), generation("b", "old2", 3)});
  EXPECT_FALSE(without_target.affected_sessions.has_value());
}

// ---- probes against real Agents ----

class ProbeTest : public testsupport::AgentFixture {
 protected:
  // Agents keep running when their Supervisor is dropped, so a fresh one finds them through the
  // records under the data root and ends them. The result is ignored because a test may already
  // have stopped its Agents.
  ~ProbeTest() override {
    auto cleanup = Supervisor::without_connections(paths());
    (void)cleanup.stop(StopMode::force);
  }
  [[nodiscard]] Paths paths() const { return Paths::for_data_root(testsupport::test_agent_program(), root_.path()); }
  // Slot b has no fallback executable, unlike slot a, so it needs a file of its own before a
  // standby can start there.
  void install_slot_b() const {
    fs::create_directories(root_ / "agent" / "b");
    fs::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
  }
  // Slot "a" serving, and slot "b" as a standby beside it when asked.
  Supervisor started(bool with_b) {
    // Slot a is started first, which makes it the current slot; a standby is accepted only in a
    // slot other than that. The Supervisor is returned so that the caller keeps the channels open
    // while it probes.
    auto sup = Supervisor::without_connections(paths());
    EXPECT_EQ(sup.start("2.3.4", ""), kestrune::Status());
    if (with_b) {
      install_slot_b();
      EXPECT_EQ(sup.start_standby("b", "2.3.4", ""), kestrune::Status());
    }
    return sup;
  }
  // Wraps a result in the script form the test Agent reads, as its answer to "status.get".
  static Value status_reply(const Value& result) { return Value{{"methods", {{"status.get", {{"result", result}}}}}}; }
  // Counts the status requests that reached the Agent of a slot, which lets a test tell a refused
  // probe from one that was sent and failed.
  std::size_t status_calls(const std::string& slot) const {
    std::size_t n = 0;
    for (const auto& method : agent_.methods(slot)) n += method == "status.get" ? 1 : 0;
    return n;
  }

};

TEST_F(ProbeTest, serving_agent_speaks_for_the_service) {
  // Usable and unusable values are mixed on purpose: a session count of -1, a number as activity
  // error, a fractional byte count, "true" as a string. A bad value must cost its own field only,
  // and the rest of the reply must still be used.
  agent_.script("a", Value{{"initialize", {{"agent", {{"version", {{"tag", " --- "}}}}}}},
                           {"methods",
                            {{"status.get",
                              {{"result",
                                {{"activity", {{"own", 2}, {"external", -1}}},
                                 {"activity_error", 5},
                                 {"summary", {{"network_tx_bytes", 100}, {"network_rx_bytes", 1.5}}},
                                 {"agent", {{"authorization", "bound"}, {"account_scope", "team"}, {"cloud", {{"state", "connected"}}}}},
                                 {"providers", Value::array({Value{{"name", "n"}, {"available", "true"}, {"label", 3}},
                                                             Value{{"status", "ok"}, {"available", true}}})}}}}}}}});
  Supervisor sup = started(false);
  const SnapshotSources sources = SnapshotSources::capture(sup);
  // The true asks for session activity, and 5s limits the wait for the Agent.
  const HostSnapshot document = supervisor::status::probe_with_activity(sources, true, 5s, nullptr);
  EXPECT_EQ(document.service, "running");
  EXPECT_EQ(document.binding, "bound");
  EXPECT_EQ(document.account_scope, "team");
  EXPECT_EQ(document.cloud, "connected");
  EXPECT_EQ(document.error, std::nullopt);
  ASSERT_EQ(document.generations.size(), 1u);
  const GenerationSnapshot& g = document.generations[0];
  EXPECT_EQ(g.state, "current");
  // The scripted tag " --- " stands for no tag and comes out empty.
  EXPECT_EQ(g.tag, "");
  EXPECT_EQ(g.version, "7e57a6e47");
  ASSERT_TRUE(g.pid.has_value());
  // The service's pid is taken from the serving generation.
  EXPECT_EQ(document.service_pid, g.pid);
  EXPECT_TRUE(g.uptime_seconds.has_value());
  EXPECT_EQ(document.instance_id, "test-a-" + std::to_string(*g.pid));
  EXPECT_EQ(g.own_sessions, 2u);
  // An unsigned count can't hold -1, so the external count is absent, while the own count of 2
  // from the same object survives.
  EXPECT_EQ(g.external_sessions, std::nullopt);
  EXPECT_EQ(g.activity_error, std::nullopt);
  EXPECT_EQ(g.network_tx_bytes, 100u);
  EXPECT_EQ(g.network_rx_bytes, std::nullopt);
  // Provider entries are kept even when parts are unusable. The numeric label 3 and the missing
  // name become empty strings, and the string "true" counts as not available because only a JSON
  // boolean is accepted.
  const std::vector<supervisor::ProviderFact> providers = {{"n", "", "", false, ""}, {"", "", "ok", true, ""}};
  EXPECT_EQ(document.providers, providers);
  EXPECT_EQ(g.providers, providers);
  // Activity is what the Agent reports by default, so asking for it sends empty parameters. Only
  // the second probe, which declines it, names "include_activity".
  EXPECT_EQ(agent_.calls("a").back()["params"], Value::object());

  (void)supervisor::status::probe_with_activity(sources, false, 5s, nullptr);
  EXPECT_EQ(agent_.calls("a").back()["params"], Value({{"include_activity", false}}));
}

// The other slot is consulted when the serving slot's cloud state is missing or "stopped" and the
// other one is "connected". Then the cloud state is replaced, while binding and account scope are
// taken over only where the serving slot gave none.
TEST_F(ProbeTest, a_running_other_slot_fills_the_cloud_state_gaps_only) {
  struct Case {
    Value serving_agent;
    Value other_agent;
    std::string cloud, binding, scope;
  };
  // The second case shows the mix: "stopped" yields to "connected", "pending" stays because the
  // serving slot said so, and the missing scope becomes "me". In the third, "connecting" is no
  // gap, so even the unknown binding stays as it is. In the fourth, the other slot isn't connected
  // and contributes nothing.
  const Case cases[] = {
      {Value::object(), Value{{"cloud", {{"state", "connected"}}}, {"authorization", "bound"}, {"account_scope", "me"}},
       "connected", "bound", "me"},
      {Value{{"cloud", {{"state", "stopped"}}}, {"authorization", "pending"}},
       Value{{"cloud", {{"state", "connected"}}}, {"authorization", "bound"}, {"account_scope", "me"}},
       "connected", "pending", "me"},
      {Value{{"cloud", {{"state", "connecting"}}}},
       Value{{"cloud", {{"state", "connected"}}}, {"authorization", "bound"}}, "connecting", "unknown", ""},
      {Value::object(), Value{{"authorization", "bound"}}, "unknown", "unknown", ""},
  };
  for (const Case& c : cases) {
    // Cleared per case because started(true) links slot b's executable again, and creating a link
    // that already exists would throw.
    fs::remove_all(root_ / "test-agent");
    fs::remove_all(root_ / "agent");
    agent_.script("a", status_reply(Value{{"agent", c.serving_agent}}));
    agent_.script("b", status_reply(Value{{"agent", c.other_agent}}));
    Supervisor sup = started(true);
    const HostSnapshot document =
        supervisor::status::probe_with_activity(SnapshotSources::capture(sup), true, 5s, nullptr);
    EXPECT_EQ(document.cloud, c.cloud) << c.other_agent;
    EXPECT_EQ(document.binding, c.binding) << c.other_agent;
    EXPECT_EQ(document.account_scope, c.scope) << c.other_agent;
    ASSERT_EQ(document.generations.size(), 2u);
    EXPECT_EQ(document.generations[0].state, "current");
    EXPECT_EQ(document.generations[1].slot, "b");
    // A standby beside the serving slot is listed with this state, after the current one.
    EXPECT_EQ(document.generations[1].state, "waiting_for_old_sessions");
    // The same slots are started again in the next case with new scripts, so the Agents of this
    // case must end first.
    EXPECT_EQ(sup.stop(StopMode::force), kestrune::Status());
  }
}

TEST_F(ProbeTest, a_failing_slot_is_listed_and_explains_itself) {
  agent_.script("a", Value{{"methods", {{"status.get", {{"error", {{"code", 7}, {"message", "busy"}}}}}}}});
  agent_.script("b", status_reply(Value{{"agent", {{"cloud", {{"state", "connected"}}}}}}));
  Supervisor sup = started(true);
  // Captured once and used for both probes, so the second one works with sources taken while the
  // serving Agent was still alive.
  const SnapshotSources sources = SnapshotSources::capture(sup);
  HostSnapshot document = supervisor::status::probe_with_activity(sources, true, 5s, nullptr);
  EXPECT_EQ(document.service, "failed");
  // The Agent's own message and code are kept, behind a prefix that names the failed step.
  EXPECT_EQ(document.error, "failed to read Agent status: busy (code 7)");
  EXPECT_EQ(document.cloud, "unknown");  // a failed serving slot takes nothing from the other
  // An error reply still comes from a living process, so the pid remains known; it disappears
  // below, once the process has ended.
  EXPECT_TRUE(document.service_pid.has_value());
  EXPECT_EQ(document.generations[0].error, document.error);
  EXPECT_EQ(document.generations[1].error, std::nullopt);

  // The serving Agent's process ends: its channel is still held.
  const auto pid = *document.service_pid;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // A signal takes effect with a delay. Probing before the exit can be seen could still find a
  // living process.
  ASSERT_TRUE(testsupport::wait_until([&] { return process_identity::exited_process(pid); }, 5s));
  document = supervisor::status::probe_with_activity(sources, true, 5s, nullptr);
  EXPECT_EQ(document.service, "failed");
  EXPECT_EQ(document.error, "Agent process exited");
  EXPECT_EQ(document.service_pid, std::nullopt);
  EXPECT_EQ(document.generations[0].pid, std::nullopt);
  // The ended process gives no live snapshot, even though its source is still in the list; slot b,
  // which still runs, gives pid and uptime.
  EXPECT_EQ(supervisor::status::live_snapshot(sources.sources[0], layout::Slot::a), std::nullopt);
  auto live_b = supervisor::status::live_snapshot(sources.sources[1], layout::Slot::a);
  ASSERT_TRUE(live_b.has_value());
  EXPECT_TRUE(live_b->pid.has_value() && live_b->uptime_seconds.has_value());
}

TEST_F(ProbeTest, sources_without_a_channel_report_stopped_or_their_exit_text) {
  // With no sources at all, the result equals the plain unavailable document, and an error held by
  // the sources is passed on as the document's error.
  SnapshotSources none;
  none.current_slot = layout::Slot::a;
  EXPECT_EQ(supervisor::status::probe_with_activity(none, true, 1s, nullptr), supervisor::status::unavailable(std::nullopt));
  none.error = "last start failed";
  EXPECT_EQ(supervisor::status::probe_with_activity(none, true, 1s, nullptr).error, "last start failed");

  // A source with neither channel nor identity, just the text of how its process ended. That text
  // becomes the error of both the generation and the document, ahead of "last start failed", which
  // is still set on these sources.
  supervisor::status::GenerationSource exited;
  exited.slot = layout::Slot::a;
  exited.version = "unknown";
  exited.exit_text = "Agent exited with status 3";
  none.sources.push_back(exited);
  const HostSnapshot document = supervisor::status::probe_with_activity(none, true, 1s, nullptr);
  EXPECT_EQ(document.service, "failed");
  EXPECT_EQ(document.error, "Agent exited with status 3");
  ASSERT_EQ(document.generations.size(), 1u);
  EXPECT_EQ(document.generations[0].error, "Agent exited with status 3");

  Supervisor sup = started(false);
  SnapshotSources sources = SnapshotSources::capture(sup);
  // The channel is still usable here, but without an identity the probe can't tell which process
  // would answer. It gives up before sending, which is why the request count stays at 0.
  sources.sources[0].identity.reset();
  EXPECT_EQ(supervisor::status::probe_with_activity(sources, true, 1s, nullptr).error, "missing Agent process identity");
  EXPECT_EQ(status_calls("a"), 0u);
}

TEST_F(ProbeTest, slots_are_probed_in_parallel) {
  // Each Agent answers only once the other has been asked: probed one after
  // the other, the first would time out.
  const auto asked = [&](const char* slot) { return (agent_.dir() / (std::string("asked-") + slot)).string(); };
  // The script announces this Agent's request through one file and holds the answer back until the
  // other Agent's file exists.
  const auto meets = [&](const char* self, const char* other) {
    return Value{{"methods",
                  {{"status.get", {{"touch_file", asked(self)}, {"await_file", asked(other)}, {"result", Value::object()}}}}}};
  };
  agent_.script("a", meets("a", "b"));
  agent_.script("b", meets("b", "a"));
  Supervisor sup = started(true);
  // A probe that waited in vain for its partner would show up as an error on its generation, so
  // the errors are examined per generation and not just on the document.
  const HostSnapshot document =
      supervisor::status::probe_with_activity(SnapshotSources::capture(sup), true, 20s, nullptr);
  EXPECT_EQ(document.service, "running");
  EXPECT_EQ(document.error, std::nullopt);
  ASSERT_EQ(document.generations.size(), 2u);
  for (const auto& generation : document.generations) EXPECT_EQ(generation.error, std::nullopt);
}

}  // namespace
