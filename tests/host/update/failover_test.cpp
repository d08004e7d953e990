// Failover between the two built-in download origins, for real: this test
// program runs itself again in a private network and mount namespace where
// the two origins' host names resolve to two loopback addresses and the
// download server owns port 443.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "foundation/rollout.hpp"
#include "platform/platform.hpp"
#include "support/download_server.hpp"
#include "support/test_support.hpp"
#include "update/download.hpp"
#include "update/update_check.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Set by the outer run for the copy it starts. It keeps that copy from starting another one and
// lets the FailoverInside tests run.
constexpr const char* inside_variable = "KESTRUNE_TEST_IN_NAMESPACE";
const std::string global_origin = rollout::official_download_base(build_settings::global_domain);
const std::string cn_origin = rollout::official_download_base(build_settings::cn_domain);
const std::string global_host = global_origin.substr(8);
const std::string cn_host = cn_origin.substr(8);

// Only the presence of the variable counts, not its value.
bool inside() { return std::getenv(inside_variable) != nullptr; }

// Hosts per request, in order.
std::vector<std::string> hosts_of(const DownloadServer& server) {
  std::vector<std::string> hosts;
  for (const auto& r : server.requests()) hosts.push_back(r["host"]);
  return hosts;
}

TEST(Failover, runs_inside_a_private_network_namespace) {
  if (inside()) GTEST_SKIP() << "already inside";
  TempDir dir;
  write_tree_file(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + global_host + "\n127.0.0.2 " + cn_host + "\n");
  const auto self = platform::self_executable();
  ASSERT_TRUE(self);
  // After `sh -c` the script's extra arguments become $0, the hosts file, and $1, this program. A
  // new network namespace starts with its loopback interface down, so it is brought up first. The
  // bind mount covers /etc/hosts only within the new mount namespace. Because of `exec`, the exit
  // code is that of the inner test run.
  const auto ran = run_program(
      {"unshare", "--net", "--mount", "--", "sh", "-c",
       "ip link set lo up && mount --bind \"$0\" /etc/hosts && exec \"$1\" --gtest_filter='FailoverInside.*'",
       (dir / "hosts").string(), self->string()},
      {std::string(inside_variable) + "=1"});
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  // An exit code of zero would also come from a run that skipped everything. The count proves that
  // the tests really ran, and it has to change whenever a FailoverInside test is added or removed.
  EXPECT_NE(ran.out.find("[  PASSED  ] 3 tests"), std::string::npos) << ran.out;
}

class FailoverInside : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the null pointers below are not
    // used outside the namespace.
    if (!inside()) GTEST_SKIP() << "runs inside the namespace only";
    server_ = std::make_unique<DownloadServer>(std::vector<std::string>{"DNS:" + global_host, "DNS:" + cn_host},
                                               std::vector<std::string>{"0.0.0.0", "443"}, std::vector<std::string>{});
    ca_ = std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", server_->ca_bundle().string());
    // The order of the origins depends on the locale, so the machine's own setting is kept out.
    locale_ = std::make_unique<ScopedEnv>("LC_ALL", "C");
  }
  const std::string path = "/service/" + std::string(build_settings::architecture);
  std::unique_ptr<DownloadServer> server_;
  std::unique_ptr<ScopedEnv> ca_, locale_;
};

TEST_F(FailoverInside, manifest_comes_from_the_other_origin_and_names_it) {
  // The preferred (default) origin fails.
  server_->fault_on(global_host, path.substr(1) + "/latest.json", {{"status", 503}});
  // Published for both hosts, while the fault above hits only the first. The manifest's URL names
  // the failing origin, so that the rewriting can be seen.
  server_->publish(path.substr(1) + "/latest.json",
                   json{{"version", "2.0.0"}, {"arch", "arm64"}, {"commit", "c"},
                        {"url", global_origin + "/files/a.zip"}, {"sha256", std::string(64, 'a')}}
                       .dump());
  auto fetched = update::fetch_manifest_failover(global_origin + path, "", "", {}, 0, false, nullptr);
  ASSERT_TRUE(fetched) << fetched.error();
  // The archive URL now points to the origin that delivered the manifest, not to the one written
  // in it.
  EXPECT_EQ(fetched->url, cn_origin + "/files/a.zip");
  EXPECT_EQ(hosts_of(*server_), (std::vector<std::string>{global_host, cn_host}));
  // A Simplified-Chinese locale prefers the other origin first.
  auto preferred = update::fetch_manifest_failover(global_origin + path, "", "zh_CN.UTF-8", {}, 0, false, nullptr);
  ASSERT_TRUE(preferred) << preferred.error();
  // The list still holds the first fetch's two requests. The third entry is the whole second
  // fetch: the preferred origin answered at once.
  EXPECT_EQ(hosts_of(*server_), (std::vector<std::string>{global_host, cn_host, cn_host}));
}

TEST_F(FailoverInside, only_the_last_origin_is_retried_by_curl) {
  server_->fault_on(cn_host, path.substr(1) + "/latest.json", {{"status", 503}});
  server_->fault_on(global_host, path.substr(1) + "/latest.json", {{"status", 503}});
  auto fetched = update::fetch_manifest_failover(global_origin + path, "", "", {}, 0, false, nullptr);
  EXPECT_EQ(error_of(fetched), "failed to fetch update metadata");
  // The first origin gets one request and the last one three, so a dead first origin costs little
  // time before the switch.
  EXPECT_EQ(hosts_of(*server_), (std::vector<std::string>{global_host, cn_host, cn_host, cn_host}));
}

TEST_F(FailoverInside, archive_download_falls_back_to_the_other_origin_after_three_tries) {
  server_->publish("files/a.zip", "archive bytes");
  server_->fault_on(global_host, "files/a.zip", {{"status", 404}});
  const fs::path dest = server_->www() / ".." / "out.zip";
  update::UpdateManifest manifest;
  manifest.url = global_origin + "/files/a.zip";
  auto got = update::download_archive_cancellable(manifest, dest, nullptr, {.try_deadline = 10s, .first_backoff = 10ms});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(dest), "archive bytes");
  // Unlike the manifest, the archive is tried three times on the first origin before the other one
  // is asked. The content check above shows that those failed tries did not get in the way of the
  // final file.
  EXPECT_EQ(hosts_of(*server_), (std::vector<std::string>{global_host, global_host, global_host, cn_host}));
}

}  // namespace
