// The Service update requests on a daemon state of their own, through the
// control server's method table.
#include "control/update_requests.hpp"

#include <functional>

#include "control/methods.hpp"
#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;

// Builds daemon states with a chosen update snapshot, so each case of a table starts from exactly
// the state it names.
class UpdateRequests : public ::testing::Test {
 protected:
  std::shared_ptr<control::HostdState> state_with(const ServiceUpdateSnapshot& snapshot) {
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.host_version = "2.3.4";
    auto state = std::make_shared<control::HostdState>(config, std::nullopt);
    *state->service_update.lock() = snapshot;
    return state;
  }
  // The request's failure text, or "" for `{}`.
  static std::string outcome_text(const control::Outcome& outcome) {
    // A failure becomes a quoted JSON string, so the expected texts in the tables carry their own
    // quotes. Any success other than an empty object is returned as its JSON, so an unexpected
    // body would show up in the comparison.
    if (!outcome) return outcome.error().to_json().dump();
    return outcome->dump() == "{}" ? std::string() : outcome->dump();
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (root_.path() / "standins").string()};
};

// The same release in every phase, available and installable, so that differences in the outcome
// can only come from the phase.
ServiceUpdateSnapshot in_phase(UpdatePhase phase) {
  ServiceUpdateSnapshot s;
  s.phase = phase;
  s.available = true;
  s.can_self_update = true;
  s.version = "2.4.0";
  s.commit = "b1c2d3e4f";
  s.current_version = "2.3.4";
  return s;
}

// A table of stored state, params, reply and resulting state. An applying update fails in place;
// an idle daemon, which remembers no update, first has to take one over from the caller's
// "previous"; other phases succeed without any change.
TEST_F(UpdateRequests, update_failed_moves_only_an_applying_update_to_failed) {
  const Value applying_previous = in_phase(UpdatePhase::applying).to_json();
  // What both routes must end in: the applying snapshot with its phase set to failed and the given
  // reason stored.
  ServiceUpdateSnapshot failed = in_phase(UpdatePhase::applying);
  failed.phase = UpdatePhase::failed;
  failed.error = "disk full";
  ServiceUpdateSnapshot earlier_failure = in_phase(UpdatePhase::failed);
  earlier_failure.error = "earlier";
  // An empty braces initializer for stored or after stands for the default snapshot, which is an
  // idle one.
  struct Case {
    std::string name;
    ServiceUpdateSnapshot stored;
    Value params;
    std::string reply;  // "" for `{}`
    ServiceUpdateSnapshot after;
  };
  const std::string missing_reason = R"("missing Service update failure reason")";
  // The reason is checked before the state: an empty one, a number and null params are refused
  // even while an update is applying. On an idle daemon the copy must also be readable, and a
  // refusal leaves the snapshot as it was.
  std::vector<Case> cases = {
      {"applying", in_phase(UpdatePhase::applying), {{"error", "disk full"}}, "", failed},
      {"idle restores an applying previous, then fails it", {},
       {{"error", "disk full"}, {"previous", applying_previous}}, "", failed},
      {"idle reads the array form", {},
       {{"error", "disk full"}, {"previous", Value::array({Value{{"applying", nullptr}}, true, "2.4.0", "b1c2d3e4f",
                                                             nullptr, "2.3.4", "", nullptr, nullptr, true})}},
       "", failed},
      {"available ignores previous", in_phase(UpdatePhase::available),
       {{"error", "disk full"}, {"previous", applying_previous}}, "", in_phase(UpdatePhase::available)},
      {"current", in_phase(UpdatePhase::current), {{"error", "disk full"}}, "", in_phase(UpdatePhase::current)},
      {"failed keeps its error", earlier_failure, {{"error", "disk full"}}, "", earlier_failure},
      {"idle without previous", {}, {{"error", "disk full"}},
       R"("invalid type: expected an object or an array")", {}},
      {"idle with an unreadable previous", {}, {{"error", "disk full"}, {"previous", {{"available", "yes"}}}},
       R"("invalid type for field `available`: expected a boolean")", {}},
      {"empty reason", in_phase(UpdatePhase::applying), {{"error", ""}}, missing_reason,
       in_phase(UpdatePhase::applying)},
      {"reason not a string", in_phase(UpdatePhase::applying), {{"error", 7}}, missing_reason,
       in_phase(UpdatePhase::applying)},
      {"params null", in_phase(UpdatePhase::applying), nullptr, missing_reason, in_phase(UpdatePhase::applying)},
  };
  // An idle daemon takes only a copy of an update being applied: any other
  // phase would be a state no update started (a made-up release for the
  // tray badge, or "checking" that would block every later check).
  for (const UpdatePhase phase : {UpdatePhase::idle, UpdatePhase::checking, UpdatePhase::available,
                                  UpdatePhase::current, UpdatePhase::failed}) {
    // The version 99.0.0 occurs nowhere else, so a copy wrongly taken over would be visible in the
    // resulting state. The request still succeeds, with an empty object, and the daemon stays
    // idle.
    ServiceUpdateSnapshot planted = in_phase(phase);
    planted.version = "99.0.0";
    cases.push_back({std::string("idle ignores a previous in phase ") + std::string(service_update::phase_text(phase)),
                     {},
                     {{"error", "disk full"}, {"previous", planted.to_json()}},
                     "",
                     {}});
  }
  // The caller's copy is held to what the daemon itself stores: a member
  // out of its bounds refuses the whole copy and the daemon stays idle.
  const std::string version_bounds =
      R"("invalid value for field `version`: expected a version of dot-separated numbers of at most 64 characters")";
  // Ends with the closing quote of the JSON string; each use below adds the opening quote and the
  // field's name in front.
  const std::string commit_bounds = "a hexadecimal commit of at most 64 characters\"";
  // Spoils one member of an otherwise valid applying snapshot, so a refusal can only be due to
  // that member, which the reply must name.
  struct Planted {
    std::string name;
    std::function<void(ServiceUpdateSnapshot&)> plant;
    std::string reply;
  };
  // The 65 characters are "1." plus 63 zeros, one more than allowed. The other rows break the form
  // instead, or go far beyond the length.
  const std::vector<Planted> planted_fields = {
      {"a huge version", [](auto& s) { s.version = std::string(300'000, '9'); }, version_bounds},
      {"a version of 65 characters", [](auto& s) { s.version = "1." + std::string(63, '0'); }, version_bounds},
      {"markup in the version", [](auto& s) { s.version = "2.4.0<b>"; }, version_bounds},
      {"an empty version group", [](auto& s) { s.version = "2..0"; }, version_bounds},
      {"markup in the current version", [](auto& s) { s.current_version = "<img src=x>"; },
       R"("invalid value for field `current_version`: expected a version of dot-separated numbers of at most 64 )"
       R"(characters")"},
      {"a huge commit", [](auto& s) { s.commit = std::string(300'000, 'a'); },
       "\"invalid value for field `commit`: expected " + commit_bounds},
      {"a commit that is no hex", [](auto& s) { s.commit = "../../x"; },
       "\"invalid value for field `commit`: expected " + commit_bounds},
      {"a current commit that is no hex", [](auto& s) { s.current_commit = "b1c2 <x>"; },
       "\"invalid value for field `current_commit`: expected " + commit_bounds},
      {"markup in the build time", [](auto& s) { s.built_at = "2030-01-01<script>"; },
       R"("invalid value for field `built_at`: expected a UTC time of at most 64 characters")"},
      {"a check time that is no number", [](auto& s) { s.checked_at = "soon"; },
       R"("invalid value for field `checked_at`: expected decimal seconds of at most 20 digits")"},
  };
  // Turns each spoiled copy into a case that starts idle and must end idle, so no part of a
  // refused copy may be kept.
  for (const Planted& p : planted_fields) {
    ServiceUpdateSnapshot previous = in_phase(UpdatePhase::applying);
    p.plant(previous);
    cases.push_back({"idle refuses " + p.name, {}, {{"error", "disk full"}, {"previous", previous.to_json()}},
                     p.reply, {}});
  }
  // Bounds that a real record meets: a release version and commit as long
  // as they may be, a build time, the seconds of a check.
  ServiceUpdateSnapshot full = in_phase(UpdatePhase::applying);
  // 2 + 62 = 64 characters, exactly the limit, as is the commit below; its capital letters show
  // that hex digits may be of either case.
  full.version = "1." + std::string(62, '0');
  full.commit = std::string(64, 'F');
  full.current_commit = "0123456789abcdef0123456789abcdef01234567";
  full.built_at = "2030-01-01T00:00:00.123+00:00";
  full.checked_at = "1893456000";
  // Everything in the copy must survive unchanged except the phase and the error.
  ServiceUpdateSnapshot full_failed = full;
  full_failed.phase = UpdatePhase::failed;
  full_failed.error = "disk full";
  cases.push_back({"idle takes a copy at its bounds", {}, {{"error", "disk full"}, {"previous", full.to_json()}}, "",
                   full_failed});
  // The Agent upgrade's flags and the manager of the installation are the
  // daemon's, not the caller's: a failure reported changes neither.
  ServiceUpdateSnapshot owned = in_phase(UpdatePhase::applying);
  // These members are set in the copy but absent from the expected result, which is the plain
  // failed snapshot. The text in install_managed_by does not cause a refusal; it is dropped along
  // with the two flags.
  owned.blocking_agent_upgrade = true;
  owned.coexisting = true;
  owned.install_managed_by = "<b>someone</b>";
  cases.push_back({"idle keeps its own flags", {}, {{"error", "disk full"}, {"previous", owned.to_json()}}, "",
                   failed});
  // The reason rides in every status document: its first 4,096 characters
  // are kept.
  std::string long_reason;
  // Each character takes two bytes, so 5,000 of them are 10,000 bytes. The expected text keeps 2 ×
  // 4,096 = 8,192 bytes; a cap counted in bytes would keep half as many characters.
  for (int i = 0; i < 5'000; ++i) long_reason += "\xC3\xA9";
  ServiceUpdateSnapshot capped = failed;
  capped.error = long_reason.substr(0, 2 * 4'096);
  cases.push_back({"a long reason is capped", in_phase(UpdatePhase::applying), {{"error", long_reason}}, "", capped});
  // The cap holds on both routes, for an update that was already applying and for one just
  // restored from the copy.
  cases.push_back({"a long reason is capped after a restore", {},
                   {{"error", long_reason}, {"previous", applying_previous}}, "", capped});
  // A new state for each case keeps one outcome from reaching the next. Reply and stored snapshot
  // are both checked, because a refusal with the right text could still have changed the state.
  for (const Case& c : cases) {
    auto state = state_with(c.stored);
    EXPECT_EQ(outcome_text(control::dispatch_local(*state, "update.failed", c.params)), c.reply) << c.name;
    EXPECT_EQ(state->service_update.lock()->to_json(), c.after.to_json()) << c.name;
  }
}

// Each bounded member of a stored `previous` at its longest and one
// character longer: the first is taken (and failed with the reason), the
// second refuses the whole copy and leaves the daemon idle.
TEST_F(UpdateRequests, update_failed_holds_a_stored_previous_to_the_length_of_each_member) {
  // One bounded member: how to fill it to a given length in a valid form, the longest length
  // taken, and the wording of its refusal.
  struct Edge {
    std::string field;
    std::function<void(ServiceUpdateSnapshot&, std::size_t)> plant;
    std::size_t longest;
    std::string expected;
  };
  // Each function builds a well-formed value of n characters, so that length alone decides. For
  // built_at the fixed part is 20 characters and the final Z one, hence n - 21: a length of 64
  // leaves 43 digits of fraction.
  const Edge edges[] = {
      {"version", [](auto& s, std::size_t n) { s.version = "1." + std::string(n - 2, '0'); }, 64,
       "a version of dot-separated numbers of at most 64 characters"},
      {"current_version", [](auto& s, std::size_t n) { s.current_version = std::string(n - 2, '2') + ".0"; }, 64,
       "a version of dot-separated numbers of at most 64 characters"},
      {"commit", [](auto& s, std::size_t n) { s.commit = std::string(n, 'c'); }, 64,
       "a hexadecimal commit of at most 64 characters"},
      {"current_commit", [](auto& s, std::size_t n) { s.current_commit = std::string(n, '0'); }, 64,
       "a hexadecimal commit of at most 64 characters"},
      {"built_at", [](auto& s, std::size_t n) { s.built_at = "2030-01-01T00:00:00." + std::string(n - 21, '1') + "Z"; },
       64, "a UTC time of at most 64 characters"},
      {"checked_at", [](auto& s, std::size_t n) { s.checked_at = std::string(n, '9'); }, 20,
       "decimal seconds of at most 20 digits"},
  };
  for (const Edge& e : edges) {
    // Tries both sides of the limit: 64 and 65 for most members, 20 and 21 for checked_at.
    for (const std::size_t length : {e.longest, e.longest + 1}) {
      SCOPED_TRACE(e.field + " of " + std::to_string(length));
      ServiceUpdateSnapshot previous = in_phase(UpdatePhase::applying);
      e.plant(previous, length);
      // Checks the test's own value first; if the function built a wrong length, the reply below
      // would prove nothing about the limit.
      ASSERT_EQ(previous.to_json()[e.field].get<std::string>().size(), length);
      auto state = state_with({});
      const std::string reply = outcome_text(
          control::dispatch_local(*state, "update.failed", {{"error", "disk full"}, {"previous", previous.to_json()}}));
      // Starts as the default idle snapshot, which is what a refusal must leave; only the accepted
      // length replaces it with the failed copy.
      ServiceUpdateSnapshot after;
      if (length == e.longest) {
        EXPECT_EQ(reply, "");
        after = previous;
        after.phase = UpdatePhase::failed;
        after.error = "disk full";
      } else {
        EXPECT_EQ(reply, "\"invalid value for field `" + e.field + "`: expected " + e.expected + "\"");
      }
      EXPECT_EQ(state->service_update.lock()->to_json(), after.to_json());
    }
  }
}

// Whether an update may begin depends on the availability and self-update members together with
// the phase. Applying and checking block it, while idle, current and failed do not as long as a
// release is available.
TEST_F(UpdateRequests, update_begin_starts_only_an_installable_update_that_is_not_under_way) {
  const std::string refused = R"("no installable update available, or an update is already in progress")";
  ServiceUpdateSnapshot not_self_updating = in_phase(UpdatePhase::available);
  not_self_updating.can_self_update = false;
  ServiceUpdateSnapshot after_failure = in_phase(UpdatePhase::failed);
  after_failure.error = "disk full";
  struct Case {
    std::string name;
    ServiceUpdateSnapshot stored;
    bool begins;
  };
  // The current and idle rows keep available set, which is unusual for those phases but shows that
  // neither phase is a refusal by itself.
  const std::vector<Case> cases = {
      {"default", {}, false},
      {"available", in_phase(UpdatePhase::available), true},
      {"failed, still available", after_failure, true},
      {"idle, available", in_phase(UpdatePhase::idle), true},
      {"current", in_phase(UpdatePhase::current), true},
      {"checking", in_phase(UpdatePhase::checking), false},
      {"applying", in_phase(UpdatePhase::applying), false},
      {"cannot update itself", not_self_updating, false},
  };
  for (const Case& c : cases) {
    auto state = state_with(c.stored);
    // A refusal must leave the stored snapshot as it is; a start changes the phase to applying and
    // clears the earlier error, "disk full" in the failed row.
    ServiceUpdateSnapshot expected = c.stored;
    if (c.begins) {
      expected.phase = UpdatePhase::applying;
      expected.error.reset();
    }
    // A start replies with the whole new snapshot, the same JSON that is checked in the state
    // below, so the caller can use it without asking again.
    EXPECT_EQ(outcome_text(control::dispatch_local(*state, "update.begin", nullptr)),
              c.begins ? Value(expected.to_json()).dump() : refused)
        << c.name;
    EXPECT_EQ(state->service_update.lock()->to_json(), expected.to_json()) << c.name;
  }
}

// A holder that fails in the middle of a change may leave the snapshot half written, so later
// requests report the state as unavailable instead of working with it.
TEST_F(UpdateRequests, a_failed_holder_of_the_update_state_is_reported) {
  auto state = state_with(in_phase(UpdatePhase::applying));
  try {
    // The throw below destroys this guard while the stack unwinds, and that is what marks the
    // state as failed; a guard released in the normal way would not.
    auto held = state->service_update.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  // The same params go to both methods. They are valid for update.failed and the stored update is
  // applying, so the state is the sole cause of either failure.
  for (const char* method : {"update.failed", "update.begin"})
    EXPECT_EQ(outcome_text(control::dispatch_local(*state, method, Value{{"error", "disk full"}})),
              R"("Service update state is unavailable")")
        << method;
}

// The revision is what makes cached status documents outdated, so it may move only when the reload
// has taken effect.
TEST_F(UpdateRequests, settings_reload_advances_the_status_revision_only_for_a_file_that_loads) {
  auto state = state_with({});
  // Reads the revision anew at each call, so the checks compare against the value before the first
  // reload.
  const auto revision = [&] { return state->host.status_revision->revision(); };
  const std::uint64_t before = revision();
  // No file at all loads as the defaults.
  EXPECT_EQ(outcome_text(control::dispatch_local(*state, "settings.reload", nullptr)), R"({"reloaded":true})");
  EXPECT_EQ(revision(), before + 1);
  testsupport::write_file(root_ / "service.toml", "update_base = \"https://u.example\"\n");
  EXPECT_EQ(outcome_text(control::dispatch_local(*state, "settings.reload", Value::object())), R"({"reloaded":true})");
  EXPECT_EQ(revision(), before + 2);
  // Valid TOML with a number where a string belongs. The reported column 15 is where the 5 stands:
  // 11 letters of the key, a space, the equals sign and another space come before it.
  testsupport::write_file(root_ / "service.toml", "update_base = 5\n");
  EXPECT_EQ(outcome_text(control::dispatch_local(*state, "settings.reload", nullptr)),
            R"("corrupt settings file: invalid type for `update_base`: expected a string at line 1, column 15")");
  // Still 2, from the two reloads that worked; the failed one must not make anyone fetch the
  // status again.
  EXPECT_EQ(revision(), before + 2);
}

}  // namespace
