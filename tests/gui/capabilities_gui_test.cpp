// The capabilities tab in the real application, with the test Agent playing
// its capability scenario: an install pressed in the page and followed to its
// end, and the daemon's install gate while two Agent generations run.
#include <gtest/gtest.h>

#include <filesystem>

#include "gui/gui_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::GuiFixture;

class CapabilitiesGui : public GuiFixture {
 protected:
  // The params of every call of `method` the Agent of `slot` received.
  std::vector<Value> params_of(const std::string& method, const std::string& slot = "a") const {
    std::vector<Value> out;
    for (const auto& call : agent_.calls(slot))
      if (call["method"] == method) out.push_back(call["params"]);
    return out;
  }
  // The number of enabled buttons labelled `name` that the window shows.
  int buttons(const std::string& name) const {
    const auto counted = probe({"count", "push button", name});
    return counted.exit_code == 0 ? std::stoi(counted.out) : -1;
  }
  // The enabled Install buttons of the built-in scenario's three capabilities.
  int installs() const { return buttons("Install Codex") + buttons("Install Cursor") + buttons("Install Pi"); }
};

TEST_F(CapabilitiesGui, install_sends_the_start_and_the_card_follows_the_phases_to_installed) {
  // Eight steps: checking and downloading (cancelable) take six, verifying
  // and activating two; each step is longer than the page's 2-second poll.
  agent_.script("a", Value{{"capability_scenario", {{"step_ms", 3000}}}});
  launch_daemon();
  start_app();
  ASSERT_TRUE(probe_ok({"press", "push button", "Capabilities", "--timeout", "60"}));
  // OpenCode and Claude are installed; Codex, Cursor and Pi can be, each
  // Install named by its capability.
  ASSERT_TRUE(testsupport::wait_until([&] { return installs() == 3; }, 60s, 200ms));
  for (const char* name : {"Install Codex", "Install Cursor", "Install Pi"}) EXPECT_EQ(buttons(name), 1) << name;
  EXPECT_EQ(buttons("Uninstall"), 2);
  screenshot("capabilities-light.png", true);

  ASSERT_TRUE(probe_ok({"press", "push button", "Install Codex"}));
  EXPECT_TRUE(probe_ok({"find-text", "Installing Codex", "--timeout", "30"}));
  ASSERT_TRUE(probe_ok({"find", "push button", "Cancel", "--timeout", "30"}));
  screenshot("capabilities-installing-light.png", true);
  // The card's Cancel is offered while the install can still be stopped,
  // then greyed, and the card ends installed: three installed cards.
  const auto watched = probe({"watch", "push button", "Cancel", "push button", "Uninstall", "3", "--timeout", "90"});
  ASSERT_EQ(watched.exit_code, 0) << watched.err;
  // Overview replies may overtake one another (a poll's and the press's own
  // reload), so the page may step back once; it starts offering and ends
  // greying Cancel.
  EXPECT_TRUE(watched.out.starts_with("enabled\n") && watched.out.ends_with("disabled\n")) << watched.out;
  EXPECT_EQ(params_of("capability.install.start"), std::vector<Value>{Value({{"capability", "codex"}})});
  EXPECT_EQ(installs(), 2);
  EXPECT_EQ(buttons("Install Codex"), 0);
}

TEST_F(CapabilitiesGui, an_install_refused_while_two_generations_run_shows_the_refusal_as_a_toast) {
  testsupport::write_file(root_ / "service.toml", "theme = \"dark\"\n");
  // The Agent answers the overview only while this file exists: removing it
  // keeps the page on the overview it last received, as when a user presses
  // Install just as an upgrade starts its second generation.
  const auto answering = root_ / "overview-answered";
  testsupport::write_file(answering, "");
  const Value overview = {
      {"capabilities",
       Value::array({Value{{"capability", "opencode"}, {"label", "OpenCode"}, {"installed", true}, {"current_version", "0.9.2"}},
                     Value{{"capability", "codex"}, {"label", "Codex"}, {"installed", false}, {"can_install", true},
                           {"approved_install_version", "0.32.1"}},
                     Value{{"capability", "pi"}, {"label", "Pi"}, {"installed", false}, {"can_install", true},
                           {"install_state", {{"phase", "downloading"}, {"percent", 35}, {"cancelable", true}}}}})}};
  agent_.script("a", Value{{"capability_scenario", Value::object()},
                           {"methods", {{"capabilities.overview", {{"await_file", answering.string()}, {"result", overview}}}}}});
  launch_daemon();
  start_app();
  ASSERT_TRUE(probe_ok({"press", "push button", "Capabilities", "--timeout", "60"}));
  ASSERT_TRUE(testsupport::wait_until([&] { return buttons("Install Codex") == 1 && buttons("Cancel") == 1; }, 60s, 200ms));
  screenshot("capabilities-installing-dark.png", true);

  std::filesystem::remove(answering);
  const std::size_t asked = params_of("capabilities.overview").size();
  ASSERT_TRUE(testsupport::wait_until([&] { return params_of("capabilities.overview").size() > asked; }, 30s, 100ms));

  // A second generation serves beside the first.
  std::filesystem::create_directories(root_ / "agent" / "b");
  std::filesystem::create_symlink(testsupport::test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
  testsupport::Child other({(root_ / "agent" / "b" / "kestrune-agent").string(), "--config", (root_ / "agent.toml").string(),
                            "--managed-socket-slot", "b"},
                           daemon_env());
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(root_ / "run" / "agent-b.json"); }, 30s, 100ms));

  ASSERT_TRUE(probe_ok({"press", "push button", "Install Codex"}));
  EXPECT_TRUE(probe_ok({"find-text", "Wait for the Agent upgrade to finish before installing a capability.", "--timeout", "30"}));
  EXPECT_TRUE(params_of("capability.install.start").empty()) << "the daemon relays no install while generations coexist";
  screenshot("capabilities-refused-dark.png", true);
  // The held answers go out before the Agents end.
  testsupport::write_file(answering, "");
  other.kill(SIGKILL);
  other.wait();
}

}  // namespace
