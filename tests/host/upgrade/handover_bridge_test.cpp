// The relay bridge of a seamless hand-over: a new generation whose relay
// socket listens but takes no connection, or takes each one and drops it at
// once. The start waits for the bridge without touching the old generation
// and fails when the connect times out; once the bridge is up, it must stay
// up for a second (from the tick that set the routing roles) before the
// start applies the routing and commits, and before a coexistence polls,
// releases or detaches. During a coexistence the bridge is connected again
// after a back-off of its own, and nothing of the old generation moves while
// it is down. Test Agents run as real child processes in both slots; the
// record runs on a manual clock, the bridge's connects on real time
// (shortened).
#include "upgrade/handover.hpp"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>

#include "base/clock.hpp"
#include "base/json.hpp"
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
using upgrade::RelayLink;
using upgrade::Stage;
using Phase = upgrade_status::Phase;

// The error of a relay connect that timed out on the new slot's side, as a
// hand-over error.
constexpr const char* new_relay_timed_out =
    "promote_timeout: failed to connect to new relay socket: Connection timed out (os error 110)";
// The error of a bridge whose new Agent took the connection and closed it at
// once, as a hand-over error.
constexpr const char* new_relay_dropped =
    "promote_failed: relay bridge failed right after it came up: failed to fill whole buffer";
// Between two ticks of the coordinator.
constexpr std::chrono::milliseconds tick_interval{250};

std::string bridge_errors_text(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& text : texts) out += text + "\n";
  return out;
}

class HandoverBridgeTest : public testsupport::AgentFixture {
 protected:
  HandoverBridgeTest() { record_.set_relay_connect_timeout(connect_timeout_); }
  ~HandoverBridgeTest() override {
    record_.reset();
    sup_.reset();
    auto cleanup = Supervisor::without_connections(paths());
    (void)cleanup.stop(StopMode::force);
  }

  [[nodiscard]] Paths paths() const { return Paths::for_data_root(testsupport::test_agent_program(), root_.path()); }

  void install(Slot slot, const std::string& commit, const std::string& built_at) const {
    const fs::path dir = root_ / "agent" / std::string(layout::slot_text(slot));
    fs::create_directories(dir);
    fs::copy_file(testsupport::test_agent_program(), dir / "kestrune-agent", fs::copy_options::overwrite_existing);
    testsupport::write_file(dir / "coexist-info.json", declaration(commit, built_at).dump());
  }
  static json declaration(const std::string& commit, const std::string& built_at) {
    return {{"version", {{"tag", "v-" + commit}, {"commit", commit}, {"build_time", built_at}}},
            {"minimum_coexisting_version", "2020-01-01 00:00:00"},
            {"service_interface_version", 2},
            {"coexist_schema", 1}};
  }
  // Release X serving in slot "a", release Y staged in slot "b".
  void serve_x_and_stage_y() {
    install(Slot::a, "x1", "2026-01-01 00:00:00");
    install(Slot::b, "y2", "2026-02-01 00:00:00");
    ASSERT_EQ(sup().start_slot(Slot::a, "test-host", ""), kestrune::Status());
    auto info = agent_update::parse_coexist_info(declaration("y2", "2026-02-01 00:00:00").dump());
    ASSERT_TRUE(info.has_value());
    agent_update::Release release;
    release.commit = "y2";
    release.tag = "v-y2";
    release.built_at = "2026-02-01 00:00:00";
    record_.prepared(
        agent_update::PreparedAgent{Slot::b, root_ / "agent" / "b" / "kestrune-agent", *info, std::move(release)});
  }

  Supervisor& sup() { return *sup_; }

  std::optional<std::string> tick() {
    auto live = sup().live_slots();
    if (!live) return live.error();
    auto error = upgrade::run_handover_steps(record_, sup(), *live, start_);
    if (error) {
      ++failed_ticks_;
      last_failure_ = error;
    }
    return error;
  }
  // What the daemon shows after a tick that ended with `ticked`: its error,
  // else, while a failed attempt waits for its retry, that attempt's.
  [[nodiscard]] std::optional<std::string> shown(std::optional<std::string> ticked) const {
    if (ticked || !record_.awaiting_retry()) return ticked;
    return last_failure_;
  }
  // Ticks on real time, the manual clock standing still, until a tick ends
  // with an error (the bridge's connect failed); that error.
  std::optional<std::string> tick_until_error(std::chrono::seconds deadline = 30s) {
    std::optional<std::string> error;
    testsupport::wait_until([&] { return (error = tick()).has_value(); }, deadline, 20ms);
    return error;
  }
  // Ticks on real time, the manual clock standing still, until the bridge's
  // connect failed for the `failures`-th time in a row; the error of that
  // tick.
  std::optional<std::string> tick_until_connect_failed(std::uint32_t failures, std::chrono::seconds deadline = 30s) {
    std::optional<std::string> error;
    testsupport::wait_until(
        [&] {
          error = tick();
          const RelayLink& link = record_.handover().coexistence().relay;
          return link.state == RelayLink::State::failed && link.failures == failures;
        },
        deadline, 20ms);
    return error;
  }
  bool handed_over_to_b() {
    auto live = sup().live_slots();
    return !record_.handover().coexisting() && record_.stage() == Stage::idle && live &&
           *live == std::vector<Slot>{Slot::b} && sup().current_slot() == Slot::b;
  }
  // Ticks, the manual clock moving `step` on after each, until `done`
  // holds; the errors met are kept.
  template <class Done>
  bool tick_until(Done done, std::chrono::seconds step = 1s, int ticks = 200) {
    for (int i = 0; i < ticks; ++i) {
      if (auto error = tick()) errors_.push_back(*error);
      if (done()) return true;
      time_.advance(step);
    }
    return false;
  }
  [[nodiscard]] std::size_t count_of(const std::string& slot, const std::string& method) const {
    std::size_t n = 0;
    for (const auto& call : agent_.calls(slot))
      if (call["method"] == method) ++n;
    return n;
  }
  [[nodiscard]] std::size_t relay_connections_taken(const std::string& slot) const {
    return testsupport::read_jsonl(agent_.dir() / ("relay-accepted-" + slot + ".jsonl")).size();
  }
  [[nodiscard]] fs::path refuse_file() const { return root_ / "refuse-relay"; }
  [[nodiscard]] fs::path drop_file() const { return root_ / "drop-relay"; }
  // X holds one session, busy for `busy` polls, and Y follows `script_b`:
  // the hand-over starts, a second later it commits once the bridge has
  // stayed up, and the first poll finds the session busy.
  void coexist_with_a_busy_session(int busy, const json& script_b) {
    agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}, {"busy", busy}}}}}}});
    agent_.script("b", script_b);
    serve_x_and_stage_y();
    ASSERT_EQ(tick(), std::nullopt);
    ASSERT_EQ(record_.stage(), Stage::starting) << "the bridge came up at once and waits out the window";
    EXPECT_EQ(link().state, RelayLink::State::up);
    time_.advance(upgrade::bridge_stay_up);
    ASSERT_EQ(tick(), std::nullopt);
    ASSERT_EQ(record_.stage(), Stage::coexisting);
    ASSERT_EQ(tick(), std::nullopt);
    ASSERT_EQ(count_of("a", "sessions.occupancy.probe"), 1u);
  }
  // The calls that move the old generation's sessions over: a commit, a
  // poll of the old generation, a release, a detach, the routing applied.
  [[nodiscard]] std::vector<std::size_t> moves() const {
    return {count_of("b", "coexist.commit"), count_of("a", "routing.state"),
            count_of("a", "sessions.occupancy.probe"), count_of("a", "routing.release.freeze"),
            count_of("a", "routing.release.apply"), count_of("a", "detach.begin"), count_of("a", "routing.apply")};
  }
  // Ticks a second apart until the hand-over to Y is done, with no error on
  // the way and X's session released once.
  void expect_handed_over_cleanly() {
    errors_.clear();
    ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); })) << bridge_errors_text(errors_);
    EXPECT_TRUE(errors_.empty()) << bridge_errors_text(errors_);
    EXPECT_EQ(count_of("a", "routing.release.apply"), 1u);
  }
  [[nodiscard]] const RelayLink& link() const { return record_.handover().coexistence().relay; }
  [[nodiscard]] bool bridge_failed() const {
    const auto& bridge = record_.handover().coexistence().bridge;
    return bridge && bridge->failure().has_value();
  }
  // Waits until the old Agent has taken `n` relay connections in all.
  [[nodiscard]] bool relay_taken(std::size_t n) const {
    return testsupport::wait_until([&] { return relay_connections_taken("a") >= n; }, 30s);
  }
  // With the new Agent dropping each relay connection at once and a connect
  // due: the tick that connects and, when it saw the bridge come up, the
  // next one, a tick later, once the bridge has failed. What they showed.
  std::vector<std::optional<std::string>> connect_and_see_it_dropped() {
    std::vector<std::optional<std::string>> errors{shown(tick())};
    if (link().state == RelayLink::State::up) {
      EXPECT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
      time_.advance(tick_interval);
      errors.push_back(shown(tick()));
    }
    return errors;
  }
  // The wait the link's back-off holds from now.
  [[nodiscard]] std::chrono::milliseconds backoff_left() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(link().retry_at.value() - record_.now());
  }

  std::chrono::milliseconds connect_timeout_ = 300ms;
  ManualTime time_;
  AgentUpgrades record_{time_};
  std::optional<Supervisor> sup_{Supervisor::without_connections(paths())};
  upgrade::StartArguments start_{"test-host", ""};
  std::vector<std::string> errors_;
  // How many ticks ended with an error: each a failed attempt.
  std::size_t failed_ticks_ = 0;
  std::optional<std::string> last_failure_;
};

TEST_F(HandoverBridgeTest, a_seamless_start_does_not_wait_on_a_relay_socket_that_takes_no_connection) {
  // Far longer than a tick may take: the tick must not wait for it.
  record_.set_relay_connect_timeout(60s);
  testsupport::write_file(refuse_file(), "");
  agent_.script("b", {{"relay_refuse_file", refuse_file().string()}});
  serve_x_and_stage_y();
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.stage(), Stage::starting);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tick(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "five ticks while the bridge connects";
  EXPECT_EQ(record_.stage(), Stage::starting);
  EXPECT_EQ(record_.status().phase, Phase::preparing);
  EXPECT_TRUE(record_.status().pending_target.has_value());
  EXPECT_FALSE(record_.status().coexisting_since.has_value()) << "no coexistence yet";
  EXPECT_EQ(record_.handover().coexistence().relay.state, RelayLink::State::connecting);
  EXPECT_EQ(count_of("a", "routing.freeze"), 0u) << "the old generation's routing is untouched";
  EXPECT_EQ(count_of("a", "role.set"), 0u);
  EXPECT_EQ(sup().current_slot(), Slot::a);
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a, Slot::b}))
      << "the waiting start is not probed and settled into one generation";
}

TEST_F(HandoverBridgeTest, a_start_whose_bridge_times_out_is_undone_and_retried_after_the_promotion_backoff) {
  testsupport::write_file(refuse_file(), "");
  agent_.script("b", {{"relay_refuse_file", refuse_file().string()}});
  serve_x_and_stage_y();
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.stage(), Stage::starting);

  EXPECT_EQ(tick_until_error(), new_relay_timed_out);
  EXPECT_EQ(record_.stage(), Stage::preparing) << "the staged release waits for a retry";
  ASSERT_TRUE(record_.handover().promotion_retry_at());
  EXPECT_EQ(*record_.handover().promotion_retry_at() - record_.now(), 2s);
  // Undone as any start that failed: the old generation serves as before.
  EXPECT_EQ(count_of("a", "routing.freeze"), 0u);
  EXPECT_EQ(count_of("a", "routing.cancel"), 1u);
  EXPECT_EQ(agent_.calls("a").back()["params"], json({{"paused", false}}));
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a}));
  EXPECT_EQ(sup().current_slot(), Slot::a);

  // The ticks that wait, and those of the next start's connect, end without
  // an error: the failure waits for its retry, which no tick reports again.
  EXPECT_TRUE(record_.awaiting_retry());
  time_.advance(1s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_TRUE(record_.awaiting_retry());
  EXPECT_EQ(agent_.starts("b").size(), 1u) << "nothing is tried within the back-off";
  time_.advance(1s);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(agent_.starts("b").size(), 2u);
  ASSERT_EQ(record_.stage(), Stage::starting);
  EXPECT_TRUE(record_.awaiting_retry()) << "until a start succeeds";
  EXPECT_EQ(tick_until_error(), new_relay_timed_out);
  EXPECT_EQ(*record_.handover().promotion_retry_at() - record_.now(), 4s) << "the second failure waits 4 s";

  // The new Agent takes connections again: the next start goes through once
  // its bridge has stayed up.
  fs::remove(refuse_file());
  time_.advance(4s);
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.stage(), Stage::starting) << "the bridge came up at once";
  EXPECT_EQ(count_of("a", "routing.freeze"), 1u);
  EXPECT_TRUE(record_.awaiting_retry()) << "until the bridge has stayed up";
  time_.advance(upgrade::bridge_stay_up);
  ASSERT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.stage(), Stage::coexisting);
  EXPECT_FALSE(record_.awaiting_retry());
  EXPECT_TRUE(record_.handover().coexistence().committed);
  EXPECT_EQ(record_.handover().coexistence().relay.state, RelayLink::State::up);
  EXPECT_EQ(count_of("a", "routing.freeze"), 1u);
  ASSERT_TRUE(tick_until([&] { return handed_over_to_b(); })) << bridge_errors_text(errors_);
  EXPECT_TRUE(errors_.empty()) << bridge_errors_text(errors_);
}

TEST_F(HandoverBridgeTest, a_coexistence_whose_bridge_stops_connecting_waits_out_its_own_backoff_and_moves_nothing) {
  // X's session needs two more probes once the bridge is back.
  coexist_with_a_busy_session(3, {{"relay_refuse_file", refuse_file().string()}});
  const auto old_pid = agent_.starts("a").back()["pid"].get<std::uint32_t>();
  const auto commits = count_of("b", "coexist.commit");
  const auto roles = count_of("a", "role.set");
  const auto proxies = count_of("a", "sync.proxy.install");

  // The new Agent ends its relay connection and takes no other.
  testsupport::write_file(refuse_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return record_.handover().coexistence().bridge->failure().has_value(); },
                                      30s));
  std::vector<std::chrono::seconds> waits;
  for (std::uint32_t failure = 1; failure <= 7; ++failure) {
    SCOPED_TRACE(failure);
    const auto attempts = relay_connections_taken("a");
    ASSERT_EQ(tick_until_connect_failed(failure), new_relay_timed_out);
    EXPECT_EQ(relay_connections_taken("a"), attempts + 1) << "one connect per attempt";
    const RelayLink& link = record_.handover().coexistence().relay;
    EXPECT_EQ(link.state, RelayLink::State::failed);
    EXPECT_EQ(link.failures, failure);
    ASSERT_TRUE(link.retry_at);
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(*link.retry_at - record_.now());
    waits.push_back(wait);
    // Waiting ticks connect nothing and end without an error: the failure
    // is kept for its retry, to be shown but not reported again.
    time_.advance(wait - 1s);
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_TRUE(record_.awaiting_retry());
    EXPECT_EQ(relay_connections_taken("a"), attempts + 1);
    time_.advance(1s);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 15s, 30s, 60s, 60s}));
  // Meanwhile (more than the 90 s detach limit and six failures): nothing
  // released, nothing committed, no detach, no forced stop, no rebuild calls.
  EXPECT_EQ(record_.stage(), Stage::coexisting);
  EXPECT_EQ(record_.handover().coexistence().handoff.retries, 0u);
  EXPECT_EQ(count_of("a", "routing.release.apply"), 0u);
  EXPECT_EQ(count_of("a", "detach.begin"), 0u);
  EXPECT_EQ(count_of("b", "coexist.commit"), commits);
  EXPECT_EQ(count_of("a", "role.set"), roles);
  EXPECT_EQ(count_of("a", "sync.proxy.install"), proxies);
  EXPECT_FALSE(process_identity::exited_process(old_pid)) << "the old generation serves on";

  // The new Agent takes connections again.
  fs::remove(refuse_file());
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        (void)tick();
        return record_.handover().coexistence().relay.state == RelayLink::State::up;
      },
      30s, 20ms));
  EXPECT_TRUE(record_.awaiting_retry()) << "the failure stays shown until the bridge has stayed up";
  EXPECT_EQ(count_of("a", "role.set"), roles + 1) << "the roles are set once for the bridge that came up";
  EXPECT_EQ(count_of("a", "sync.proxy.install"), proxies + 1);
  expect_handed_over_cleanly();
}

TEST_F(HandoverBridgeTest, a_crashed_new_generation_is_bridged_at_once_whatever_the_backoff) {
  coexist_with_a_busy_session(3, {{"relay_refuse_file", refuse_file().string()}});
  testsupport::write_file(refuse_file(), "");
  ASSERT_EQ(tick_until_connect_failed(1), new_relay_timed_out);
  // The replacement takes connections.
  fs::remove(refuse_file());
  const auto crashed = agent_.starts("b").back()["pid"].get<pid_t>();
  ASSERT_EQ(::kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return process_identity::exited_process(static_cast<std::uint32_t>(crashed)); }, 10s));
  EXPECT_EQ(tick(), std::nullopt) << "within the back-off, the replacement is bridged at once";
  EXPECT_EQ(agent_.starts("b").size(), 2u);
  EXPECT_EQ(record_.handover().coexistence().relay.state, RelayLink::State::up);
}

TEST_F(HandoverBridgeTest, a_relay_that_drops_each_connection_at_once_is_backed_off_and_moves_nothing) {
  // X's session needs two more probes once the bridge stays up.
  coexist_with_a_busy_session(3, {{"relay_drop_file", drop_file().string()}});
  const auto commits = count_of("b", "coexist.commit");
  const auto roles = count_of("a", "role.set");
  const auto probes = count_of("a", "sessions.occupancy.probe");

  // The new Agent drops its relay connection, and every later one at once.
  testsupport::write_file(drop_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  std::size_t connects = relay_connections_taken("a") + 1;
  const std::size_t failed_before = failed_ticks_;
  std::vector<std::optional<std::string>> errors = connect_and_see_it_dropped();
  EXPECT_TRUE(relay_taken(connects)) << "a bridge that stayed up is connected again at once";
  std::vector<std::chrono::milliseconds> waits;
  for (std::uint32_t failure = 1; failure <= 6; ++failure) {
    SCOPED_TRACE(failure);
    ASSERT_EQ(record_.stage(), Stage::coexisting) << "the hand-over went on through bridges dropped at once";
    if (failure > 1) {
      ++connects;
      for (auto& error : connect_and_see_it_dropped()) errors.push_back(error);
      EXPECT_TRUE(relay_taken(connects)) << "one connect per attempt";
    }
    ASSERT_EQ(link().state, RelayLink::State::failed) << "a bridge dropped at once is a failed connect";
    EXPECT_EQ(link().failures, failure);
    waits.push_back(backoff_left());
    // Waiting ticks connect nothing.
    time_.advance(backoff_left() - tick_interval);
    errors.push_back(shown(tick()));
    EXPECT_EQ(relay_connections_taken("a"), connects);
    if (failure < 6) time_.advance(tick_interval);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 15s, 30s, 60s}));
  // From the first drop on, every tick shows the same error, so that it is
  // logged and reported once; the tick that set the first bridge up had none.
  errors.erase(errors.begin(), std::find(errors.begin(), errors.end(), new_relay_dropped));
  EXPECT_EQ(std::count(errors.begin(), errors.end(), new_relay_dropped), std::ssize(errors));
  EXPECT_GE(errors.size(), 10u);
  EXPECT_EQ(failed_ticks_ - failed_before, 6u) << "each failed connect ends one tick with its error";
  // Nothing of the old generation moved: no commit, no poll, no release, no
  // detach; the routing roles were set at most once per connect.
  EXPECT_EQ(record_.stage(), Stage::coexisting);
  EXPECT_EQ(count_of("b", "coexist.commit"), commits);
  EXPECT_EQ(count_of("a", "sessions.occupancy.probe"), probes);
  EXPECT_EQ(count_of("a", "routing.release.apply"), 0u);
  EXPECT_EQ(count_of("a", "detach.begin"), 0u);
  EXPECT_LE(count_of("a", "role.set"), roles + 6);

  // The device is bound again while the back-off holds: the bridge is
  // connected at once and its back-off starts over.
  ++connects;
  record_.resume_authorization(*sup().live_slots());
  (void)connect_and_see_it_dropped();
  EXPECT_TRUE(relay_taken(connects));
  EXPECT_EQ(link().failures, 1u);
  EXPECT_EQ(backoff_left(), 2s);

  // The new Agent keeps its relay connections again. The tick that sees the
  // bridge come up sets the roles, and it and the ticks through the window
  // that follows move nothing, end with no error and still show the last
  // one; only the tick a second after it commits and polls.
  fs::remove(drop_file());
  time_.advance(2s);
  const auto moved_before = moves();
  EXPECT_EQ(shown(tick()), new_relay_dropped);
  ASSERT_EQ(link().state, RelayLink::State::up);
  const std::size_t failed_in_window = failed_ticks_;
  for (auto in_window = tick_interval; in_window < upgrade::bridge_stay_up; in_window += tick_interval) {
    time_.advance(tick_interval);
    EXPECT_EQ(shown(tick()), new_relay_dropped);
  }
  EXPECT_EQ(failed_ticks_, failed_in_window);
  EXPECT_EQ(moves(), moved_before) << "nothing moves inside the window";
  EXPECT_EQ(count_of("b", "coexist.commit"), commits);
  EXPECT_EQ(count_of("a", "sessions.occupancy.probe"), probes);
  time_.advance(tick_interval);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(count_of("b", "coexist.commit"), commits + 1);
  EXPECT_EQ(count_of("a", "sessions.occupancy.probe"), probes + 1);
  expect_handed_over_cleanly();
}

TEST_F(HandoverBridgeTest, the_window_runs_from_the_tick_that_set_the_roles_not_from_the_connect) {
  // Long enough for the connect to outlast the window on the record's clock.
  record_.set_relay_connect_timeout(60s);
  coexist_with_a_busy_session(3, {{"relay_refuse_file", refuse_file().string()},
                                  {"relay_drop_file", drop_file().string()}});
  // The bridge that stayed up ends; its successor's connect hangs.
  testsupport::write_file(refuse_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  EXPECT_EQ(tick(), std::nullopt);
  ASSERT_EQ(link().state, RelayLink::State::connecting);
  time_.advance(2s);
  EXPECT_EQ(tick(), std::nullopt);
  ASSERT_EQ(link().state, RelayLink::State::connecting);

  // Two seconds after it began, the connect completes and the roles are set.
  fs::remove(refuse_file());
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return record_.handover().coexistence().bridge->state() == relay::Bridge::State::up; }, 30s));
  const auto moved_before = moves();
  const auto roles = count_of("a", "role.set");
  EXPECT_EQ(tick(), std::nullopt);
  ASSERT_EQ(link().state, RelayLink::State::up);
  EXPECT_EQ(count_of("a", "role.set"), roles + 1);

  // A quarter of a second later the bridge has failed: a failed connect,
  // backed off, although the connect began more than a second ago.
  testsupport::write_file(drop_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  time_.advance(tick_interval);
  const auto error = tick();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("promote_failed: relay bridge failed right after it came up: ")) << *error;
  EXPECT_EQ(link().state, RelayLink::State::failed);
  EXPECT_EQ(link().failures, 1u);
  EXPECT_EQ(backoff_left(), 2s);
  EXPECT_EQ(moves(), moved_before) << "nothing moved over the bridge";
}

TEST_F(HandoverBridgeTest, a_start_applies_the_routing_and_commits_only_once_its_bridge_has_stayed_up) {
  agent_.script("a", {{"handover", {{"sessions", {{{"id", "claude:s1"}, {"busy", 1}}}}}}});
  agent_.script("b", {{"relay_drop_file", drop_file().string()}});
  serve_x_and_stage_y();
  const auto first_try = [&] {
    // The tick that sees the bridge up freezes the old generation's routing
    // towards the new one and sets the roles; nothing more.
    ASSERT_EQ(tick(), std::nullopt);
    ASSERT_EQ(record_.stage(), Stage::starting);
    EXPECT_EQ(link().state, RelayLink::State::up);
    EXPECT_EQ(record_.status().phase, Phase::preparing);
    EXPECT_EQ(sup().current_slot(), Slot::b);
    EXPECT_EQ(count_of("a", "routing.apply"), 0u);
    EXPECT_EQ(count_of("b", "coexist.commit"), 0u);
  };
  first_try();
  EXPECT_EQ(count_of("a", "routing.freeze"), 1u);
  EXPECT_EQ(count_of("b", "role.set"), 1u);
  // The ticks inside the window move nothing and end with no error.
  for (auto in_window = tick_interval; in_window < upgrade::bridge_stay_up; in_window += tick_interval) {
    time_.advance(tick_interval);
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_EQ(record_.stage(), Stage::starting);
  }
  EXPECT_EQ(count_of("a", "routing.apply"), 0u);
  EXPECT_EQ(count_of("b", "coexist.commit"), 0u);

  // The bridge fails inside the window: a failed start, undone and retried
  // after the promotion back-off, as any other.
  testsupport::write_file(drop_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  time_.advance(tick_interval - 1ms);
  const auto error = tick();
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("promote_failed: relay bridge failed right after it came up: ")) << *error;
  EXPECT_EQ(record_.stage(), Stage::preparing);
  ASSERT_TRUE(record_.handover().promotion_retry_at());
  EXPECT_EQ(*record_.handover().promotion_retry_at() - record_.now(), 2s);
  EXPECT_EQ(count_of("a", "routing.cancel"), 1u);
  EXPECT_EQ(count_of("a", "routing.apply"), 0u);
  EXPECT_EQ(count_of("b", "coexist.commit"), 0u);
  EXPECT_EQ(sup().current_slot(), Slot::a);
  EXPECT_EQ(sup().live_slots(), kestrune::Result<std::vector<Slot>>(std::vector<Slot>{Slot::a}));

  // The next start's bridge stays up: a second after the tick that set its
  // roles, the routing is applied and the coexistence committed.
  fs::remove(drop_file());
  time_.advance(2s);
  first_try();
  time_.advance(upgrade::bridge_stay_up - 1ms);
  EXPECT_EQ(tick(), std::nullopt);
  EXPECT_EQ(record_.stage(), Stage::starting);
  EXPECT_EQ(count_of("b", "coexist.commit"), 0u);
  time_.advance(1ms);
  EXPECT_EQ(tick(), std::nullopt);
  ASSERT_EQ(record_.stage(), Stage::coexisting);
  EXPECT_EQ(count_of("a", "routing.apply"), 1u);
  EXPECT_EQ(count_of("b", "coexist.commit"), 1u);
  EXPECT_TRUE(record_.handover().coexistence().committed);
  EXPECT_TRUE(record_.handover().coexistence().old_sessions_active);
  EXPECT_FALSE(record_.awaiting_retry());
  EXPECT_EQ(count_of("a", "sessions.occupancy.probe"), 0u) << "the first poll comes on the next tick";
  expect_handed_over_cleanly();
}

TEST_F(HandoverBridgeTest, roles_the_new_generation_refuses_on_a_working_bridge_are_a_failed_connect) {
  const json refused = {{"error", {{"code", -5}, {"message", "roles refused"}}}};
  // The start's roles are taken; every later "role.set" is refused.
  coexist_with_a_busy_session(3, {{"relay_drop_file", drop_file().string()},
                                  {"methods", {{"role.set", {{{"default", true}}, refused}}}}});
  const auto moved_before = moves();
  // The bridge that stayed up ends; the next connects keep theirs.
  testsupport::write_file(drop_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  fs::remove(drop_file());
  std::size_t connects = relay_connections_taken("a") + 1;
  std::vector<std::chrono::milliseconds> waits;
  for (std::uint32_t failure = 1; failure <= 3; ++failure) {
    SCOPED_TRACE(failure);
    const auto roles = count_of("b", "role.set");
    EXPECT_EQ(tick(), "promote_failed: roles refused (code -5)");
    EXPECT_TRUE(relay_taken(connects));
    EXPECT_EQ(count_of("b", "role.set"), roles + 1);
    ASSERT_EQ(link().state, RelayLink::State::failed);
    EXPECT_EQ(link().failures, failure);
    waits.push_back(backoff_left());
    // The ticks of the back-off connect nothing and ask nothing.
    time_.advance(backoff_left() - tick_interval);
    EXPECT_EQ(tick(), std::nullopt);
    EXPECT_TRUE(record_.awaiting_retry());
    EXPECT_EQ(relay_connections_taken("a"), connects);
    EXPECT_EQ(count_of("b", "role.set"), roles + 1);
    time_.advance(tick_interval);
    ++connects;
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s}));
  EXPECT_EQ(failed_ticks_, 3u) << "one fault per failed connect";
  EXPECT_EQ(moves(), moved_before);
}

TEST_F(HandoverBridgeTest, a_second_outage_after_a_bridge_that_stayed_up_starts_its_backoff_over_with_its_own_error) {
  coexist_with_a_busy_session(5, {{"relay_drop_file", drop_file().string()},
                                  {"relay_refuse_file", refuse_file().string()}});

  // A first outage: three bridges dropped at once.
  testsupport::write_file(drop_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  (void)connect_and_see_it_dropped();
  for (int more = 0; more < 2; ++more) {
    time_.advance(backoff_left());
    (void)connect_and_see_it_dropped();
  }
  ASSERT_EQ(link().failures, 3u);
  ASSERT_EQ(backoff_left(), 8s);

  // The next bridge comes up and stays up.
  fs::remove(drop_file());
  time_.advance(8s);
  EXPECT_EQ(shown(tick()), new_relay_dropped) << "shown until the bridge has stayed up";
  ASSERT_EQ(link().state, RelayLink::State::up);
  time_.advance(upgrade::bridge_stay_up);
  EXPECT_EQ(shown(tick()), std::nullopt);

  // A second outage: the new Agent ends the connection and takes no other.
  // The bridge is connected again at once, with no error of the first
  // outage shown while it connects, and its failed connect waits 2 s.
  testsupport::write_file(refuse_file(), "");
  ASSERT_TRUE(testsupport::wait_until([&] { return bridge_failed(); }, 30s));
  EXPECT_EQ(shown(tick()), std::nullopt);
  EXPECT_EQ(link().state, RelayLink::State::connecting);
  EXPECT_EQ(tick_until_connect_failed(1), new_relay_timed_out);
  EXPECT_EQ(backoff_left(), 2s);
}

TEST(RelayLinkBackoff, grows_two_four_eight_fifteen_thirty_sixty_and_counts_a_bridge_dropped_within_a_second) {
  RelayLink link;
  const kestrune::SteadyTime at{};
  std::vector<std::chrono::seconds> waits;
  for (int n = 1; n <= 8; ++n) {
    link.failed(at, "failed " + std::to_string(n));
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*link.retry_at - at));
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 15s, 30s, 60s, 60s, 60s}));
  EXPECT_EQ(link.state, RelayLink::State::failed);
  EXPECT_EQ(link.last_error, "failed 8");
  link.failures = std::numeric_limits<std::uint32_t>::max();
  link.failed(at, "again");
  EXPECT_EQ(link.failures, std::numeric_limits<std::uint32_t>::max()) << "saturates";

  // Up to the edge of the second, a dropped bridge is one more failed connect.
  link.failures = 2;
  link.came_up(at);
  EXPECT_EQ(link.last_error, "again") << "shown until the bridge has stayed up";
  EXPECT_FALSE(link.running(at + 999ms));
  EXPECT_FALSE(link.dropped(at + 999ms, "lost"));
  EXPECT_EQ(link.failures, 3u);
  EXPECT_EQ(link.last_error, "relay bridge failed right after it came up: lost");
  EXPECT_EQ(*link.retry_at - (at + 999ms), 8s);
  // A tick that runs late and first finds the bridge failed cannot tell when
  // it failed: one more failed connect.
  link.came_up(at);
  EXPECT_FALSE(link.dropped(at + 5s, "lost"));
  EXPECT_EQ(link.failures, 4u);
  // Found running a second after its roles were set, it has stayed up: its
  // failure ends a working bridge.
  link.came_up(at);
  EXPECT_TRUE(link.running(at + 1s));
  EXPECT_EQ(link.failures, 0u);
  EXPECT_FALSE(link.last_error);
  EXPECT_TRUE(link.dropped(at + 1s, "lost"));
  EXPECT_EQ(link.state, RelayLink::State::none);
  EXPECT_EQ(link.failures, 0u);
  EXPECT_FALSE(link.retry_at);
  EXPECT_FALSE(link.last_error);
}

}  // namespace
