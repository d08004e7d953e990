// "diagnostics.preview" and "diagnostics.submit" of the real daemon, with
// the test Agent as its Agent and a loopback HTTPS diagnostic service.
#include <thread>

#include "base/json.hpp"
#include "platform/unix_socket.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/daemon_fixture.hpp"
#include "support/line_client.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::LineClient;

// Drives the daemon with one-line JSON requests and checks both its replies and the HTTPS requests
// that reach the service. start() scripts the Agent before the launch, call() makes one request,
// and service_ collects what was uploaded. A test binds the device by writing into the data root,
// after the launch in the first test and before it in the second. The body text of a preview is
// handed back to submit unchanged, so it can later be compared as a string.
const Value status_result = {
    {"providers", Value::array({Value{{"name", "codex_cli"}, {"status", "ready"}, {"available", true}},
                                Value{{"name", "cursor_acp"}, {"status", "disabled"}, {"available", false}}})}};

class Diagnostics : public testsupport::DaemonFixture {
 protected:
  // The Agent's script must be in place before the daemon launches. extra_env goes last, so the
  // SSH_CLIENT value of the second test comes after the bare SSH_CLIENT entry and takes effect.
  void start(std::vector<std::string> extra_env = {}) {
    agent_.script("a", Value{{"methods", {{"status.get", {{"result", status_result}}}}}});
    std::vector<std::string> env = {"KESTRUNE_DESKTOP_CLOUD_BASE_URL=" + service_.origin(),
                                    "CURL_CA_BUNDLE=" + service_.ca_bundle().string(),
                                    // A clean graphical session: no finding at start.
                                    "SSH_AUTH_SOCK=" + (root_ / "agent.sock").string(),
                                    "SSH_CLIENT",
                                    "SSH_CONNECTION",
                                    "SSH_TTY"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    launch_daemon(env);
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return ask(R"({"id":0,"method":"status"})", 30s).find(R"("service":"running")") != std::string::npos; },
        20s, 100ms));
  }
  // The id is 1 in each request, so tests can compare whole replies. A reply that is not JSON
  // throws and fails the test.
  Value call(const std::string& method, const Value& params = Value::object()) const {
    return Value::parse(ask(Value{{"id", 1}, {"method", method}, {"params", params}}.dump(), 30s));
  }

  testsupport::DiagnosticService service_;
  // The same pair binds the device and checks the upload, so a good signature shows that the bound
  // key signed it.
  signed_request::Keys keys_ = signed_request::keys(11);
};

TEST_F(Diagnostics, previews_the_report_and_submits_it_signed) {
  start();
  const Value unbound = call("diagnostics.preview");
  ASSERT_TRUE(unbound.contains("result")) << unbound;
  EXPECT_EQ(unbound["result"]["bound"], false);
  // The body comes straight from a preview, so the missing binding is the one reason left for a
  // refusal.
  EXPECT_EQ(call("diagnostics.submit", {{"body", unbound["result"]["body"]}}),
            (Value{{"id", 1}, {"error", "bind this device first"}}));

  // Bound while the daemon runs: the next preview must see it without a restart.
  signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_));
  const Value preview = call("diagnostics.preview")["result"];
  EXPECT_EQ(preview["bound"], true);
  EXPECT_TRUE(preview["agent_upgrade"].contains("phase")) << preview;
  EXPECT_TRUE(preview["agent_upgrade"]["error"].is_null());
  // The body is JSON text inside a JSON string, so it needs a second parse. The string itself is
  // kept for submit.
  const Value body = Value::parse(preview["body"].get<std::string>());
  EXPECT_EQ(body["component_versions"], (Value{{"agent", "7e57a6e47"}, {"service", "2.3.4"}}));
  // Derived from status_result: codex_cli, ready and available, becomes codex, enabled and ready;
  // cursor_acp, disabled, becomes cursor, not enabled and unavailable.
  EXPECT_EQ(body["capabilities"],
            Value::array({Value{{"capability", "codex"}, {"enabled", true}, {"state", "ready"}, {"version", "unknown"}},
                          Value{{"capability", "cursor"}, {"enabled", false}, {"state", "unavailable"}, {"version", "unknown"}}}));
  EXPECT_EQ(body["recent_errors"], Value::array());

  EXPECT_EQ(call("diagnostics.submit", {{"body", preview["body"]}}), (Value{{"id", 1}, {"result", {{"status", "accepted"}}}}));
  const auto requests = service_.requests();
  // One request in total also proves that the unbound submit sent nothing.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0]["path"], "/api/v1/diagnostics/snapshot");
  EXPECT_EQ(requests[0]["body"], preview["body"]);
  EXPECT_TRUE(signed_request::signature_ok(requests[0], keys_.public_key));

  // An absent body, a number as body and null params all get the same error, and none may reach
  // the service.
  for (const Value& params : {Value::object(), Value{{"body", 5}}, Value(nullptr)})
    EXPECT_EQ(call("diagnostics.submit", params), (Value{{"id", 1}, {"error", "missing diagnostic report body"}}));
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(Diagnostics, a_security_session_finding_at_start_is_listed_and_blocks_submission) {
  // Bound first, so that the refusal below comes from the report's content and not from a missing
  // binding.
  signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_));
  start({"SSH_CLIENT=192.0.2.1 5000 22"});
  const Value preview = call("diagnostics.preview")["result"];
  const Value body = Value::parse(preview["body"].get<std::string>());
  EXPECT_EQ(body["recent_errors"], Value::array({Value{{"component", "service"},
                                                       {"count", 1},
                                                       {"error_code", "macos_ssh_env_contamination"},
                                                       {"event", "application.lifecycle"},
                                                       {"reason", "security_session"}}}));
  // Preview shows the finding, yet submit turns down that very body before anything is sent.
  EXPECT_EQ(call("diagnostics.submit", {{"body", preview["body"]}}),
            (Value{{"id", 1}, {"error", "invalid diagnostic report fault entry"}}));
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
