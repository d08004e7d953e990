// The real daemon's Service update requests and its deferred-backup
// clean-up, at start and on request.
#include <csignal>

#include <nlohmann/json.hpp>

#include "foundation/layout.hpp"
#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fake_app.hpp"
#include "update/pending_backups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_identity::ProcessIdentity;

// The identity of a process that has exited.
ProcessIdentity gone_process() {
  // The identity can be read only while the process lives, so it is observed first. Kill and wait
  // then remove the process fully; without the wait it would remain a zombie under the same pid.
  testsupport::Child sleeper({"/bin/sleep", "30"});
  auto identity = ProcessIdentity::observe(static_cast<std::uint32_t>(sleeper.pid()));
  EXPECT_TRUE(identity.has_value()) << identity.error();
  sleeper.kill(SIGKILL);
  (void)sleeper.wait();
  return *identity;
}

// The test writes to the same queue the daemon works from, so backups can be added before it
// starts, for the clean-up at start, or while it runs, for the one on request.
class UpdateRequests : public testsupport::DaemonFixture {
 protected:
  void launch_with_bundle() { launch_daemon({"KESTRUNE_DESKTOP_APP_BUNDLE=" + bundle_.string()}); }

  // A deferred backup beside the bundle, held by `holder`; a directory
  // unless `as_file`.
  fs::path queue_backup(const std::string& name, const std::optional<ProcessIdentity>& holder, bool as_file = false) {
    const fs::path backup = apps_ / (".Kestrune.update-" + name + ".backup");
    if (as_file)
      testsupport::write_file(backup, "not a bundle");
    else
      fs::create_directories(backup / "Contents");
    // An entry without a holder has no process whose exit the clean-up must wait for.
    EXPECT_TRUE(pending_backups::record(root_.path(), backup, bundle_, holder).has_value());
    return backup;
  }

  std::vector<fs::path> queued() {
    std::vector<fs::path> paths;
    const auto entries = pending_backups::load_entries(root_ / "updates/pending-backups.json");
    EXPECT_TRUE(entries.has_value()) << entries.error();
    for (const auto& entry : entries.value_or(std::vector<pending_backups::PendingBackup>{}))
      paths.push_back(entry.backup_path);
    return paths;
  }

  // The status document's Service update record.
  nlohmann::json service_update() {
    const auto reply = nlohmann::json::parse(ask(R"({"id":1,"method":"status","params":{"include_activity":false}})"));
    return reply["result"]["service_update"];
  }

  const fs::path bundle_ = testsupport::make_fake_app(root_ / "apps", "Kestrune");
  // Must stay below bundle_: members are initialized in order of declaration, and canonical()
  // throws unless make_fake_app has already created the directory.
  const fs::path apps_ = fs::canonical(root_ / "apps");
};

TEST_F(UpdateRequests, backups_nothing_holds_are_swept_at_start_and_on_request) {
  // The three backups cover the outcomes: a holder that is gone, an entry that is no directory,
  // and a holder, this test process, that lives throughout.
  const fs::path released = queue_backup("released", gone_process());
  const fs::path not_a_directory = queue_backup("file", std::nullopt, true);
  const auto self = ProcessIdentity::observe(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value()) << self.error();
  const fs::path held = queue_backup("held", *self);

  launch_with_bundle();
  const std::string file_warning = "refusing to delete non-directory or symlink backup: " + not_a_directory.string();
  // The logged warning is the sign that the clean-up at start has run; the file checks below rely
  // on it.
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return !testsupport::service_log_line(root_.path(), file_warning).empty(); }, 10s));
  const std::string line = testsupport::service_log_line(root_.path(), file_warning);
  EXPECT_NE(line.find(R"("message":"deferred backup cleanup warning: )" + file_warning + "\""), std::string::npos)
      << line;
  EXPECT_NE(line.find(R"("source":"backup_cleanup")"), std::string::npos) << line;
  EXPECT_FALSE(fs::exists(released));
  EXPECT_TRUE(fs::exists(not_a_directory));  // never deleted, only dropped from the queue
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(queued(), std::vector<fs::path>{held});

  // The same clean-up on request reports instead of logging.
  const fs::path released_later = queue_backup("later", gone_process());
  const fs::path second_file = queue_backup("file2", std::nullopt, true);
  // "later" is removed and "held" is kept. The plain file counts in neither number and shows up
  // only as a warning.
  EXPECT_EQ(ask(R"({"id":2,"method":"update.cleanup_backups"})"),
            R"({"id":2,"result":{"removed":1,"retained":1,"warnings":["refusing to delete non-directory or symlink )"
            R"(backup: )" + second_file.string() + R"("]}})");
  EXPECT_FALSE(fs::exists(released_later));
  EXPECT_EQ(queued(), std::vector<fs::path>{held});
  EXPECT_TRUE(testsupport::service_log_line(root_.path(), second_file.string()).empty());
  // Asking again finds only "held": the file's entry was dropped the first time, so it is not
  // warned about twice. Null params are accepted.
  EXPECT_EQ(ask(R"({"id":3,"method":"update.cleanup_backups","params":null})"),
            R"({"id":3,"result":{"removed":0,"retained":1,"warnings":[]}})");
}

TEST_F(UpdateRequests, update_failed_after_a_restart_restores_the_callers_snapshot) {
  launch_daemon();
  EXPECT_EQ(ask(R"({"id":1,"method":"update","params":{}})"),
            R"({"error":"not running from an app bundle; self-update is unavailable","id":1})");
  EXPECT_EQ(service_update()["phase"], "idle");
  // Without "previous" the request is refused, and the refusal must leave the phase as it was.
  EXPECT_EQ(ask(R"({"id":2,"method":"update.failed","params":{"error":"disk full"}})"),
            R"({"error":"invalid type: expected an object or an array","id":2})");
  EXPECT_EQ(service_update()["phase"], "idle");

  nlohmann::json previous = {{"phase", "applying"}, {"available", true}, {"can_self_update", true},
                             {"version", "2.4.0"}, {"commit", "b1c2d3e4f"}};
  // The phase becomes "failed" whatever the snapshot says, and the error is the one sent here. The
  // version comes from the snapshot, since the idle daemon had none of its own. The trailing "}}"
  // closes params and request.
  EXPECT_EQ(ask(R"({"id":3,"method":"update.failed","params":{"error":"disk full","previous":)" + previous.dump() +
                "}}"),
            R"({"id":3,"result":{}})");
  const nlohmann::json after = service_update();
  EXPECT_EQ(after["phase"], "failed");
  EXPECT_EQ(after["error"], "disk full");
  EXPECT_EQ(after["version"], "2.4.0");
  // Only an idle daemon takes the caller's snapshot.
  previous["phase"] = "available";
  // Answered as a success but without effect: the phase is "failed" by now, so neither "other" nor
  // the new snapshot is taken over.
  EXPECT_EQ(ask(R"({"id":4,"method":"update.failed","params":{"error":"other","previous":)" + previous.dump() + "}}"),
            R"({"id":4,"result":{}})");
  EXPECT_EQ(service_update(), after);
}

TEST_F(UpdateRequests, settings_reload_answers_for_the_file_as_it_now_stands) {
  launch_daemon();
  EXPECT_EQ(ask(R"({"id":1,"method":"settings.reload"})"), R"({"id":1,"result":{"reloaded":true}})");
  testsupport::write_file(root_ / "service.toml", "update_base = 5\n");
  // The column is that of the value: "update_base = " is 14 characters long, so the 5 stands at
  // 15.
  EXPECT_EQ(ask(R"({"id":2,"method":"settings.reload","params":null})"),
            R"({"error":"corrupt settings file: invalid type for `update_base`: expected a string at line 1, column )"
            R"(15","id":2})");
  // A failed reload must not stick: with the file corrected the next one succeeds.
  testsupport::write_file(root_ / "service.toml", "update_base = \"https://u.example\"\n");
  EXPECT_EQ(ask(R"({"id":3,"method":"settings.reload"})"), R"({"id":3,"result":{"reloaded":true}})");
}

// A settings file whose keys nest tens of thousands deep is refused as corrupt
// and the daemon keeps serving.
TEST_F(UpdateRequests, settings_reload_of_a_file_nested_past_the_bound_fails_and_the_daemon_serves_on) {
  launch_daemon();
  std::string deep = "a";
  // Starts at 1 because the first key is already there, which gives 60,000 keys in one path.
  for (int i = 1; i < 60'000; ++i) deep += ".a";
  // The same path as a table header, as a dotted key and as an array of tables. Each form has to
  // hit the 128-level bound with the same message.
  const std::string shapes[] = {"[" + deep + "]\n", deep + " = 1\n", "[[" + deep + "]]\n"};
  for (const std::string& text : shapes) {
    testsupport::write_file(root_ / "service.toml", text);
    EXPECT_EQ(ask(R"({"id":1,"method":"settings.reload"})"),
              R"({"error":"corrupt settings file: keys, tables or arrays nested deeper than 128 levels at line 1",)"
              R"("id":1})");
    // Asked after every shape, so a crash is pinned to the text that caused it.
    EXPECT_TRUE(ask(R"({"id":2,"method":"ping"})").starts_with(R"({"id":2,"result":{"commit":")"));
  }
}

// A staging run the daemon was killed in leaves its directory; the next
// start-up removes it.
TEST_F(UpdateRequests, start_up_removes_abandoned_staging_directories) {
  const auto agent = layout::agent_dir(root_.path());
  std::filesystem::create_directories(agent / ".b-stage-1765000000000000000" / "lib");
  launch_daemon();
  EXPECT_TRUE(ask(R"({"id":1,"method":"ping"})").starts_with(R"({"id":1,"result":)"));
  // Checked once, without polling, so the removal must be finished by the time the daemon answers.
  // The directory holds "lib", so it has to go with its contents.
  EXPECT_FALSE(std::filesystem::exists(agent / ".b-stage-1765000000000000000"));
}

}  // namespace
