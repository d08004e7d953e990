// The diagnostic report: versions, capability entries, the exact text the
// builder writes, its size limit and the checks before a report is sent.
#include "diagnostics/report.hpp"

#include "support/test_support.hpp"

namespace {

using nlohmann::json;
using supervisor::ProviderFact;

// Sets only the fields the capability mapping is tested on; the others keep the defaults of
// ProviderFact.
ProviderFact fact(std::string name, std::string status, bool available) {
  ProviderFact f;
  f.name = std::move(name);
  f.status = std::move(status);
  f.available = available;
  return f;
}

TEST(ReportVersion, keeps_commits_and_release_versions_only) {
  // Two forms pass through unchanged: dotted numbers with optional leading v's and a suffix, and
  // hex commits, here of 7 and 40 digits in either case.
  for (const char* kept : {"2.3.4", "v2.3.4", "vv2.3.4", "2.3.4-beta.1", "2.1+build7", "3fa9c01", "3FA9C01",
                           "0123456789abcdef0123456789abcdef01234567", "1.2-"})
    EXPECT_EQ(diagnostics::version(kept), kept);
  // The near misses: a single number, empty parts between dots, a space or underscore, and hex of
  // 6 or 41 digits, one digit outside the lengths kept above.
  for (const char* unknown : {"", "1", "1..2", "1.2.", ".1.2", "1.2 beta", "latest", "dev-build", "abc123",
                              "0123456789abcdef0123456789abcdef012345678", "v", "1.x", "1.2_3"})
    EXPECT_EQ(diagnostics::version(unknown), "unknown") << unknown;
  // The length limit from both sides: "1." plus 62 digits is 64 characters and is kept, while one
  // more digit turns the whole text into "unknown" instead of being cut.
  EXPECT_EQ(diagnostics::version("1." + std::string(62, '1')), "1." + std::string(62, '1'));
  EXPECT_EQ(diagnostics::version("1." + std::string(63, '1')), "unknown");
}

TEST(ReportCapability, maps_provider_facts) {
  struct Case {
    ProviderFact fact;
    diagnostics::ReportCapability expected;
  };
  // Expected values are capability, enabled, version and state. An available provider is "ready"
  // whatever its status says; otherwise "not_installed" is kept and other statuses become
  // "unavailable". Only the status "disabled" clears enabled, even for an available provider.
  // Names match by exact case, so "Codex" falls under "other".
  const std::vector<Case> cases = {
      {fact("codex_cli", "ready", true), {"codex", true, "unknown", "ready"}},
      {fact("codex_app_server", "x", false), {"codex", true, "unknown", "unavailable"}},
      {fact("claude_agent_sdk", "not_installed", false), {"claude", true, "unknown", "not_installed"}},
      {fact("cursor_acp", "disabled", false), {"cursor", false, "unknown", "unavailable"}},
      {fact("opencode_native", "disabled", true), {"opencode", false, "unknown", "ready"}},
      {fact("grok", "", false), {"grok", true, "unknown", "unavailable"}},
      {fact("pi", "", true), {"pi", true, "unknown", "ready"}},
      {fact("Codex", "", true), {"other", true, "unknown", "ready"}},
      {fact("mystery_tool", "not_installed", true), {"other", true, "unknown", "ready"}},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics::ReportCapability::from(c.fact), c.expected) << c.fact.name;
}

TEST(PreviewReport, writes_the_exact_pretty_text) {
  testsupport::TempDir root;
  // The third argument is the agent's version, which the text shows under component_versions. The
  // error entry is given only a reason and a code; its event, component and count of 1 come from
  // error_entry.
  const auto reply = diagnostics::preview_report(root.path(), "2.3.4", std::string("7e57a6e47"),
                                                 {fact("codex_cli", "ready", true)},
                                                 {diagnostics::error_entry("promote", "promote_failed")});
  ASSERT_TRUE(reply.has_value()) << reply.error();
  // The fresh root holds no device identity, so the preview reports that it is not bound.
  EXPECT_EQ(reply->at("bound"), false);
  // Compared as text and not as parsed JSON, so the alphabetical key order, the two-space indent
  // and the missing final newline are all part of what is checked.
  EXPECT_EQ(reply->at("body").get<std::string>(), R"({
  "arch": "arm64",
  "capabilities": [
    {
      "capability": "codex",
      "enabled": true,
      "state": "ready",
      "version": "unknown"
    }
  ],
  "component_versions": {
    "agent": "7e57a6e47",
    "service": "2.3.4"
  },
  "os": "macos",
  "recent_errors": [
    {
      "component": "service",
      "count": 1,
      "error_code": "promote_failed",
      "event": "application.lifecycle",
      "reason": "promote"
    }
  ],
  "schema_version": 1,
  "surface": "service"
})");
  // Without an agent version the key is left out and not written as null. A service version that
  // is not recognised becomes "unknown", and empty lists stay in the text as [].
  const auto bare = diagnostics::preview_report(root.path(), "dev-build", std::nullopt, {}, {});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->at("body").get<std::string>(), R"({
  "arch": "arm64",
  "capabilities": [],
  "component_versions": {
    "service": "unknown"
  },
  "os": "macos",
  "recent_errors": [],
  "schema_version": 1,
  "surface": "service"
})");
  // Ties the builder to the validator: a report with nothing optional in it must still pass the
  // checks made before sending.
  EXPECT_TRUE(diagnostics::validate_report(bare->at("body").get<std::string>()).has_value());
  // The desktop application's own preview, when no daemon answers, is this
  // bare report.
  EXPECT_EQ(diagnostics::preview(root.path(), "dev-build"), bare);
}

TEST(PreviewReport, refuses_a_text_over_16384_bytes) {
  testsupport::TempDir root;
  // Each capability entry takes a fixed number of bytes; find the count at
  // which the text crosses the limit.
  std::vector<ProviderFact> facts;
  // Holds the size of the last text that was accepted, for the comparison after the loop.
  std::size_t last_size = 0;
  // Ends when the builder refuses. If the builder ever let a longer text through, the size
  // assertion would leave the test, so the loop cannot run on without end.
  while (true) {
    facts.push_back(fact("codex_cli", "ready", true));
    auto reply = diagnostics::preview_report(root.path(), "2.3.4", std::nullopt, facts, {});
    if (!reply) {
      EXPECT_EQ(reply.error(), "diagnostic report exceeds size limit");
      break;
    }
    last_size = reply->at("body").get<std::string>().size();
    ASSERT_LE(last_size, diagnostics::max_report_bytes);
  }
  // One more entry adds 116 bytes in the pretty layout, so the last accepted text must lie within
  // that distance of the limit; 200 leaves some room. A builder that refused much too early would
  // fail here.
  EXPECT_GT(last_size, diagnostics::max_report_bytes - 200);
}

class Validate : public ::testing::Test {
 protected:
  // Builds a new report on each call, so a test can spoil its copy without touching the next one.
  // It has one capability and one fault, which the cases below change or multiply.
  static json good() {
    return json{{"schema_version", 1},
                {"surface", "service"},
                {"os", "macos"},
                {"arch", "arm64"},
                {"component_versions", {{"service", "2.3.4"}, {"agent", "3fa9c01"}}},
                {"capabilities", json::array({json{{"capability", "codex"}, {"enabled", true}, {"version", "unknown"}, {"state", "ready"}}})},
                {"recent_errors", json::array({json{{"event", "application.lifecycle"},
                                                    {"error_code", "macos_security_session_drifted"},
                                                    {"reason", "security_session"},
                                                    {"component", "service"},
                                                    {"count", 2}}})}};
  }
  // Sends compact text with sorted keys, while the builder writes indented text, so both layouts
  // go through the validator. Returns "ok" or the error text, which lets one comparison cover both
  // outcomes.
  static std::string check(const json& report) {
    auto result = diagnostics::validate_report(report.dump());
    return result ? "ok" : result.error();
  }
};

TEST_F(Validate, accepts_a_good_report_in_any_key_order) {
  EXPECT_EQ(check(good()), "ok");
  json degraded = good();
  // A state the validator takes although none of the provider mappings tested above produces it.
  degraded["capabilities"][0]["state"] = "degraded";
  // Replaces the whole object, which also drops the agent: only the service version is required,
  // and "unknown" counts as a valid one.
  degraded["component_versions"] = {{"service", "unknown"}};
  EXPECT_EQ(check(degraded), "ok");
}

TEST_F(Validate, reports_the_first_failed_check) {
  const std::string format = "invalid diagnostic report format";
  const std::string fields = "invalid diagnostic report fields";
  const std::string capability = "invalid diagnostic report capability entry";
  const std::string fault = "invalid diagnostic report fault entry";
  // Each case breaks one rule of a good report. Wrong keys or types give the format error, wrong
  // values or too many entries the fields error, and a bad list entry the error for its kind. A
  // count of -1 is therefore a format error, since it does not fit the type, while 0 has the right
  // type and fails as a fault entry.
  std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& r) { r["extra"] = 1; }, format},
      {[](json& r) { r.erase("recent_errors"); }, format},
      {[](json& r) { r["capabilities"][0]["extra"] = 1; }, format},
      {[](json& r) { r["recent_errors"][0]["count"] = -1; }, format},
      {[](json& r) { r["schema_version"] = "1"; }, format},
      {[](json& r) { r["component_versions"]["service"] = 2; }, format},
      {[](json& r) { r["schema_version"] = 2; }, fields},
      {[](json& r) { r["arch"] = "x86_64"; }, fields},
      {[](json& r) { r["component_versions"]["other"] = "1.0"; }, fields},
      {[](json& r) { r["component_versions"].erase("service"); }, fields},
      {[](json& r) { r["component_versions"]["agent"] = "latest"; }, fields},
      {[](json& r) {
         // With the entry already there this makes 33 capabilities, a number the validator refuses
         // although each entry is valid.
         for (int i = 0; i < 32; ++i) r["capabilities"].push_back(r["capabilities"][0]);
       }, fields},
      {[](json& r) {
         // Makes 17 faults, again all valid by themselves.
         for (int i = 0; i < 16; ++i) r["recent_errors"].push_back(r["recent_errors"][0]);
       }, fields},
      {[](json& r) { r["capabilities"][0]["capability"] = "codex_cli"; }, capability},
      {[](json& r) { r["capabilities"][0]["version"] = "1"; }, capability},
      {[](json& r) { r["capabilities"][0]["state"] = "broken"; }, capability},
      {[](json& r) { r["recent_errors"][0]["error_code"] = "promote_failed: timed out"; }, fault},
      {[](json& r) {
         // The code is a known one, but it belongs with the reason "promote". Code and reason are
         // checked as a pair, so "verify" beside it is refused.
         r["recent_errors"][0]["error_code"] = "promote_failed";
         r["recent_errors"][0]["reason"] = "verify";
       }, fault},
      {[](json& r) { r["recent_errors"][0]["count"] = 0; }, fault},
      {[](json& r) { r["recent_errors"][0]["error_code"] = "macos_gui_domain_probe_failed"; }, fault},
      {[](json& r) { r["recent_errors"][0]["event"] = "other"; }, fault},
  };
  // The lambdas have no names, so a failure prints the index and the spoiled report.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json report = good();
    cases[i].first(report);
    EXPECT_EQ(check(report), cases[i].second) << "case " << i << ": " << report.dump();
  }
  // Written as raw text because a json object holds one value per key and could not carry the
  // repeated one.
  EXPECT_EQ(diagnostics::validate_report(R"({"schema_version":1,"schema_version":1})").error(), format);
  EXPECT_EQ(diagnostics::validate_report("not json").error(), format);
}

}  // namespace
