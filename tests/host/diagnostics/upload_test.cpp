// Signed uploads through the system's curl to a loopback HTTPS service.
#include "diagnostics/upload.hpp"

#include <thread>

#include "diagnostics/report.hpp"
#include "foundation/build_settings.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::header_of;

class Upload : public ::testing::Test {
 protected:
  void SetUp() override { signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_)); }
  std::string report() const {
    return diagnostics::preview_report(root_.path(), "2.3.4", std::nullopt, {}, {})->at("body").get<std::string>();
  }
  std::string submit(const std::string& body) const {
    auto reply = diagnostics::submit(root_.path(), body);
    return reply ? reply->dump() : reply.error();
  }

  testsupport::TempDir root_;
  testsupport::DiagnosticService service_;
  testsupport::ScopedEnv trust_{"CURL_CA_BUNDLE", service_.ca_bundle().string()};
  testsupport::ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", service_.origin()};
  signed_request::Keys keys_ = signed_request::keys(3);
};

TEST_F(Upload, submits_a_report_signed_with_the_device_key) {
  const std::string body = report();
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(submit(body), R"({"status":"accepted"})");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 1U);
  const json& r = requests[0];
  EXPECT_EQ(r["path"], "/api/v1/diagnostics/snapshot");
  EXPECT_EQ(r["body"], body);
  EXPECT_EQ(header_of(r, "Content-Type"), "application/json");
  EXPECT_EQ(header_of(r, "X-Kestrune-Device-ID"), "dev-1");
  EXPECT_EQ(header_of(r, "X-Kestrune-Credential-ID"), "cred-1");
  EXPECT_EQ(header_of(r, "X-Kestrune-Nonce").size(), 32U);
  EXPECT_EQ(header_of(r, "X-Kestrune-Signature").size(), 86U);
  const long long stamp = std::stoll(header_of(r, "X-Kestrune-Timestamp"));
  EXPECT_NEAR(static_cast<double>(stamp),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()), 5);
  std::vector<std::string> names;
  for (const auto& pair : r["headers"]) names.push_back(pair[0]);
  const std::vector<std::string> own(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_EQ(own, (std::vector<std::string>{"Content-Type", "X-Kestrune-Device-ID", "X-Kestrune-Credential-ID",
                                           "X-Kestrune-Timestamp", "X-Kestrune-Nonce", "X-Kestrune-Signature",
                                           "Content-Length"}));
  EXPECT_TRUE(signed_request::signature_ok(r, keys_.public_key));
}

TEST_F(Upload, two_requests_in_one_second_differ_in_nonce_and_signature) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::beacon_path, "{}").value_or("failed"), "accepted");
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::beacon_path, "{}").value_or("failed"), "accepted");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(header_of(requests[0], "X-Kestrune-Nonce"), header_of(requests[1], "X-Kestrune-Nonce"));
  EXPECT_NE(header_of(requests[0], "X-Kestrune-Signature"), header_of(requests[1], "X-Kestrune-Signature"));
  for (const auto& r : requests) EXPECT_TRUE(signed_request::signature_ok(r, keys_.public_key));
}

TEST_F(Upload, refuses_before_sending_anything) {
  json too_many = json::parse(report());
  too_many["capabilities"] = json::array();
  for (int i = 0; i < 33; ++i)
    too_many["capabilities"].push_back({{"capability", "codex"}, {"enabled", true}, {"version", "unknown"}, {"state", "ready"}});
  EXPECT_EQ(submit(too_many.dump()), "invalid diagnostic report fields");
  EXPECT_EQ(submit(report() + std::string(diagnostics::max_report_bytes, ' ')), "diagnostic report exceeds size limit");
  EXPECT_EQ(submit("@/etc/passwd"), "invalid diagnostic report format");

  // A public key that does not belong to the private key.
  json mismatched = signed_request::device_json(service_.origin(), keys_);
  mismatched["public_key"] = oracle::base64url(signed_request::keys(4).public_key);
  signed_request::bind(root_.path(), mismatched);
  EXPECT_EQ(submit(report()), "device signing key mismatch");

  fs::remove_all(root_ / "identity");
  EXPECT_EQ(submit("not even a report"), "bind this device first");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, reads_receipts_and_http_failures) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  const auto send = [&](std::string_view path) {
    auto status = diagnostics::send(root_.path(), *device, path, "{}");
    return status ? *status : status.error();
  };
  service_.respond(401, R"({"status":"accepted"})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "diagnostic service rejected request");
  service_.respond(200, "");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  service_.respond(200, R"({"status":"discarded"})");
  EXPECT_EQ(send(diagnostics::beacon_path), "discarded");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  service_.respond(200, R"({"status":"retry_later"})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "retry_later");
  service_.respond(200, R"({"status":1})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  service_.respond(200, R"({"status":")" + std::string(1100, 'x') + R"("})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "failed to connect to diagnostic service");
}

TEST_F(Upload, a_custom_device_keeps_its_origin_and_plain_http_is_refused) {
  // The production cloud in force does not redirect a custom device.
  testsupport::ScopedEnv prod{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  const auto device = diagnostics::load_device_from_dir(root_ / "identity");
  ASSERT_TRUE(device.has_value());
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::snapshot_path, "{}").value_or("failed"), "accepted");
  EXPECT_EQ(service_.requests().size(), 1U);

  // curl is held to https: an http origin is never contacted.
  diagnostics::Device plain = *device;
  plain.cloud_origin = "http" + service_.origin().substr(5);
  EXPECT_EQ(diagnostics::send(root_.path(), plain, diagnostics::snapshot_path, "{}").error(),
            "diagnostic service rejected request");
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(Upload, an_unreachable_service_fails_with_a_fixed_text) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  diagnostics::Device gone = *device;
  gone.cloud_origin = "https://127.0.0.1:1";
  EXPECT_EQ(diagnostics::send(root_.path(), gone, diagnostics::snapshot_path, "{}").error(),
            "diagnostic service rejected request");
}

}  // namespace
