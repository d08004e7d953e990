// "update.apply_remote" on a daemon state of its own, through the method
// table, with a small helper script as the bundle's daemon program (run as
// a direct child: these data roots use no launchd).
#include "control/service_shell_apply.hpp"

#include <sys/stat.h>

#include "control/methods.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::json::Value;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;
using upgrade_status::Phase;
using namespace std::chrono_literals;

// A snapshot ready to install: available, able to update itself, and with an error left over so
// that a test can see whether starting an update clears it.
ServiceUpdateSnapshot available() {
  ServiceUpdateSnapshot s;
  s.phase = UpdatePhase::available;
  s.available = true;
  s.can_self_update = true;
  s.version = "2.4.0";
  s.commit = "b1c2d3e";
  s.current_version = "2.3.4";
  s.error = "an earlier failure";
  return s;
}

// Gives each test a fake app bundle whose daemon program is a shell script. The script adds a line
// to "runs", waits while "gate" exists, then prints an error as JSON, so a test decides when the
// helper fails and can count how often it was started.
class RemoteServiceUpdate : public ::testing::Test {
 protected:
  RemoteServiceUpdate() {
    // Held at the gate until the test lets it report its failure.
    testsupport::write_tree_file(bundle() / "Contents/MacOS/kestrune-desktop-hostd",
                                 "#!/bin/sh\necho run >> " + (dir_ / "runs").string() + "\nwhile [ -e " +
                                     (dir_ / "gate").string() + " ]; do sleep 0.02; done\n" +
                                     "echo '{\"error\":\"bundle signature mismatch\"}'\n");
    ::chmod((bundle() / "Contents/MacOS/kestrune-desktop-hostd").c_str(), 0755);
    // The gate has to exist before any helper starts, or the script would skip its wait and report
    // its failure at once.
    testsupport::write_file(dir_ / "gate", "");
  }
  // Opens the gate for a helper that may still be looping; this body runs before dir_ is
  // destroyed.
  ~RemoteServiceUpdate() override { release_helper(); }

  [[nodiscard]] fs::path bundle() const { return dir_ / "K.app"; }
  // Each call makes a new state with the given snapshot and Agent phase. Without with_bundle the
  // config names no app bundle, which is one of the refused cases.
  std::shared_ptr<control::HostdState> state_with(const ServiceUpdateSnapshot& snapshot, Phase agent_phase,
                                                  bool with_bundle = true) {
    control::DaemonConfig config;
    config.data_root = dir_ / "root";
    config.host_version = "2.3.4";
    if (with_bundle) config.app_bundle = bundle();
    auto state = std::make_shared<control::HostdState>(config, std::nullopt, clock_.reader());
    *state->service_update.lock() = snapshot;
    state->upgrades.status.lock()->phase = agent_phase;
    return state;
  }
  // Turns success and failure alike into JSON text: a success is an object such as
  // {"commit":"b1c2d3e","status":"queued"}, a refusal a quoted string.
  static std::string reply(control::HostdState& state) {
    auto outcome = control::dispatch_local(state, "update.apply_remote", Value::object());
    return outcome ? outcome->dump() : outcome.error().to_json().dump();
  }
  // One newline is one start of the script; a missing file means it has not run yet.
  [[nodiscard]] std::size_t helper_runs() const {
    std::error_code ec;
    if (!fs::exists(dir_ / "runs", ec)) return 0;
    const std::string runs = testsupport::read_file(dir_ / "runs");
    return static_cast<std::size_t>(std::count(runs.begin(), runs.end(), '\n'));
  }
  // Uses the error_code form of remove, so opening a gate that is already gone does not throw. The
  // destructor relies on this after tests that have opened it themselves.
  void release_helper() const {
    std::error_code ec;
    fs::remove(dir_ / "gate", ec);
  }

  testsupport::TempDir dir_;
  testsupport::ManualClock clock_;
  testsupport::ScopedEnv launchd_{"KESTRUNE_HOSTD_USE_LAUNCHD", std::nullopt};
  // Its initializer reads dir_, so dir_ must stay declared above it.
  testsupport::ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (dir_ / "standins").string()};
};

// Goes through the Agent phases. Coexisting is the odd one: although an upgrade is in progress,
// the Service update starts at once, as it does for idle and failed, while the other four phases
// queue it.
TEST_F(RemoteServiceUpdate, an_agent_transition_queues_the_update_and_otherwise_it_starts_at_once) {
  struct Case {
    Phase agent_phase;
    bool queued;
  };
  const Case cases[] = {
      {Phase::idle, false},     {Phase::preparing, true},  {Phase::coexisting, false},   {Phase::detaching, true},
      {Phase::finishing, true}, {Phase::force_applying, true}, {Phase::failed, false},
  };
  for (const Case& c : cases) {
    const std::string name(upgrade_status::phase_text(c.agent_phase));
    auto state = state_with(available(), c.agent_phase);
    // A request queued earlier is dropped by one that starts now.
    state->queued_service_update.lock()->emplace("0ld0ld0", clock_.now() - 1h);
    const std::string status = c.queued ? "queued" : "applying";
    // For preparing this expects {"commit":"b1c2d3e","status":"queued"}, for idle the same with
    // "applying".
    EXPECT_EQ(reply(*state), R"({"commit":"b1c2d3e","status":")" + status + "\"}") << name;

    // Queued or started, the stored snapshot moves to applying and loses its old error; the queue
    // entry and the helper are what tell the two cases apart.
    ServiceUpdateSnapshot applying = available();
    applying.phase = UpdatePhase::applying;
    applying.error.reset();
    EXPECT_EQ(*state->service_update.lock(), applying) << name;
    // Copies the entry out, so the lock is released at the end of this statement and the waits
    // below do not hold it.
    const auto queued = *state->queued_service_update.lock();
    if (c.queued) {
      ASSERT_TRUE(queued) << name;
      // The new entry replaces the one planted an hour earlier, in commit as well as in time.
      EXPECT_EQ(queued->commit, "b1c2d3e") << name;
      EXPECT_EQ(queued->queued_at, clock_.now()) << name;
      EXPECT_EQ(state->service_shell_apply.reap(), 0u) << name << ": a queued update starts no helper";
    } else {
      EXPECT_FALSE(queued) << name;
      // The helper has written its line and now waits at the gate, so the applying snapshot
      // checked above could not yet have been overwritten by its failure.
      EXPECT_TRUE(testsupport::wait_until([&] { return helper_runs() == 1; }, 30s)) << name;
      release_helper();
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return state->service_update.lock()->phase == UpdatePhase::failed; }, 30s))
          << name;
      // The text printed by the script becomes the stored error, in place of the earlier failure
      // that the start had cleared.
      EXPECT_EQ(state->service_update.lock()->error, "bundle signature mismatch") << name;
      EXPECT_EQ(state->service_shell_apply.join_until(std::chrono::steady_clock::now() + 30s), kestrune::Status{})
          << name;
      // Resets the shared directory for the next phase: the gate is shut again and the run count
      // goes back to 0. Without this the next helper would fail early and the wait for one run
      // would be met by the old line.
      testsupport::write_file(dir_ / "gate", "");
      fs::remove(dir_ / "runs");
    }
  }
}

// An update already applying is reported as a success with its commit, so asking twice is harmless
// to the caller; the other cases are refusals. None of them may start a helper, fill the queue or
// alter the snapshot.
TEST_F(RemoteServiceUpdate, an_update_under_way_is_answered_at_once_and_refusals_change_nothing) {
  ServiceUpdateSnapshot applying = available();
  applying.phase = UpdatePhase::applying;
  ServiceUpdateSnapshot cannot = available();
  cannot.can_self_update = false;
  ServiceUpdateSnapshot current = available();
  current.phase = UpdatePhase::current;
  current.available = false;
  struct Case {
    std::string name;
    ServiceUpdateSnapshot stored;
    bool with_bundle;
    std::string reply;
  };
  // The order of the checks shows in the last two rows: a current snapshot that can update itself
  // is told that nothing is available, while the default snapshot, with the same bundle, is
  // answered like one that cannot update itself.
  const std::vector<Case> cases = {
      {"already applying", applying, true, R"({"commit":"b1c2d3e","status":"applying"})"},
      {"no bundle", available(), false, R"("service_update_package_manager_managed")"},
      {"cannot update itself", cannot, true, R"("service_update_package_manager_managed")"},
      {"nothing available", current, true, R"("service_update_not_available")"},
      {"never checked", {}, true, R"("service_update_package_manager_managed")"},
  };
  for (const Case& c : cases) {
    auto state = state_with(c.stored, Phase::idle, c.with_bundle);
    EXPECT_EQ(reply(*state), c.reply) << c.name;
    EXPECT_EQ(*state->service_update.lock(), c.stored) << c.name;
    EXPECT_FALSE(*state->queued_service_update.lock()) << c.name;
  }
  EXPECT_EQ(helper_runs(), 0u);
}

// Once exit_state is detached, the helper's outcome no longer belongs to this daemon, so the
// snapshot must stay in applying.
TEST_F(RemoteServiceUpdate, a_helper_failure_after_the_daemon_began_to_leave_is_not_recorded) {
  auto state = state_with(available(), Phase::idle);
  EXPECT_EQ(reply(*state), R"({"commit":"b1c2d3e","status":"applying"})");
  ASSERT_TRUE(testsupport::wait_until([&] { return helper_runs() == 1; }, 30s));
  state->exit_state.store(control::ExitState::detached);
  // The gate is still shut here, so this join has to succeed without the script getting to its
  // failure message; one that waited for that message would run into the 30 s deadline.
  EXPECT_EQ(state->service_shell_apply.join_until(std::chrono::steady_clock::now() + 30s), kestrune::Status{});
  release_helper();
  EXPECT_EQ(state->service_update.lock()->phase, UpdatePhase::applying);
}

}  // namespace
