// "update.check" on the real daemon, started from inside an application
// bundle, against the loopback download server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "support/daemon_fixture.hpp"
#include "support/download_server.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;
namespace fs = std::filesystem;

// Drives a real daemon through update.check, update.begin, update.failed and status, with release
// manifests coming from a loopback server or a local directory. A typical test publishes a
// manifest, calls start() to lay out a bundle and launch the daemon inside it, then compares what
// check() returns. Settings and the rollout bucket are files under the shared root_, so a test
// steers the running daemon by rewriting them between checks. The last test turns to the daemon's
// download cache and needs no bundle.
const std::string arch(build_settings::architecture);

// The arguments go into the XML unescaped, so they must not contain characters such as & or <.
std::string bundle_plist(const std::string& version, const std::string& commit, const std::string& built_at) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>com.kestrune.example.desktop</string>\n"
         "<key>CFBundleExecutable</key><string>Kestrune</string>\n"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "<key>KestruneCommit</key><string>" + commit + "</string>\n"
         "<key>KestruneBuiltAt</key><string>" + built_at + "</string>\n"
         "</dict>\n</plist>\n";
}

// The build time is fixed at 2030, later than the 2024 of the installed bundle, so a test can tell
// which of the two a reply carries.
json release(const std::string& version, const std::string& commit, const std::string& url) {
  return json{{"version", version}, {"arch", arch},          {"commit", commit},
              {"built_at", "2030-01-01T00:00:00Z"},          {"url", url},
              {"sha256", std::string(64, 'a')},              {"size", 1234}};
}

// Each rewrite of service.toml begins with this line again, since a file without it would no
// longer switch automatic applying off. The closing newline lets further keys be appended.
const std::string no_auto_apply = "auto_update_service = false\n";

class ServiceUpdateCheck : public DaemonFixture {
 protected:
  // The daemon runs from <root>/apps/Kestrune Service.app, so it finds its
  // bundle by walking up from its own executable.
  void start(const std::vector<std::string>& env = {}) {
    const fs::path macos = bundle() / "Contents" / "MacOS";
    fs::create_directories(macos);
    // These tests look at the check alone: the upgrade coordinator would
    // start applying a found release by itself.
    if (!fs::exists(root_ / "service.toml")) write_tree_file(root_ / "service.toml", no_auto_apply);
    write_tree_file(bundle() / "Contents" / "Info.plist", bundle_plist("2.3.4", "aaaaaaa", "2024-01-01T00:00:00Z"));
    // A real copy puts the executable's own path inside the bundle, which is where the walk
    // upwards has to begin.
    fs::copy_file(hostd_program(), macos / "kestrune-desktop-hostd", fs::copy_options::overwrite_existing);
    // The CA bundle lets curl accept the loopback server's certificate. The base ends in /base/,
    // so a manifest published as base/service/<arch>/latest.json is the one the daemon fetches.
    std::vector<std::string> all{"CURL_CA_BUNDLE=" + server_.ca_bundle().string(),
                                 "KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin() + "/base/"};
    all.insert(all.end(), env.begin(), env.end());
    std::vector<std::string> full = daemon_env();
    full.insert(full.end(), all.begin(), all.end());
    daemon_ = std::make_unique<Child>(std::vector<std::string>{(macos / "kestrune-desktop-hostd").string()}, full);
    // Requests can be sent only once the socket listens. ASSERT_TRUE returns from the enclosing
    // function, so start() has to stay void.
    ASSERT_TRUE(wait_until([&] { return testsupport::listening(socket()); }, std::chrono::seconds(10)));
  }
  fs::path bundle() const { return root_ / "apps" / "Kestrune Service.app"; }

  // An error reply is recorded as a test failure together with its text, and the caller then gets
  // a null value.
  json check() {
    const auto reply = json::parse(ask(R"({"id":1,"method":"update.check"})", std::chrono::seconds(60)));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply.value("result", json());
  }

  DownloadServer server_;
};

TEST_F(ServiceUpdateCheck, reports_an_available_release_with_the_manifests_fields) {
  server_.publish("base/service/" + arch + "/latest.json",
                  release("2.4.0", "bbbbbbb", "https://download.kestrune.example/a.zip").dump());
  start();
  const json result = check();
  EXPECT_EQ(result["phase"], "available");
  EXPECT_EQ(result["available"], true);
  EXPECT_EQ(result["version"], "2.4.0");
  EXPECT_EQ(result["commit"], "bbbbbbb");
  EXPECT_EQ(result["built_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(result["current_version"], "2.3.4");
  EXPECT_EQ(result["current_commit"], "aaaaaaa");
  EXPECT_EQ(result["can_self_update"], true);
  EXPECT_TRUE(result["error"].is_null());
  EXPECT_TRUE(result["checked_at"].is_string());
  // The status document carries the same record.
  const auto status = json::parse(ask(R"({"id":2,"method":"status"})"));
  // The whole record is compared, checked_at included, so status has to hand back the stored
  // outcome of the check above.
  EXPECT_EQ(status["result"]["service_update"], result) << status.dump();
}

TEST_F(ServiceUpdateCheck, same_release_is_current_and_a_dead_server_keeps_the_earlier_fields) {
  server_.publish("base/service/" + arch + "/latest.json",
                  release("2.4.0", "bbbbbbb", "https://download.kestrune.example/a.zip").dump());
  start();
  ASSERT_EQ(check()["phase"], "available");
  // The 503 replaces a manifest that was already read once. The failed check may change phase and
  // error, but the release found earlier stays on offer.
  server_.fault("base/service/" + arch + "/latest.json", {{"status", 503}});
  const json failed = check();
  EXPECT_EQ(failed["phase"], "failed");
  EXPECT_EQ(failed["error"], "failed to fetch update metadata");
  EXPECT_EQ(failed["available"], true);
  EXPECT_EQ(failed["version"], "2.4.0");
  server_.clear_faults();
  server_.publish("base/service/" + arch + "/latest.json",
                  release("2.3.4", "aaaaaaa", "https://download.kestrune.example/a.zip").dump());
  const json current = check();
  EXPECT_EQ(current["phase"], "current");
  EXPECT_EQ(current["available"], false);
  EXPECT_EQ(current["version"], "2.3.4");
  // The manifest says 2030 here, so 2024 can only come from the bundle's Info.plist: for a current
  // release the installed build is what gets reported.
  EXPECT_EQ(current["built_at"], "2024-01-01T00:00:00Z");
  EXPECT_TRUE(current["error"].is_null());
}

TEST_F(ServiceUpdateCheck, update_base_of_the_settings_takes_effect_without_a_restart) {
  server_.publish("base/service/" + arch + "/latest.json",
                  release("2.4.0", "bbbbbbb", "https://download.kestrune.example/a.zip").dump());
  TempDir local;
  write_tree_file(local / "service" / arch / "latest.json", release("3.0.0", "ccccccc", "/srv/k.zip").dump());
  start();
  EXPECT_EQ(check()["version"], "2.4.0");
  // The base may be a plain directory, and the doubled slash at its end must not keep the daemon
  // from finding service/<arch>/latest.json below it.
  write_tree_file(root_ / "service.toml", no_auto_apply + "update_base = \"" + local.path().string() + "//\"\n");
  EXPECT_EQ(check()["version"], "3.0.0");
  write_tree_file(root_ / "service.toml", no_auto_apply + "update_base = \"\"\n");
  // With the local directory gone from the settings, the base from the environment applies again.
  EXPECT_EQ(check()["version"], "2.4.0");
}

TEST_F(ServiceUpdateCheck, rollout_gate_follows_bucket_and_early_access) {
  json body = release("2.4.0", "bbbbbbb", "https://download.kestrune.example/a.zip");
  body["rollout"] = {{"percent", 40}, {"candidate", release("2.5.0", "ddddddd", "https://x.example/b.zip")}};
  server_.publish("base/service/" + arch + "/latest.json", body.dump());
  // The candidate goes to buckets below the percentage: 40 is not below 40, so this daemon is
  // offered 2.4.0.
  write_tree_file(root_ / "rollout-bucket", "40\n");
  start();
  EXPECT_EQ(check()["version"], "2.4.0");
  write_tree_file(root_ / "service.toml", no_auto_apply + "early_access = true\n");
  EXPECT_EQ(check()["version"], "2.5.0");
  // Early access is withdrawn before the check, so that bucket 39, being below 40, is the only
  // reason left for offering 2.5.0.
  write_tree_file(root_ / "service.toml", no_auto_apply + "early_access = false\n");
  write_tree_file(root_ / "rollout-bucket", "39\n");
  EXPECT_EQ(check()["version"], "2.5.0");
}

TEST_F(ServiceUpdateCheck, a_found_release_begins_once_and_a_reported_failure_allows_another_try) {
  const std::string manifest = "base/service/" + arch + "/latest.json";
  server_.publish(manifest, release("2.4.0", "bbbbbbb", "https://download.kestrune.example/a.zip").dump());
  start();
  const std::string refused = R"({"error":"no installable update available, or an update is already in progress","id":1})";
  // No check has run yet, so there is no release to begin, although the server already has one.
  EXPECT_EQ(ask(R"({"id":1,"method":"update.begin"})"), refused);
  json found = check();
  ASSERT_EQ(found["phase"], "available");

  json begun = found;
  begun["phase"] = "applying";
  // The replies are compared as text. This works because nlohmann::json keeps object keys sorted,
  // so dump() yields the same order as the daemon.
  EXPECT_EQ(ask(R"({"id":1,"method":"update.begin"})"), R"({"id":1,"result":)" + begun.dump() + "}");
  EXPECT_EQ(ask(R"({"id":1,"method":"update.begin"})"), refused);
  // While the desktop application applies it, a check reaches no server and
  // changes nothing.
  server_.fault(manifest, {{"status", 503}});
  // Equality covers checked_at and error too, so even an attempted fetch that met the 503 would
  // show.
  EXPECT_EQ(check(), begun);

  EXPECT_EQ(ask(R"({"id":2,"method":"update.failed","params":{"error":"bundle signature mismatch"}})"),
            R"({"id":2,"result":{}})");
  json failed = begun;
  failed["phase"] = "failed";
  failed["error"] = "bundle signature mismatch";
  EXPECT_EQ(json::parse(ask(R"({"id":3,"method":"status"})"))["result"]["service_update"], failed);
  // A failure leaves the release available, so it can begin again without a new check, and the
  // reply no longer carries the failure text.
  EXPECT_EQ(ask(R"({"id":1,"method":"update.begin"})"), R"({"id":1,"result":)" + begun.dump() + "}");
  // The daemon itself never applies it.
  EXPECT_EQ(ask(R"({"id":4,"method":"update"})"),
            R"({"error":"shell update must be launched by the management window via a standalone helper process","id":4})");
}

// launch_daemon is used instead of start(), so no Info.plist lies above the executable.
TEST_F(ServiceUpdateCheck, outside_a_bundle_the_check_is_refused) {
  launch_daemon({"KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin()});
  EXPECT_EQ(ask(R"({"id":1,"method":"update.check"})"),
            R"({"error":"not running from an app bundle; self-update is unavailable","id":1})");
}

// The daemon's download-cache maintenance, its 60 s interval shortened by
// the test builds' hook.
class CacheMaintenance : public DaemonFixture {
 public:
  void SetUp() override { KESTRUNE_NEEDS_TEST_HOOKS(); }
};

TEST_F(CacheMaintenance, the_daemon_evicts_stale_archives_on_every_pass) {
  launch_daemon({"KESTRUNE_TEST_CACHE_MAINTENANCE_MS=50"});
  const fs::path downloads = layout::downloads_dir(root_.path());
  // The directory is awaited, not created, so the files below are written only once the daemon's
  // side is in place.
  ASSERT_TRUE(wait_until([&] { return fs::is_directory(downloads); }, std::chrono::seconds(30)));
  write_tree_file(downloads / "notes.txt", "not an archive");
  // Each archive appears only after the one before is gone, so the second
  // is evicted by a later pass than the first.
  for (const char* name : {"Kestrune_2.0.0_arm64_1.app.zip", "kestrune-agent_darwin-arm64_abcdef0.tar.gz"}) {
    const fs::path archive = downloads / name;
    write_tree_file(archive, "stale");
    // The first entry is the access time, set to now, and the second the modification time, set to
    // 2001. Only the latter makes the archive stale, so a pass that runs between the write and
    // this call leaves the file alone.
    struct timespec times[2] = {{0, UTIME_NOW}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, archive.c_str(), times, 0), 0);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(archive); }, std::chrono::seconds(30))) << name;
  }
  // Both archives are gone by now, so at least two passes have gone over this file and spared it.
  EXPECT_TRUE(fs::exists(downloads / "notes.txt"));
}

}  // namespace
