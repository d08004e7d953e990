// The install gate of relayed management requests over a daemon state whose
// Supervisor runs the test Agent.
#include "control/management.hpp"

#include "control/methods.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

using kestrune::json::Value;

class ManagementTest : public testsupport::AgentFixture {
 protected:
  // Builds the state around the test Agent program but starts nothing, so a test can first see
  // what happens without an Agent.
  ManagementTest() {
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.agent_executable = testsupport::test_agent_program();
    config.host_version = "2.3.4";
    state_ = std::make_shared<control::HostdState>(config, std::nullopt);
  }
  // The guard returned by lock() lives to the end of the statement, so the forced stop runs under
  // the host lock, before state_ is released.
  ~ManagementTest() override { (void)state_->host.supervisor.lock()->stop(supervisor::StopMode::force); }

  std::shared_ptr<control::HostdState> state_;
};

TEST_F(ManagementTest, an_upgrade_in_progress_gates_installs_only) {
  // With no Agent running, a relayed method fails for want of a control channel. This shows that
  // device.rename is passed on rather than answered by the daemon.
  EXPECT_EQ(control::dispatch(*state_, "device.rename", Value::object()).error().text(),
            "current Agent control channel is not connected");
  // The scripted overview holds just an empty capabilities list, so any further member in a reply
  // was added by the daemon.
  agent_.script("a", Value{{"methods",
                            {{"capability.install.start", {{"result", true}}},
                             {"capability.install.cancel", {{"result", "cancelled"}}},
                             {"capabilities.overview", {{"result", {{"capabilities", Value::array()}}}}}}}});
  ASSERT_EQ(state_->host.supervisor.lock()->start("2.3.4", ""), kestrune::Status());

  // A failed upgrade counts like an idle one: nothing is moving any more, so installs pass through
  // to the Agent.
  const upgrade_status::Phase idle_like[] = {upgrade_status::Phase::idle, upgrade_status::Phase::failed};
  for (auto phase : idle_like) {
    state_->upgrades.status.lock()->phase = phase;
    EXPECT_EQ(control::dispatch(*state_, "capability.install.start", Value::object()), Value(true));
  }
  const upgrade_status::Phase busy[] = {upgrade_status::Phase::preparing, upgrade_status::Phase::coexisting,
                                        upgrade_status::Phase::detaching, upgrade_status::Phase::finishing,
                                        upgrade_status::Phase::force_applying};
  // In each of these five phases a new install is refused with the blocked_install failure, while
  // a cancel and the overview still reach the Agent. The overview also gains "coexisting": true,
  // in preparing as much as in coexisting itself.
  for (auto phase : busy) {
    state_->upgrades.status.lock()->phase = phase;
    auto refused = control::dispatch(*state_, "capability.install.start", Value::object());
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is_rpc());
    EXPECT_EQ(refused.error().rpc_failure(), control::management::blocked_install());
    EXPECT_EQ(control::dispatch(*state_, "capability.install.cancel", Value::object()), Value("cancelled"));
    EXPECT_EQ(control::dispatch(*state_, "capabilities.overview", Value::object()),
              Value({{"capabilities", Value::array()}, {"coexisting", true}}));
  }
  // Counts what the Agent really received: two installs from the two idle-like phases and none
  // from the five busy ones. A gate that refused the caller but still relayed the request would
  // raise this above 2.
  std::size_t installs = 0;
  for (const auto& method : agent_.methods("a")) installs += method == "capability.install.start" ? 1 : 0;
  EXPECT_EQ(installs, 2u);
}

}  // namespace
