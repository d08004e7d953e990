// The tray's update and quit items in the real application, with their
// confirmation and error alerts, against a stand-in daemon on hostd.sock
// whose status and answers each test sets: a Service update found by a check
// whose install fails, a forced Agent upgrade refused by the daemon, and a
// quit the daemon cannot carry out.
#include <gtest/gtest.h>

#include "foundation/status_document.hpp"
#include "gui/gui_fixture.hpp"
#include "process/gui_launch.hpp"
#include "support/scripted_hostd.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::GuiFixture;

constexpr std::string_view force_body = "Upgrading will interrupt active sessions. Continue?";

// A running, bound, connected service; `update` and `force` add a Service
// update found by a check and an Agent upgrade that waits for the user.
Value document(bool update, bool force) {
  supervisor::HostSnapshot doc;
  doc.service = "running";
  doc.binding = "logged_in";
  doc.account_scope = "ada@example.test";
  doc.cloud = "connected";
  doc.service_update.current_version = "2.3.4";
  if (update) {
    doc.service_update.phase = service_update::UpdatePhase::available;
    doc.service_update.available = true;
    doc.service_update.version = "2.4.0";
    doc.service_update.commit = "4e1d2c3b";
  }
  if (force) {
    doc.agent_upgrade.manual_force_required = true;
    doc.agent_upgrade.pending_target = upgrade_status::PendingAgentRelease{
        .version = "3.1.0", .commit = "c0ffee0123456789", .built_at = "2026-12-01T00:00:00Z"};
    doc.agent_upgrade.affected_sessions = 2;
  }
  return doc.to_json();
}

class TrayActionsGui : public GuiFixture {
 protected:
  // The stand-in daemon with `status` for both status reads.
  void serve(const Value& status) {
    hostd_.emplace(root_.path(), std::map<std::string, Value>{{"status", status}, {"status.tray", status}});
  }
  void set_status(const Value& status) {
    hostd_->set_result("status", status);
    hostd_->set_result("status.tray", status);
  }
  bool asked(const std::string& method) {
    return testsupport::wait_until([&] { return !hostd_->params_of(method).empty(); }, 30s, 100ms);
  }
  // Waits until the tray shows the item `label` enabled.
  bool item_enabled(const std::string& label) {
    return testsupport::wait_until([&] { return menu_item(tray(), label).value("enabled", false); }, 30s, 100ms);
  }

  ~TrayActionsGui() override {
    // The application leaves as a user's quit would, the daemon's quit
    // succeeding now, before the stand-in goes away.
    if (app_ && hostd_) {
      hostd_->set_result("quit", Value{{"stopped", true}});
      (void)gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout);
      if (app_->wait_for(30s)) app_.reset();
    }
  }

  std::optional<testsupport::ScriptedHostd> hostd_;
};

TEST_F(TrayActionsGui, the_update_item_checks_then_offers_the_update_and_an_install_that_fails_shows_its_error) {
  serve(document(false, false));
  service_update::ServiceUpdateSnapshot found;
  found.available = true;
  hostd_->set_result("update.check", Value(found.to_json()));
  hostd_->set_result("update.begin", document(true, false)["service_update"]);
  // No update helper can be started: the install fails at once.
  app_ = launch({}, testsupport::gui_program(),
                {"KESTRUNE_DESKTOP_HOSTD_BINARY=" + (root_ / "no-update-helper").string()});
  (void)tray("Uptime");
  ASSERT_TRUE(probe_ok({"click", "Check for Updates"}));
  ASSERT_TRUE(asked("update.check"));

  set_status(document(true, false));
  const Value offered = tray("Update available");
  EXPECT_EQ(offered.value("title", "").substr(0, offered.value("title", "").find('\n')), "Kestrune · Update available");
  EXPECT_TRUE(offered.value("icon", "").ends_with("/tray-icon-badge.png")) << offered.value("icon", "");
  ASSERT_TRUE(probe_ok({"click", "Upgrade & Restart"}));
  ASSERT_TRUE(probe_ok({"find", "alert", "Upgrade & Restart", "--timeout", "60"}));
  ASSERT_TRUE(asked("update.failed"));
  const Value failed = hostd_->params_of("update.failed").at(0);
  EXPECT_EQ(failed["previous"], document(true, false)["service_update"]);
  const std::string error = failed["error"];
  EXPECT_TRUE(probe_ok({"find", "label", error})) << error;
  EXPECT_EQ(probe({"buttons", "alert", "Upgrade & Restart"}).out, "[\"OK\"]\n");
  screenshot("tray-update-failed.png", false);
  ASSERT_TRUE(probe_ok({"press", "push button", "OK"}));
  EXPECT_TRUE(item_enabled("Upgrade & Restart"));
  EXPECT_FALSE(app_->wait_for(0ms)) << "the application keeps running";
}

TEST_F(TrayActionsGui, a_forced_agent_upgrade_asks_first_and_a_refusal_shows_as_an_error_alert) {
  serve(document(false, true));
  hostd_->set_error("agent.update.force_apply", "the Agent upgrade is no longer pending");
  start_app({"--background"});
  (void)tray("Update available");

  // Cancelled: nothing is asked of the daemon, the item is offered again.
  ASSERT_TRUE(probe_ok({"click", "Upgrade & Restart"}));
  ASSERT_TRUE(probe_ok({"find", "label", std::string(force_body), "--timeout", "60"}));
  // The confirming button first, Cancel second.
  EXPECT_EQ(probe({"buttons", "alert", "Upgrade & Restart"}).out, "[\"Continue\", \"Cancel\"]\n");
  screenshot("tray-force-upgrade-confirm.png", false);
  ASSERT_TRUE(probe_ok({"press", "push button", "Cancel"}));
  ASSERT_TRUE(item_enabled("Upgrade & Restart"));
  EXPECT_TRUE(hostd_->params_of("agent.update.force_apply").empty());

  ASSERT_TRUE(probe_ok({"click", "Upgrade & Restart"}));
  ASSERT_TRUE(probe_ok({"press", "push button", "Continue", "--timeout", "60"}));
  ASSERT_TRUE(probe_ok({"find", "label", "the Agent upgrade is no longer pending", "--timeout", "60"}));
  EXPECT_EQ(hostd_->params_of("agent.update.force_apply"),
            std::vector<Value>{Value({{"confirmed", true}, {"target_commit", "c0ffee0123456789"}})});
  EXPECT_EQ(probe({"buttons", "alert", "Upgrade & Restart"}).out, "[\"OK\"]\n");
  screenshot("tray-force-upgrade-refused.png", false);
  ASSERT_TRUE(probe_ok({"press", "push button", "OK"}));
  EXPECT_TRUE(item_enabled("Upgrade & Restart"));
}

TEST_F(TrayActionsGui, a_quit_the_daemon_cannot_carry_out_shows_its_error_and_the_application_stays) {
  serve(document(false, false));
  hostd_->set_error("quit", "the Agent did not stop in time");
  start_app({"--background"});
  (void)tray("Uptime");
  ASSERT_TRUE(probe_ok({"click", "Quit Kestrune"}));
  ASSERT_TRUE(probe_ok({"find", "alert", "Quit Kestrune Service", "--timeout", "60"}));
  EXPECT_EQ(probe({"buttons", "alert", "Quit Kestrune Service"}).out, "[\"Quit Service\", \"Cancel\"]\n");
  ASSERT_TRUE(probe_ok({"press", "push button", "Quit Service"}));
  ASSERT_TRUE(probe_ok({"find", "label", "the Agent did not stop in time", "--timeout", "60"}));
  EXPECT_EQ(probe({"buttons", "alert", "Quit Kestrune Service"}).out, "[\"OK\"]\n");
  screenshot("tray-quit-failed.png", false);
  ASSERT_TRUE(probe_ok({"press", "push button", "OK"}));
  ASSERT_TRUE(item_enabled("Quit Kestrune"));
  EXPECT_FALSE(app_->wait_for(0ms)) << "the application keeps running";
  EXPECT_NE(app_err().find("Kestrune Service quit: the Agent did not stop in time\n"), std::string::npos) << app_err();
}

// The alerts answer the keyboard as the system's own do: Escape cancels the
// quit (nothing is asked of the daemon, which would stop), and Return gives
// the confirming answer to the forced Agent upgrade. The keys go to the
// alert the pointer rests on, its focus where the alert put it.
TEST_F(TrayActionsGui, escape_cancels_the_quit_confirmation_and_return_confirms_the_forced_upgrade) {
  serve(document(false, true));
  hostd_->set_result("quit", Value{{"stopped", true}});
  hostd_->set_result("agent.update.force_apply", Value::object());
  start_app({"--background"});
  (void)tray("Update available");

  ASSERT_TRUE(probe_ok({"click", "Quit Kestrune"}));
  ASSERT_TRUE(probe_ok({"find", "alert", "Quit Kestrune Service", "--timeout", "60"}));
  ASSERT_TRUE(probe_ok({"hover", "alert", "Quit Kestrune Service"}));
  screenshot("tray-quit-confirm-keys.png", false);
  ASSERT_TRUE(probe_ok({"keys", "Escape"}));
  // Answered either way: the quit item offered again, or the quit asked for.
  const bool answered = testsupport::wait_until(
      [&] {
        if (!hostd_->params_of("quit").empty() || app_->wait_for(0ms)) return true;
        const Value item = menu_item(tray(), "Quit Kestrune");
        return item.is_object() && item.value("enabled", false);
      },
      60s, 100ms);
  EXPECT_TRUE(hostd_->params_of("quit").empty()) << "Escape confirmed the quit";
  ASSERT_FALSE(app_->wait_for(0ms)) << "the application keeps running";
  ASSERT_TRUE(answered);
  EXPECT_EQ(probe({"count", "alert", "Quit Kestrune Service"}).out, "0\n");

  ASSERT_TRUE(probe_ok({"click", "Upgrade & Restart"}));
  ASSERT_TRUE(probe_ok({"find", "label", std::string(force_body), "--timeout", "60"}));
  ASSERT_TRUE(probe_ok({"hover", "alert", "Upgrade & Restart"}));
  ASSERT_TRUE(probe_ok({"keys", "Return"}));
  ASSERT_TRUE(asked("agent.update.force_apply"));
  EXPECT_EQ(hostd_->params_of("agent.update.force_apply"),
            std::vector<Value>{Value({{"confirmed", true}, {"target_commit", "c0ffee0123456789"}})});
  EXPECT_TRUE(item_enabled("Upgrade & Restart"));
  EXPECT_TRUE(hostd_->params_of("quit").empty());
}

}  // namespace
