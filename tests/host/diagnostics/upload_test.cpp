// Signed uploads through the system's curl to a loopback HTTPS service.
#include "diagnostics/upload.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/private_file.hpp"
#include "base/unique_fd.hpp"
#include "diagnostics/report.hpp"
#include "foundation/build_settings.hpp"
#include "host/diagnostics/signed_request.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::header_of;

// Gives each test its own data root, HTTPS service and bound device. Members are built in the
// order they are declared, so the service must stay above the environment settings that ask it for
// its certificate and origin.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override { signed_request::bind(root_.path(), signed_request::device_json(service_.origin(), keys_)); }
  std::string report() const {
    return diagnostics::preview_report(root_.path(), "2.3.4", std::nullopt, {}, {})->at("body").get<std::string>();
  }
  // Folds both outcomes into one string, the compact receipt or the error text, so that a test
  // needs a single comparison.
  std::string submit(const std::string& body) const {
    auto reply = diagnostics::submit(root_.path(), body);
    return reply ? reply->dump() : reply.error();
  }

  testsupport::TempDir root_;
  testsupport::DiagnosticService service_;
  // curl takes its trusted certificates from this variable; without it the handshake with the test
  // service would fail.
  testsupport::ScopedEnv trust_{"CURL_CA_BUNDLE", service_.ca_bundle().string()};
  testsupport::ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", service_.origin()};
  signed_request::Keys keys_ = signed_request::keys(3);
};

TEST_F(Upload, submits_a_report_signed_with_the_device_key) {
  // Kept in a variable so that the recorded body can be compared with exactly the text that was
  // submitted.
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
  // 64 signature bytes make 88 base64 characters, and dropping the two padding characters leaves
  // 86.
  EXPECT_EQ(header_of(r, "X-Kestrune-Signature").size(), 86U);
  const long long stamp = std::stoll(header_of(r, "X-Kestrune-Timestamp"));
  // Timestamps are whole seconds. The margin of 5 covers the time between taking the clock and
  // signing.
  EXPECT_NEAR(static_cast<double>(stamp),
              static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()), 5);
  std::vector<std::string> names;
  for (const auto& pair : r["headers"]) names.push_back(pair[0]);
  // Skips whatever headers precede Content-Type and compares the rest in the order they arrived.
  // If Content-Type were missing the list would be empty and the comparison would fail.
  const std::vector<std::string> own(std::find(names.begin(), names.end(), "Content-Type"), names.end());
  EXPECT_EQ(own, (std::vector<std::string>{"Content-Type", "X-Kestrune-Device-ID", "X-Kestrune-Credential-ID",
                                           "X-Kestrune-Timestamp", "X-Kestrune-Nonce", "X-Kestrune-Signature",
                                           "Content-Length"}));
  EXPECT_TRUE(signed_request::signature_ok(r, keys_.public_key));
}

// An HTTP proxy on loopback that notes the first request line of one
// connection (curl's CONNECT names the host it means to reach) and refuses.
class RecordingProxy {
 public:
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow.
  RecordingProxy() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    // The socket was bound to port 0, so the system picked a free port; this reads back which one,
    // for url().
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    // Started last, when the socket is already listening. A client that connects before the thread
    // runs waits in the backlog.
    serving_ = std::thread([this] { serve_one(); });
  }
  // The shutdown wakes a thread still waiting for a client, and its accept then fails, so the join
  // need not sit out the ten seconds. The join must come before the members go, since the thread
  // uses them.
  ~RecordingProxy() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    serving_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The first request line received; read once the client has finished.
  [[nodiscard]] const std::string& request_line() const { return request_line_; }

 private:
  void serve_one() {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    const kestrune::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) return;
    std::string head;
    char buf[1024];
    pollfd c{conn.get(), POLLIN, 0};
    // The head may arrive in pieces, so it reads on to the blank line that ends it. Each wait is
    // limited to ten seconds, and a client that closes or stays silent ends the loop with what has
    // come so far.
    while (head.find("\r\n\r\n") == std::string::npos && ::poll(&c, 1, 10'000) > 0) {
      const ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Stored before the answer goes out. curl waits for that answer, so once curl has finished the
    // line is there to read. Without any line end the whole head is kept.
    request_line_ = head.substr(0, head.find("\r\n"));
    (void)kestrune::write_all(conn.get(), "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  }

  kestrune::UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::string request_line_;
  std::thread serving_;
};

TEST_F(Upload, a_production_device_follows_the_production_origin_in_force) {
  // Bound when the production cloud answered at another address; the origin
  // in force now is another production host.
  const std::string old_host = "app-old." + std::string(build_settings::global_domain);
  // Neither host has to exist: curl leaves the connection to the proxy, which refuses it, so the
  // request never gets past loopback.
  const std::string in_force = "app-new." + std::string(build_settings::global_domain);
  RecordingProxy proxy;
  testsupport::ScopedEnv via{"https_proxy", proxy.url()};
  // The other proxy variables are cleared too, as a value from the outer environment could send
  // curl to another proxy or past this one.
  testsupport::ScopedEnv via_upper{"HTTPS_PROXY", std::nullopt};
  testsupport::ScopedEnv all{"ALL_PROXY", std::nullopt};
  testsupport::ScopedEnv all_lower{"all_proxy", std::nullopt};
  testsupport::ScopedEnv none{"no_proxy", std::nullopt};
  testsupport::ScopedEnv none_upper{"NO_PROXY", std::nullopt};
  testsupport::ScopedEnv cloud{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://" + in_force};
  auto device = diagnostics::load_device_from_dir(root_ / "identity");
  ASSERT_TRUE(device.has_value());
  // Changes only the copy in memory, so the device names the old host while the environment names
  // the new one.
  device->cloud_origin = "https://" + old_host;
  EXPECT_FALSE(diagnostics::send(root_.path(), *device, diagnostics::snapshot_path, "{}").has_value());
  // The port and the space after it are part of the match, so a longer host name that merely
  // starts the same way would not pass.
  EXPECT_TRUE(proxy.request_line().starts_with("CONNECT " + in_force + ":443 ")) << proxy.request_line();
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, two_requests_in_one_second_differ_in_nonce_and_signature) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  // Path, body and device are the same in both calls, so only the timestamp and the nonce can make
  // the signed texts differ.
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::beacon_path, "{}").value_or("failed"), "accepted");
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::beacon_path, "{}").value_or("failed"), "accepted");
  const auto requests = service_.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_NE(header_of(requests[0], "X-Kestrune-Nonce"), header_of(requests[1], "X-Kestrune-Nonce"));
  // Ed25519 gives equal signatures for equal texts. When both requests fall in the same second,
  // the nonce alone keeps them apart.
  EXPECT_NE(header_of(requests[0], "X-Kestrune-Signature"), header_of(requests[1], "X-Kestrune-Signature"));
  for (const auto& r : requests) EXPECT_TRUE(signed_request::signature_ok(r, keys_.public_key));
}

TEST_F(Upload, refuses_before_sending_anything) {
  json too_many = json::parse(report());
  too_many["capabilities"] = json::array();
  // Every entry is valid, so the refusal can only come from their number, 33.
  for (int i = 0; i < 33; ++i)
    too_many["capabilities"].push_back({{"capability", "codex"}, {"enabled", true}, {"version", "unknown"}, {"state", "ready"}});
  EXPECT_EQ(submit(too_many.dump()), "invalid diagnostic report fields");
  // Trailing spaces are allowed in JSON, so the text would still parse and only its length is
  // wrong.
  EXPECT_EQ(submit(report() + std::string(diagnostics::max_report_bytes, ' ')), "diagnostic report exceeds size limit");
  // curl's data options read a file when their value starts with @. As a report this text is not
  // JSON and is refused before a request is made.
  EXPECT_EQ(submit("@/etc/passwd"), "invalid diagnostic report format");

  // A public key that does not belong to the private key.
  json mismatched = signed_request::device_json(service_.origin(), keys_);
  mismatched["public_key"] = oracle::base64url(signed_request::keys(4).public_key);
  signed_request::bind(root_.path(), mismatched);
  // The report itself is valid here, so the error can only come from the keys.
  EXPECT_EQ(submit(report()), "device signing key mismatch");

  fs::remove_all(root_ / "identity");
  // The body is invalid as well, yet the missing device is what gets reported: the device is
  // looked up before the body is checked.
  EXPECT_EQ(submit("not even a report"), "bind this device first");
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(Upload, reads_receipts_and_http_failures) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  // Gives the receipt's status or the error text as one string. An answer set with respond stays
  // in force for later sends until it is replaced.
  const auto send = [&](std::string_view path) {
    auto status = diagnostics::send(root_.path(), *device, path, "{}");
    return status ? *status : status.error();
  };
  // The body alone would be a good receipt; the HTTP status has to decide first.
  service_.respond(401, R"({"status":"accepted"})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "diagnostic service rejected request");
  service_.respond(200, "");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  service_.respond(200, R"({"status":"discarded"})");
  // Which statuses are valid depends on the path: "discarded" is an answer to a beacon, but the
  // same receipt for a snapshot is refused.
  EXPECT_EQ(send(diagnostics::beacon_path), "discarded");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  service_.respond(200, R"({"status":"retry_later"})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "retry_later");
  // The status must be a string; a number is an invalid receipt.
  service_.respond(200, R"({"status":1})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "invalid diagnostic receipt");
  // The whole answer is 1113 bytes. One this long is reported as a failed connection and not as an
  // invalid receipt.
  service_.respond(200, R"({"status":")" + std::string(1100, 'x') + R"("})");
  EXPECT_EQ(send(diagnostics::snapshot_path), "failed to connect to diagnostic service");
}

TEST_F(Upload, a_custom_device_keeps_its_origin_and_plain_http_is_refused) {
  // The production cloud in force does not redirect a custom device.
  testsupport::ScopedEnv prod{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  const auto device = diagnostics::load_device_from_dir(root_ / "identity");
  ASSERT_TRUE(device.has_value());
  // The variable is cleared, so the request can reach the test service only through the origin
  // stored with the device.
  EXPECT_EQ(diagnostics::send(root_.path(), *device, diagnostics::snapshot_path, "{}").value_or("failed"), "accepted");
  EXPECT_EQ(service_.requests().size(), 1U);

  // curl is held to https: an http origin is never contacted.
  diagnostics::Device plain = *device;
  // Dropping the first five characters removes "https", so the host and port stay the same and
  // only the scheme changes.
  plain.cloud_origin = "http" + service_.origin().substr(5);
  EXPECT_EQ(diagnostics::send(root_.path(), plain, diagnostics::snapshot_path, "{}").error(),
            "diagnostic service rejected request");
  // Still the one request from before, so the plain origin was not reached at all.
  EXPECT_EQ(service_.requests().size(), 1U);
}

TEST_F(Upload, an_unreachable_service_fails_with_a_fixed_text) {
  const auto device = diagnostics::device(root_.path());
  ASSERT_TRUE(device.has_value());
  diagnostics::Device gone = *device;
  // Port 1 on loopback is expected to have no listener, so the connection is refused at once
  // without a wait. The error is the same text as for an HTTP refusal and names neither the
  // address nor curl's own message.
  gone.cloud_origin = "https://127.0.0.1:1";
  EXPECT_EQ(diagnostics::send(root_.path(), gone, diagnostics::snapshot_path, "{}").error(),
            "diagnostic service rejected request");
}

}  // namespace
