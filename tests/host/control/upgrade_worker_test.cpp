// Whether a shell update helper still owns the daemon, judged from the
// identity recorded for it: alive, gone, or its pid now another process's.
#include "control/upgrade_worker.hpp"

#include <csignal>

#include "process/process_identity.hpp"
#include "support/test_support.hpp"

namespace {

using process_identity::ProcessIdentity;

class UpgradeHeld : public ::testing::Test {
 protected:
  UpgradeHeld() {
    control::DaemonConfig config;
    config.data_root = root_.path();
    config.host_version = "2.3.4";
    state_ = std::make_shared<control::HostdState>(config, std::nullopt);
  }
  void own(std::optional<ProcessIdentity> owner) { *state_->upgrade_owner.lock() = std::move(owner); }
  [[nodiscard]] bool owner_kept() { return state_->upgrade_owner.lock()->has_value(); }

  testsupport::TempDir root_;
  std::shared_ptr<control::HostdState> state_;
};

TEST_F(UpgradeHeld, a_live_owner_holds_and_one_gone_or_replaced_is_cleared) {
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));

  testsupport::Child helper({"/bin/sleep", "600"});
  auto live = ProcessIdentity::observe(static_cast<std::uint32_t>(helper.pid()));
  ASSERT_TRUE(live.has_value()) << live.error();
  own(*live);
  EXPECT_TRUE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_TRUE(owner_kept());

  // The pid now names another process (a start time that is not the
  // recorded one): the helper is gone.
  ProcessIdentity replaced = *live;
  replaced.started_at = "Thu Jan  1 00:00:00 1970";
  own(replaced);
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_FALSE(owner_kept());

  own(*live);
  helper.kill(SIGKILL);
  (void)helper.wait();
  EXPECT_FALSE(control::upgrade_worker::upgrade_held(*state_));
  EXPECT_FALSE(owner_kept());
}

}  // namespace
