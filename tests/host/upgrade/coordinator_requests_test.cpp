// The upgrade coordinator's thread against a real test Agent in slot "a", on
// a manual clock: what it does when the Agent asks for the Service update,
// and how it paces the move of an Agent out of a stale security session.
// The daemon's update base comes from service.toml, as a user would set it.
#include "upgrade/coordinator.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/thread.hpp"
#include "foundation/service_log.hpp"
#include "foundation/settings.hpp"
#include "supervisor/host.hpp"
#include "supervisor/supervisor.hpp"
#include "support/agent_release.hpp"
#include "support/coordinator_fixture.hpp"
#include "support/download_server.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using layout::Slot;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;
using testsupport::wait_until;

const Value apply_requested = {{"jsonrpc", "2.0"}, {"method", "service.update.apply_requested"}, {"params", {}}};
constexpr std::string_view package_managed = "Linux Service is managed by a package manager and cannot self-update";
constexpr std::string_view queue_timeout =
    "timed out waiting for Agent upgrade transition to finish before upgrading Service";
constexpr std::string_view queued_note =
    "queued remote Service shell update notification until Agent upgrade transition finishes";

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A Service update found and installable, as a check leaves it.
ServiceUpdateSnapshot installable(bool can_self_update = true) {
  ServiceUpdateSnapshot snapshot;
  snapshot.phase = UpdatePhase::available;
  snapshot.available = true;
  snapshot.version = "2.3.5";
  snapshot.commit = "bbbbbbb";
  snapshot.can_self_update = can_self_update;
  return snapshot;
}

// The daemon's macOS security session, as the stand-in reports it; the
// supervisor reads it once, when it is made.
constexpr std::int32_t daemon_session = 77;

// A newer Agent release, sealed by a signer the codesign stand-in trusts and
// served over loopback HTTPS to a curl that trusts the server.
struct ServedAgentRelease {
  explicit ServedAgentRelease(const std::filesystem::path& standins,
                              const testsupport::AgentRelease::Options& options = {})
      : release((testsupport::AgentRelease::trust(standins), kit.path()), "0abc123def4567", "2030-01-02 03:04:05",
                options) {
    release.publish(server.www());
  }
  testsupport::TempDir kit;
  testsupport::AgentRelease release;
  testsupport::DownloadServer server;
  testsupport::ScopedEnv ca{"CURL_CA_BUNDLE", server.ca_bundle().string()};
};

class CoordinatorThread : public testsupport::AgentFixture, protected testsupport::CoordinatorState {
 protected:
  CoordinatorThread() {
    // Only the Agent's request starts a Service update in these tests.
    write_settings("");
    auto log = service_log::init(root_.path(), *settings::LogSettings{}.resolve(root_.path()));
    if (log) log_.emplace(std::move(*log));
    // The serving Agent asks for the Service update whenever it is asked
    // for its traffic settings.
    script_a(Value::object());
  }
  ~CoordinatorThread() override {
    stop_coordinator();
    auto sup = host_.supervisor.lock();
    (void)sup->stop(supervisor::StopMode::force);
  }

  [[nodiscard]] supervisor::Paths paths() const {
    testsupport::write_file(standins_ / "audit-session-id", std::to_string(daemon_session) + "\n");
    return supervisor::Paths::for_data_root(testsupport::test_agent_program(), root_.path());
  }
  void write_settings(const std::string& update_base) const {
    std::string text = "auto_update_service = false\n";
    if (!update_base.empty()) text += "update_base = \"" + update_base + "\"\n";
    testsupport::write_file(root_ / "service.toml", text);
  }
  void script_a(Value script) const {
    script["methods"]["traffic_control.get"] = {{"before", {apply_requested}}, {"result", {{"ok", true}}}};
    agent_.script("a", script);
  }
  void start_agent_a() {
    auto sup = host_.supervisor.lock();
    ASSERT_EQ(sup->start_slot(Slot::a, "test-host", ""), kestrune::Status());
  }
  // The Agent in slot "a" sends "service.update.apply_requested".
  void agent_asks_for_the_service_update() {
    auto sup = host_.supervisor.lock();
    ASSERT_TRUE(sup->call_slot(Slot::a, "traffic_control.get", Value::object()).has_value());
  }
  void set_service_update(const ServiceUpdateSnapshot& snapshot) { *service_update_.lock() = snapshot; }
  [[nodiscard]] ServiceUpdateSnapshot service_update() { return *service_update_.lock(); }
  [[nodiscard]] bool queued() { return queued_.lock()->has_value(); }

  void start_coordinator(std::optional<fs::path> bundle, std::string update_base = "") {
    context_.emplace(coordinator_context(host_, root_.path(), "test-host", time_));
    context_->app_bundle = std::move(bundle);
    // With an update base the first check runs at once; without one there is
    // nothing to check, and the first check waits an hour of the test's
    // clock, which leaves the Service update record to the test.
    const std::chrono::seconds first_check = update_base.empty() ? 3600s : 0s;
    context_->timing = {.tick = 2ms, .startup_poll = 2ms, .first_check = first_check, .check_interval = 3600s};
    context_->upgrade_held = [this] {
      ++turns_;
      return false;
    };
    write_settings(update_base);
    context_->spawn_service_shell_apply = [this] { ++applies_; };
    stop_ = kestrune::StopToken();
    auto thread = kestrune::OwnedThread::start("coordinator-under-test",
                                               [this] { upgrade::run_coordinator(*context_, stop_); });
    ASSERT_TRUE(thread.has_value());
    thread_ = std::move(*thread);
  }
  void stop_coordinator() {
    stop_.request_stop();
    thread_.join();
  }
  // Waits until the coordinator has begun two more turns, so that one whole
  // turn ran after whatever the test changed.
  void await_a_whole_turn() {
    const int from = turns_.load();
    ASSERT_TRUE(wait_until([&] { return turns_.load() >= from + 2; }, 10s));
  }
  [[nodiscard]] std::size_t calls_of(std::string_view method) const {
    const auto methods = agent_.methods("a");
    return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method));
  }
  [[nodiscard]] std::string log() const { return testsupport::service_log_text(root_.path()); }
  // The records of the log file being written, each once.
  [[nodiscard]] std::string current_log() const { return testsupport::read_file(root_ / "logs" / "service.log"); }

  std::optional<service_log::ServiceLogGuard> log_;
  kestrune::ManualTime time_;
  supervisor::Host host_{paths()};
  std::atomic<int> turns_{0};
  std::atomic<int> applies_{0};
  std::optional<upgrade::CoordinatorContext> context_;
  kestrune::StopToken stop_;
  kestrune::OwnedThread thread_;
};

TEST_F(CoordinatorThread, an_agent_request_without_a_transition_starts_the_update_or_fails_without_self_update) {
  struct Case {
    const char* name;
    bool bundle;
    bool can_self_update;
    UpdatePhase phase;
    std::optional<std::string_view> error;
    int applies;
  };
  const Case cases[] = {
      {"from a bundle that can update itself", true, true, UpdatePhase::applying, std::nullopt, 1},
      {"without an application bundle", false, true, UpdatePhase::failed, package_managed, 0},
      {"from a bundle a package manager keeps", true, false, UpdatePhase::failed, package_managed, 0},
  };
  start_agent_a();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    applies_ = 0;
    set_service_update(installable(c.can_self_update));
    start_coordinator(c.bundle ? std::optional<fs::path>(root_ / "Kestrune.app") : std::nullopt);
    await_a_whole_turn();
    EXPECT_EQ(service_update().phase, UpdatePhase::available) << "nothing happens unasked";
    agent_asks_for_the_service_update();
    EXPECT_TRUE(wait_until([&] { return service_update().phase == c.phase; }, 10s));
    await_a_whole_turn();
    EXPECT_EQ(service_update().error, c.error);
    EXPECT_EQ(applies_.load(), c.applies);
    EXPECT_FALSE(queued());
    stop_coordinator();
  }
  EXPECT_NE(log().find(package_managed), std::string::npos);
}

TEST_F(CoordinatorThread, an_agent_request_during_a_transition_waits_for_its_end_or_fails_after_180_seconds) {
  // A newer Agent release is staged beside the running one, which declares
  // no coexistence: the hand-over cannot start and is retried with a
  // back-off, so the upgrade stays "preparing" while the clock stands still.
  const ServedAgentRelease served(standins_.path());
  agent_.script("b", Value{{"initialize", {{"agent", {{"version", {{"commit", served.release.commit()}}}}}}}});
  start_agent_a();
  start_coordinator(root_ / "Kestrune.app", served.server.origin());
  ASSERT_TRUE(wait_until(
      [&] {
        return upgrades_.status.lock()->phase == upgrade_status::Phase::preparing &&
               fs::exists(root_ / "agent" / "b" / ".kestrune-slot-files.json");
      },
      60s, 20ms))
      << log();
  await_a_whole_turn();
  set_service_update(installable());

  // Queued, shown as applying at once, and nothing started.
  agent_asks_for_the_service_update();
  ASSERT_TRUE(wait_until([&] { return queued(); }, 10s));
  EXPECT_EQ(service_update().phase, UpdatePhase::applying);
  EXPECT_EQ(queued_.lock()->value().commit, "bbbbbbb");
  EXPECT_NE(log().find(queued_note), std::string::npos);

  // Still waiting a moment before 180 s; given up at 180 s.
  time_.advance(179s);
  await_a_whole_turn();
  EXPECT_TRUE(queued());
  EXPECT_EQ(service_update().phase, UpdatePhase::applying);
  time_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return service_update().phase == UpdatePhase::failed; }, 10s));
  EXPECT_EQ(service_update().error, queue_timeout);
  EXPECT_FALSE(queued());
  EXPECT_NE(log().find(queue_timeout), std::string::npos);
  EXPECT_EQ(applies_.load(), 0);
  EXPECT_EQ(upgrades_.status.lock()->phase, upgrade_status::Phase::preparing) << "the transition still runs";

  // Asked again, then the old Agent goes: the staged release starts alone,
  // the transition is over and the queued update starts.
  agent_asks_for_the_service_update();
  ASSERT_TRUE(wait_until([&] { return queued(); }, 10s));
  const auto old = agent_.starts("a").back()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  // The supervisor learns of its child's exit on its own watch, which may
  // lag behind the process table: a retry falling due before it has would
  // start beside the dead Agent, fail, and wait for a back-off the clock
  // never reaches.
  ASSERT_TRUE(wait_until(
      [&] {
        auto live = host_.supervisor.lock()->live_slots();
        return live.has_value() && live->empty();
      },
      10s));
  // Past the hand-over's retry back-off.
  time_.advance(30s);
  ASSERT_TRUE(wait_until([&] { return applies_.load() == 1; }, 60s)) << log();
  EXPECT_FALSE(queued());
  EXPECT_EQ(service_update().phase, UpdatePhase::applying);
  EXPECT_FALSE(agent_.starts("b").empty());
  EXPECT_NE(log().find("starting queued remote Service shell update (requested commit bbbbbbb) now that transient "
                       "Agent transition finished"),
            std::string::npos);
}

TEST_F(CoordinatorThread, an_agent_release_found_by_a_check_holds_back_a_service_update_asked_for_in_the_same_tick) {
  // The first check finds a newer Agent release; the serving Agent asked
  // for the Service update just before, so the first tick takes both. The
  // release is staged first, and the Service update waits for its
  // transition: queued, not started.
  const ServedAgentRelease served(standins_.path());
  start_agent_a();
  // The bundle's own check fails, which leaves the update installable.
  set_service_update(installable());
  agent_asks_for_the_service_update();
  start_coordinator(root_ / "Kestrune.app", served.server.origin());
  ASSERT_TRUE(wait_until([&] { return queued() || applies_.load() > 0; }, 60s, 20ms)) << log();
  EXPECT_TRUE(queued());
  EXPECT_EQ(applies_.load(), 0);
  EXPECT_EQ(service_update().phase, UpdatePhase::applying);
  ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "agent" / "b" / ".kestrune-slot-files.json"); }, 60s, 20ms))
      << log();
  await_a_whole_turn();
  EXPECT_EQ(applies_.load(), 0);
  EXPECT_TRUE(service_update().coexisting);
}

TEST_F(CoordinatorThread, a_dead_agent_is_not_restarted_while_a_staged_release_waits_to_start) {
  // No Agent runs, and none comes up: neither the restart nor the start of
  // the staged release. The daemon served from slot "b" last, so a restart
  // starts the Agent installed there and the release goes to slot "a".
  fs::create_directories(layout::slot_dir(root_.path(), Slot::b));
  fs::create_symlink(testsupport::test_agent_program(), layout::slot_executable(root_.path(), Slot::b));
  testsupport::write_file(layout::current_slot_record(root_.path()), "b\n");
  const auto restarts = [&] { return agent_.starts("b").size(); };
  const ServedAgentRelease served(standins_.path());
  for (const char* slot : {"a", "b"}) agent_.script(slot, Value{{"exit_before_socket", 3}});
  start_coordinator(std::nullopt, served.server.origin());
  // The check restarts the dead Agent once; the release it found is staged
  // and its start fails, to be retried after a back-off the clock never
  // reaches.
  ASSERT_TRUE(wait_until(
      [&] {
        return upgrades_.status.lock()->phase == upgrade_status::Phase::preparing && !agent_.starts("a").empty() &&
               restarts() > 0;
      },
      60s, 20ms))
      << log();
  await_a_whole_turn();
  const std::size_t restarted = restarts();
  EXPECT_EQ(restarted, 1u) << log();
  // Someone started an Agent meanwhile, which would ask for a restart were
  // the upgrade idle.
  upgrades_.inbox.post(upgrade::Event::agent_started);
  await_a_whole_turn();
  await_a_whole_turn();
  EXPECT_EQ(restarts(), restarted);
  EXPECT_EQ(upgrades_.status.lock()->phase, upgrade_status::Phase::preparing);
}

TEST_F(CoordinatorThread, a_release_that_cannot_be_staged_stays_shown_as_the_agent_error_until_the_next_check) {
  // The release needs a newer Service: staging refuses it once downloaded.
  testsupport::AgentRelease::Options needs_newer_service;
  needs_newer_service.service_interface_version = 3;
  const ServedAgentRelease served(standins_.path(), needs_newer_service);
  start_agent_a();
  start_coordinator(std::nullopt, served.server.origin());
  const auto shown = [&] { return *startup_error_.lock(); };
  ASSERT_TRUE(wait_until([&] { return shown().has_value(); }, 60s, 20ms)) << log();
  const std::string failure = *shown();
  EXPECT_TRUE(failure.starts_with("coexist_inspect_failed: ")) << failure;
  EXPECT_NE(failure.find("requires a newer version of Kestrune Service"), std::string::npos) << failure;

  // Ticks later the release is out of the record and its failure still
  // shows, logged and told to the Agent once.
  for (int turn = 0; turn < 3; ++turn) await_a_whole_turn();
  EXPECT_EQ(shown(), failure);
  EXPECT_EQ(upgrades_.status.lock()->phase, upgrade_status::Phase::idle);
  EXPECT_FALSE(upgrades_.status.lock()->pending_target.has_value());
  EXPECT_TRUE(service_update().blocking_agent_upgrade);
  EXPECT_EQ(occurrences(current_log(), "Agent auto-upgrade failed: "), 1u) << log();
  std::size_t told = 0;
  for (const auto& call : agent_.calls("a")) told += call["method"] == "upgrade.failure" ? 1 : 0;
  EXPECT_EQ(told, 1u);

  // The next check finds no release, and the failure goes.
  fs::remove(served.server.www() / "agent" / "latest.txt");
  time_.advance(3600s);
  EXPECT_TRUE(wait_until([&] { return !shown().has_value(); }, 60s, 20ms)) << log();
}

TEST_F(CoordinatorThread, the_same_upgrade_error_on_ticks_in_a_row_is_logged_and_told_to_the_agent_once) {
  const auto refused = [](const char* why) { return Value{{"error", {{"code", -7}, {"message", why}}}}; };
  const Value passes = {{"default", true}};
  // The authorization refresh after a binding fails on ticks in a row, three
  // times for one reason and twice for another, then goes through; after the
  // next binding it fails once more for the first reason.
  script_a(Value{{"methods",
                  {{"authorization.refresh", Value::array({refused("denied"), refused("denied"), refused("denied"),
                                                           refused("expired"), refused("expired"), passes,
                                                           refused("denied"), passes})}}}});
  start_agent_a();
  start_coordinator(std::nullopt);
  const auto calls_of = [&](std::string_view method) {
    std::vector<Value> out;
    for (const auto& call : agent_.calls("a"))
      if (call["method"] == method) out.push_back(call["params"]);
    return out;
  };
  const auto told = [&] {
    std::vector<std::string> summaries;
    for (const Value& params : calls_of("upgrade.failure")) summaries.push_back(params.value("summary", ""));
    return summaries;
  };
  upgrades_.inbox.post(upgrade::Event::device_bound);
  ASSERT_TRUE(wait_until([&] { return calls_of("authorization.refresh").size() == 6; }, 10s)) << log();
  await_a_whole_turn();
  EXPECT_EQ(told(), (std::vector<std::string>{"denied (code -7)", "expired (code -7)"}));
  EXPECT_EQ(occurrences(current_log(), "Agent auto-upgrade failed: "), 2u) << log();
  EXPECT_EQ(*startup_error_.lock(), std::nullopt) << "the tick without an error clears it";

  // Once cleared, the first text is news again.
  upgrades_.inbox.post(upgrade::Event::device_bound);
  ASSERT_TRUE(wait_until([&] { return calls_of("authorization.refresh").size() == 8; }, 10s)) << log();
  await_a_whole_turn();
  EXPECT_EQ(told(), (std::vector<std::string>{"denied (code -7)", "expired (code -7)", "denied (code -7)"}));
  EXPECT_EQ(occurrences(current_log(), "Agent auto-upgrade failed: denied (code -7)"), 2u) << log();
}

TEST_F(CoordinatorThread, an_upgrade_error_that_comes_back_after_a_tick_without_one_is_told_again) {
  const Value denied = {{"error", {{"code", -7}, {"message", "denied"}}}};
  const Value passes = {{"default", true}};
  // After each binding the authorization refresh fails once, then goes
  // through: the same error twice, with error-free ticks between.
  script_a(Value{{"methods", {{"authorization.refresh", Value::array({denied, passes, denied, passes})}}}});
  start_agent_a();
  start_coordinator(std::nullopt);
  const auto told = [&] {
    std::vector<std::string> summaries;
    for (const auto& call : agent_.calls("a"))
      if (call["method"] == "upgrade.failure") summaries.push_back(call["params"].value("summary", ""));
    return summaries;
  };
  for (std::size_t binding = 1; binding <= 2; ++binding) {
    SCOPED_TRACE(binding);
    upgrades_.inbox.post(upgrade::Event::device_bound);
    ASSERT_TRUE(wait_until([&] { return calls_of("authorization.refresh") == 2 * binding; }, 10s)) << log();
    await_a_whole_turn();
    EXPECT_EQ(told(), std::vector<std::string>(binding, "denied (code -7)"));
    EXPECT_EQ(occurrences(current_log(), "Agent auto-upgrade failed: denied (code -7)"), binding) << log();
    EXPECT_EQ(*startup_error_.lock(), std::nullopt);
  }
}

TEST(WhatFailed, drops_the_innermost_cause_of_the_first_failure_but_never_leaves_a_fault_code_alone) {
  const std::pair<const char*, const char*> cases[] = {
      // The side of a dropped bridge that notices words it its own way.
      {"promote_failed: relay bridge failed right after it came up: Broken pipe (os error 32)",
       "promote_failed: relay bridge failed right after it came up"},
      {"promote_failed: relay bridge failed right after it came up: failed to fill whole buffer",
       "promote_failed: relay bridge failed right after it came up"},
      {"promote_timeout: failed to connect to new relay socket: Connection timed out (os error 110)",
       "promote_timeout: failed to connect to new relay socket"},
      // Joined failures: the first one says what failed.
      {"promote_failed: detach_begin: busy (code -1); Broken pipe (os error 32)", "promote_failed: detach_begin"},
      {"promote_failed: detach_handoff: lost (code -2)", "promote_failed: detach_handoff"},
      // A fault code and one cause, or no cause at all: the whole text.
      {"self_check_failed: new Agent exited", "self_check_failed: new Agent exited"},
      {"promote_failed: invalid old occupancy list", "promote_failed: invalid old occupancy list"},
      {"denied (code -7)", "denied (code -7)"},
      {"failed to read update configuration: no such file", "failed to read update configuration"},
  };
  for (const auto& [error, subject] : cases) EXPECT_EQ(upgrade::what_failed(error), subject) << error;
}

TEST_F(CoordinatorThread, a_refused_hand_off_stays_shown_while_it_waits_and_each_failing_step_is_told_once) {
  // X in slot "a" cannot run beside the release a check finds, so it is to
  // hand over alone. It refuses "detach.begin" three times, in other words
  // each time, then accepts it and loses the detach it began, once.
  const fs::path x = layout::slot_executable(root_.path(), Slot::a);
  fs::create_directories(x.parent_path());
  fs::copy_file(testsupport::test_agent_program(), x);
  testsupport::write_file(x.parent_path() / "coexist-info.json",
                          Value{{"version", {{"tag", "v-x"}, {"commit", "x1"}, {"build_time", "2026-01-01 00:00:00"}}},
                                {"minimum_coexisting_version", "2020-01-01 00:00:00"},
                                {"service_interface_version", 2},
                                {"coexist_schema", 1}}
                              .dump());
  const auto refused = [](int code, const char* why) { return Value{{"error", {{"code", code}, {"message", why}}}}; };
  script_a(Value{{"methods",
                  {{"detach.begin", Value::array({refused(-1, "busy"), refused(-1, "still busy"), refused(-1, "busy"),
                                                  Value{{"default", true}}})},
                   {"detach.state", Value::array({refused(-2, "lost"), Value{{"default", true}}})}}}});
  start_agent_a();
  testsupport::AgentRelease::Options after_x;
  after_x.minimum_coexisting_version = "2029-01-01 00:00:00";
  const ServedAgentRelease served(standins_.path(), after_x);
  start_coordinator(std::nullopt, served.server.origin());

  const auto shown = [&] { return *startup_error_.lock(); };
  const auto told = [&] { return calls_of("upgrade.failure"); };
  const auto logged = [&](std::string_view summary) {
    return occurrences(current_log(), "Agent auto-upgrade failed: " + std::string(summary));
  };
  // Each refusal waits for its retry (2, 4 s) on the test's clock: every
  // tick meanwhile shows the last one's text; the first alone is logged and
  // told to X, however its cause is worded.
  const std::string busy = "promote_failed: detach_begin: busy (code -1)";
  const std::string still_busy = "promote_failed: detach_begin: still busy (code -1)";
  ASSERT_TRUE(wait_until([&] { return shown() == busy; }, 60s, 20ms)) << log();
  const std::vector<std::pair<std::chrono::seconds, std::string>> refusals{{0s, busy}, {2s, still_busy}, {4s, busy}};
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& [wait, text] = refusals[i];
    SCOPED_TRACE(text);
    time_.advance(wait);
    ASSERT_TRUE(wait_until([&] { return shown() == text; }, 60s, 20ms)) << log();
    for (int turn = 0; turn < 10; ++turn) {
      await_a_whole_turn();
      EXPECT_EQ(shown(), text);
    }
    EXPECT_EQ(calls_of("detach.begin"), i + 1) << "no retry before its time";
  }
  EXPECT_EQ(logged("old Agent failed to begin detach"), 1u) << log();
  EXPECT_EQ(told(), 1u);

  // The next begin is accepted and the detach lost: another step failed,
  // logged and told in its turn, and shown while its retry waits 8 s.
  time_.advance(8s);
  const std::string lost = "promote_failed: detach_handoff: lost (code -2)";
  ASSERT_TRUE(wait_until([&] { return shown() == lost; }, 60s, 20ms)) << log();
  for (int turn = 0; turn < 10; ++turn) {
    await_a_whole_turn();
    EXPECT_EQ(shown(), lost);
  }
  EXPECT_EQ(logged("old Agent detach handoff failed"), 1u) << log();
  EXPECT_EQ(told(), 2u);

  // The retry after it is accepted: the error goes.
  time_.advance(15s);
  EXPECT_TRUE(wait_until([&] { return !shown().has_value(); }, 60s, 20ms)) << log();
  EXPECT_EQ(calls_of("detach.begin"), 5u);
  EXPECT_EQ(told(), 2u);
}

TEST_F(CoordinatorThread, an_agent_in_a_stale_session_is_moved_once_idle_and_a_failed_attempt_waits_five_seconds) {
  // The Agent reports another session than the daemon's. Its first answer
  // to "upgrade.idle" is a failure, which defers the move; the next attempt
  // comes 5 s later on the coordinator's clock, finds it idle and moves it.
  agent_.script("a", Value{{"initialize", {{"macos_audit_session_id", 4242}}},
                           {"methods",
                            {{"upgrade.idle", Value::array({Value{{"error", {{"code", -5}, {"message", "busy"}}}},
                                                            Value{{"default", true}}})}}}});
  start_agent_a();
  // Agents started from now on report the session they were started in.
  script_a(Value::object());
  start_coordinator(std::nullopt);
  ASSERT_TRUE(wait_until([&] { return calls_of("upgrade.idle") == 1; }, 10s)) << log();
  const std::string drifted =
      "adopted Agent slot a is running in stale macOS audit session 4242 (host Aqua session 77); scheduling "
      "idle-gated migration";
  EXPECT_TRUE(wait_until(
      [&] { return log().find("idle-gated macOS Aqua session migration deferred: busy (code -5)") != std::string::npos; },
      10s))
      << log();

  // The drift is seen on every tick meanwhile, but recorded once.
  time_.advance(4999ms);
  for (int turn = 0; turn < 3; ++turn) await_a_whole_turn();
  EXPECT_EQ(calls_of("upgrade.idle"), 1u);
  time_.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return agent_.starts("a").size() == 2; }, 20s)) << log();
  EXPECT_TRUE(wait_until(
      [&] { return log().find("migrated Agent slot a into current macOS Aqua security session") != std::string::npos; },
      10s))
      << log();
  EXPECT_EQ(occurrences(current_log(), drifted), 1u) << log();
  const auto recent = monitor_.recent_faults();
  EXPECT_EQ(std::ranges::count_if(recent, [](const diagnostics::Fault& f) { return f.code == "macos_security_session_drifted"; }),
            1);

  // The moved Agent runs in the daemon's session: nothing more happens.
  for (int turn = 0; turn < 3; ++turn) await_a_whole_turn();
  EXPECT_EQ(agent_.starts("a").size(), 2u);
  EXPECT_EQ(calls_of("upgrade.idle"), 3u) << "the failed one, then twice around the pause";
}

}  // namespace
