// The fault monitor: classification, restart-loop counting, the 16-fault
// ring, the preview reply and the service beacon.
#include "diagnostics/monitor.hpp"

#include <set>

#include "diagnostics/report.hpp"
#include "diagnostics/upload.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagnostics::Clock;
using diagnostics::Fault;
using nlohmann::json;

// The default fault of the helpers below. Its stage is the one whose attempts the tests expect to
// be counted towards a restart loop.
const Fault promote_failed{"promote", "promote_failed"};

// The code is what stands before the colon, and any detail after it is dropped. It must match a
// known code exactly: a trailing space, other letter case, a known code placed after the colon or
// an unknown prefix yields no fault.
TEST(Fault, classifies_agent_upgrade_errors_by_their_code) {
  EXPECT_EQ(Fault::upgrade("codesign_verify_failed: bad signature"), (Fault{"verify", "codesign_verify_failed"}));
  EXPECT_EQ(Fault::upgrade("codesign_verify_failed"), (Fault{"verify", "codesign_verify_failed"}));
  EXPECT_EQ(Fault::upgrade("archive_unlisted_entry:x"), (Fault{"unpack", "archive_unlisted_entry"}));
  EXPECT_EQ(Fault::upgrade("self_check_failed: no"), (Fault{"self_check", "self_check_failed"}));
  EXPECT_EQ(Fault::upgrade("restart_loop_detected"), (Fault{"restart_loop", "restart_loop_detected"}));
  for (const char* other : {"", "detail: codesign_verify_failed", "promote_failed ", "PROMOTE_FAILED", "cloud_handoff: x"})
    EXPECT_FALSE(Fault::upgrade(other).has_value()) << other;
}

// The fixture has the same name as the class under test, so the member below has to be declared
// with its full diagnostics:: name.
class Monitor : public ::testing::Test {
 protected:
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const auto& f : monitor_.recent_faults()) out.push_back(f.code);
    return out;
  }
  // Returns the number of restart attempts currently counted, or 0 when this one does not count.
  // Passing false for beacon stands for a connected Agent.
  std::uint64_t attempt(Clock::time_point at, bool beacon = true, const Fault& fault = promote_failed) {
    return monitor_.upgrade_at(root_.path(), "2.3.4", "3fa9c01", fault, beacon, at);
  }
  testsupport::TempDir root_;
  diagnostics::Monitor monitor_;
  // Tests pass offsets from this one instant instead of sleeping, so windows of minutes are
  // checked at once and with exact edges.
  const Clock::time_point t0_ = Clock::now();
};

TEST_F(Monitor, counts_restart_attempts_only_while_no_agent_is_connected) {
  EXPECT_EQ(attempt(t0_), 1U);
  EXPECT_EQ(attempt(t0_ + 10s), 2U);
  // The third counted attempt is also the point where the monitor adds a restart_loop_detected
  // fault of its own, after the fault that triggered it.
  EXPECT_EQ(attempt(t0_ + 20s), 3U);
  EXPECT_EQ(codes(), (std::vector<std::string>{"promote_failed", "promote_failed", "promote_failed",
                                               "restart_loop_detected"}));
  // A connected Agent: recorded, not counted.
  EXPECT_EQ(attempt(t0_ + 30s, false), 0U);
  // Other stages never count.
  EXPECT_EQ(attempt(t0_ + 31s, true, Fault{"verify", "codesign_verify_failed"}), 0U);
  // Four faults from the loop above plus the two uncounted ones: a return of 0 still leaves an
  // entry in the ring.
  EXPECT_EQ(codes().size(), 6U);
  EXPECT_TRUE(monitor_.has_restart_attempts());
}

TEST_F(Monitor, ages_out_attempts_of_300_seconds_and_forgets_them_on_recovery) {
  EXPECT_EQ(attempt(t0_), 1U);
  EXPECT_EQ(attempt(t0_ + 10s), 2U);
  EXPECT_EQ(attempt(t0_ + 20s), 3U);
  // The attempt at 0 s has now dropped out, so the count is made up of those at 10, 20 and 301 s.
  EXPECT_EQ(attempt(t0_ + 301s), 3U);
  EXPECT_EQ(attempt(t0_ + 310s + 999ms), 3U);  // 300.999 s is not yet 301 whole seconds for t0+10
  monitor_.recovered();
  EXPECT_FALSE(monitor_.has_restart_attempts());
  EXPECT_EQ(attempt(t0_ + 320s), 1U);
  // At most 16 are kept.
  for (int i = 1; i <= 20; ++i) (void)attempt(t0_ + 320s + std::chrono::seconds(i));
  // One attempt at 320 s, twenty after it and this one make 22, all within 30 seconds. None has
  // aged out, so only the cap explains the 16.
  EXPECT_EQ(attempt(t0_ + 350s), 16U);
}

// Only the first of 17 faults has a different code. Finding 16 entries that all carry the other
// code proves that the oldest was the one pushed out.
TEST_F(Monitor, keeps_the_16_latest_faults_and_previews_them_oldest_first) {
  for (int i = 0; i < 17; ++i)
    monitor_.record_local_fault(Fault{"security_session", i == 0 ? "macos_ssh_env_contamination" : "macos_security_session_drifted"});
  supervisor::HostSnapshot snapshot;
  snapshot.generations.resize(2);
  // The standby generation comes first, so code that simply took the first entry would report
  // 1111111 instead of the current 2222222.
  snapshot.generations[0].state = "standby";
  snapshot.generations[0].version = "1111111";
  snapshot.generations[1].state = "current";
  snapshot.generations[1].version = "2222222";
  snapshot.providers.push_back(supervisor::ProviderFact{"codex_cli", "Codex", "ready", true, ""});
  snapshot.agent_upgrade.error = "promote_failed: something";
  snapshot.agent_upgrade.detach_retry_count = 2;
  const auto reply = monitor_.preview(root_.path(), "2.3.4", snapshot);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The body is JSON text held as a string inside the reply, so it needs a parse of its own.
  const json body = json::parse(reply->at("body").get<std::string>());
  ASSERT_EQ(body["recent_errors"].size(), 16U);
  for (const auto& e : body["recent_errors"]) EXPECT_EQ(e["error_code"], "macos_security_session_drifted");
  EXPECT_EQ(body["recent_errors"][0]["reason"], "security_session");
  EXPECT_EQ(body["component_versions"], (json{{"agent", "2222222"}, {"service", "2.3.4"}}));
  EXPECT_EQ(body["capabilities"][0]["capability"], "codex");
  json expected_upgrade = snapshot.agent_upgrade.to_json();
  // The preview keeps the upgrade state but blanks its error, so the free text after the code does
  // not reach the reply. The retry count stays as it was.
  expected_upgrade["error"] = nullptr;
  EXPECT_EQ(reply->at("agent_upgrade"), expected_upgrade);
  EXPECT_EQ(reply->at("bound"), false);
  EXPECT_TRUE(diagnostics::validate_report(reply->at("body").get<std::string>()).has_value());

  // No current generation: the service version alone.
  snapshot.generations[1].state = "draining";
  const auto no_agent = monitor_.preview(root_.path(), "dev-build", snapshot);
  ASSERT_TRUE(no_agent.has_value());
  // With no generation marked current the agent key is left out altogether, and a service version
  // such as dev-build is reported as unknown.
  EXPECT_EQ(json::parse(no_agent->at("body").get<std::string>())["component_versions"], (json{{"service", "unknown"}}));
}

// Adds a local HTTPS service, a bound device and consent to the monitor fixture, so beacons really
// travel and can be inspected on arrival.
class Beacon : public Monitor {
 protected:
  void SetUp() override {
    signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_));
    signed_request::consent(root_.path(), true);
  }
  // True means that a beacon was due and permitted; the fault is recorded either way. The 0 is the
  // retry count that appears in the beacon body.
  bool observe(Clock::time_point at, const Fault& fault = promote_failed) {
    return monitor_.observe(root_.path(), "v2.3.4", "3fa9c01", fault, 0, at, true);
  }
  // Beacons started by the monitor arrive in the background, so tests must wait for them before
  // reading the requests.
  bool received(std::size_t n) {
    return testsupport::wait_until([&] { return service_.requests().size() >= n; }, 15s);
  }
  testsupport::DiagnosticService service_;
  // Members are initialised in order of declaration, so service_ has to stand above the two
  // environment overrides that ask it for its CA bundle and origin.
  testsupport::ScopedEnv trust_{"CURL_CA_BUNDLE", service_.ca_bundle().string()};
  testsupport::ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", service_.origin()};
  signed_request::Keys keys_ = signed_request::keys(5);
};

TEST_F(Beacon, sends_a_signed_beacon_once_per_fault_every_900_seconds) {
  EXPECT_TRUE(observe(t0_));
  // One millisecond short of the interval is still refused, while exactly 900 s is accepted below.
  // The other fault passes at the same instant as the first, so each fault has its own interval.
  EXPECT_FALSE(observe(t0_ + 899s + 999ms));
  EXPECT_TRUE(observe(t0_, Fault{"verify", "codesign_verify_failed"}));
  EXPECT_TRUE(observe(t0_ + 900s));
  ASSERT_TRUE(received(3));
  const auto requests = service_.requests();
  // The wait above ends at three or more, so this separate check is what rules out an extra
  // beacon.
  ASSERT_EQ(requests.size(), 3U);
  std::set<std::string> bodies;
  for (const auto& r : requests) {
    EXPECT_EQ(r["path"], "/api/v1/diagnostics/service-beacon");
    EXPECT_TRUE(signed_request::signature_ok(r, keys_.public_key));
    bodies.insert(r["body"].get<std::string>());
  }
  EXPECT_TRUE(bodies.contains(
      R"({"agent_version":"3fa9c01","arch":"arm64","error_code":"promote_failed","os":"macos","retry_count":0,"service_version":"v2.3.4","stage":"promote"})"));
  // Four observations but three beacons: the suppressed one is still in the ring.
  EXPECT_EQ(codes().size(), 4U);
}

TEST_F(Beacon, a_restart_loop_beacon_carries_the_attempt_count) {
  (void)attempt(t0_);
  (void)attempt(t0_ + 1s);
  // Three attempts lead to only two beacons. The first sends promote_failed with count 1, the next
  // two repeats fall within its 900 seconds, and the third also sends restart_loop_detected with
  // count 3.
  EXPECT_EQ(attempt(t0_ + 2s), 3U);
  ASSERT_TRUE(received(2));
  std::set<std::string> bodies;
  for (const auto& r : service_.requests()) bodies.insert(r["body"].get<std::string>());
  EXPECT_EQ(bodies, (std::set<std::string>{
                        R"({"agent_version":"3fa9c01","arch":"arm64","error_code":"promote_failed","os":"macos","retry_count":1,"service_version":"2.3.4","stage":"promote"})",
                        R"({"agent_version":"3fa9c01","arch":"arm64","error_code":"restart_loop_detected","os":"macos","retry_count":3,"service_version":"2.3.4","stage":"restart_loop"})"}));
}

TEST_F(Beacon, needs_consent_and_the_same_credential_at_send_time) {
  signed_request::consent(root_.path(), false);
  EXPECT_FALSE(observe(t0_));
  fs::remove(root_ / "diagnostics-policy.json");
  // A missing policy file counts as no consent. The 1000 s offset lies beyond the 900 s interval,
  // so the refusal cannot come from rate limiting.
  EXPECT_FALSE(observe(t0_ + 1000s));
  EXPECT_EQ(codes().size(), 2U);

  // Rebound with another credential after the decision: dropped silently.
  signed_request::consent(root_.path(), true);
  const auto captured = diagnostics::device(root_.path());
  ASSERT_TRUE(captured.has_value());
  // Keys and origin stay the same and only the credential differs from the captured device, so
  // that difference alone must stop the delivery.
  signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_, "cred-2"));
  diagnostics::deliver_beacon(root_.path(), "{}", *captured);
  // Consent withdrawn after the decision: dropped as well.
  signed_request::consent(root_.path(), false);
  // The device is read afresh here, so the identity matches and the withdrawn consent is the only
  // reason left to drop the beacon.
  diagnostics::deliver_beacon(root_.path(), "{}", *diagnostics::device(root_.path()));
  EXPECT_TRUE(service_.requests().empty());
  // The same identity still consenting: sent.
  signed_request::consent(root_.path(), true);
  diagnostics::deliver_beacon(root_.path(), "{}", *diagnostics::device(root_.path()));
  // Exactly one request, from the last delivery, shows that the two dropped beacons were not
  // queued and sent once consent returned.
  EXPECT_EQ(service_.requests().size(), 1U);
}

}  // namespace
