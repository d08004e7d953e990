// The Service update requests on a daemon state of their own, through the
// control server's method table.
#include "control/update_requests.hpp"

#include "control/control.hpp"
#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;
using service_update::ServiceUpdateSnapshot;
using service_update::UpdatePhase;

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
    if (!outcome) return outcome.error().to_json().dump();
    return outcome->dump() == "{}" ? std::string() : outcome->dump();
  }

  testsupport::TempDir root_;
  testsupport::ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (root_.path() / "standins").string()};
};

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

TEST_F(UpdateRequests, update_failed_moves_only_an_applying_update_to_failed) {
  const Value applying_previous = in_phase(UpdatePhase::applying).to_json();
  ServiceUpdateSnapshot failed = in_phase(UpdatePhase::applying);
  failed.phase = UpdatePhase::failed;
  failed.error = "disk full";
  ServiceUpdateSnapshot earlier_failure = in_phase(UpdatePhase::failed);
  earlier_failure.error = "earlier";
  struct Case {
    std::string name;
    ServiceUpdateSnapshot stored;
    Value params;
    std::string reply;  // "" for `{}`
    ServiceUpdateSnapshot after;
  };
  const std::string missing_reason = R"("missing Service update failure reason")";
  const std::vector<Case> cases = {
      {"applying", in_phase(UpdatePhase::applying), {{"error", "disk full"}}, "", failed},
      {"idle restores an applying previous, then fails it", {},
       {{"error", "disk full"}, {"previous", applying_previous}}, "", failed},
      {"idle reads the array form", {},
       {{"error", "disk full"}, {"previous", Value::array({Value{{"applying", nullptr}}, true, "2.4.0", "b1c2d3e4f",
                                                             nullptr, "2.3.4", "", nullptr, nullptr, true})}},
       "", failed},
      {"idle restores an available previous unchanged", {},
       {{"error", "disk full"}, {"previous", in_phase(UpdatePhase::available).to_json()}}, "",
       in_phase(UpdatePhase::available)},
      {"available ignores previous", in_phase(UpdatePhase::available),
       {{"error", "disk full"}, {"previous", applying_previous}}, "", in_phase(UpdatePhase::available)},
      {"current", in_phase(UpdatePhase::current), {{"error", "disk full"}}, "", in_phase(UpdatePhase::current)},
      {"failed keeps its error", earlier_failure, {{"error", "disk full"}}, "", earlier_failure},
      {"idle without previous", {}, {{"error", "disk full"}},
       R"("invalid Service update record: expected an object or an array")", {}},
      {"idle with an unreadable previous", {}, {{"error", "disk full"}, {"previous", {{"available", "yes"}}}},
       R"("invalid Service update field `available`: expected a boolean")", {}},
      {"empty reason", in_phase(UpdatePhase::applying), {{"error", ""}}, missing_reason,
       in_phase(UpdatePhase::applying)},
      {"reason not a string", in_phase(UpdatePhase::applying), {{"error", 7}}, missing_reason,
       in_phase(UpdatePhase::applying)},
      {"params null", in_phase(UpdatePhase::applying), nullptr, missing_reason, in_phase(UpdatePhase::applying)},
  };
  for (const Case& c : cases) {
    auto state = state_with(c.stored);
    EXPECT_EQ(outcome_text(control::dispatch_local(*state, "update.failed", c.params)), c.reply) << c.name;
    EXPECT_EQ(state->service_update.lock()->to_json(), c.after.to_json()) << c.name;
  }
}

TEST_F(UpdateRequests, a_failed_holder_of_the_update_state_is_reported) {
  auto state = state_with(in_phase(UpdatePhase::applying));
  try {
    auto held = state->service_update.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome_text(control::dispatch_local(*state, "update.failed", Value{{"error", "disk full"}})),
            R"("Service update state is unavailable")");
}

}  // namespace
