/*
 * Checks the queue of update backups waiting for deletion: record() adds an entry to a JSON file
 * under the data root, cleanup() deletes the backups that may go and keeps the other entries, and
 * load_entries() reads the file back. BackupInstall gives every test its own temporary
 * installation, so no queue carries over from one test to another. The first four tests make their
 * calls one after another and compare the report, the queue file and the directories on disk. The
 * last two run record() against a cleanup() on a second thread and check that no entry is lost.
 */
#include "update/pending_backups.hpp"

#include <set>
#include <thread>

#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using pending_backups::CleanupReport;
using testsupport::TempDir;

namespace {

struct BackupInstall {
  TempDir root;
  fs::path data_root() const { return root / "data"; }
  // canonical() needs an existing path, so it is applied to the temporary root alone and
  // "Applications" is appended afterwards; the constructor can therefore call this before the
  // directory exists. Resolving links in the root keeps the expected strings stable where the
  // temporary directory is itself reached through a link.
  fs::path apps() const { return fs::canonical(root.path()) / "Applications"; }
  fs::path bundle() const { return apps() / "Kestrune Service.app"; }
  // Only builds the path: tag "1" gives ".Kestrune.update-1.backup" beside the bundle.
  // make_backup() is what creates the directory.
  fs::path backup(const std::string& tag) const { return apps() / (".Kestrune.update-" + tag + ".backup"); }
  fs::path queue() const { return data_root() / "updates/pending-backups.json"; }

  // Creating the bundle creates its parent too. The "updates" directory is left out on purpose:
  // record() has to cope without it, and tests that write the queue by hand create it first.
  BackupInstall() {
    fs::create_directories(bundle());
    fs::create_directories(data_root());
  }
  // The file inside makes the backup a non-empty directory, so that only a recursive deletion can
  // remove it.
  fs::path make_backup(const std::string& tag) const {
    fs::create_directories(backup(tag) / "Contents");
    testsupport::write_file(backup(tag) / "Contents/Info.plist", "x");
    return backup(tag);
  }
};

// The child must be running and not yet waited for, since its pid could otherwise belong to no
// process or to another one.
process_identity::ProcessIdentity holder_of(const testsupport::Child& child) {
  auto identity = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(child.pid()));
  EXPECT_TRUE(identity.has_value()) << identity.error();
  return *identity;
}

}  // namespace

TEST(PendingBackups, deletes_a_backup_once_its_holder_exits) {
  BackupInstall install;
  const fs::path backup = install.make_backup("1");
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), (install.root / "l").string()});
  // Blocks until the child has printed its line, so the identity recorded below is that of a
  // program that is up and running.
  ASSERT_EQ(holder.read_line(), "held");
  ASSERT_TRUE(pending_backups::record(install.data_root(), backup, install.bundle(), holder_of(holder)).has_value());
  const std::string queued = testsupport::read_file(install.queue());
  // A find() result of 0 means the file starts with this text, which pins the indentation and the
  // order of the keys as well as the path.
  EXPECT_EQ(queued.find("[\n  {\n    \"backup_path\": \"" + backup.string() + "\",\n    \"bundle_parent\": \""), 0u) << queued;
  EXPECT_NE(queued.find("\"holder\": {\n      \"pid\": "), std::string::npos) << queued;
  EXPECT_NE(queued.back(), '\n');

  // The holder still runs, so the pass must keep both the entry and the directory.
  CleanupReport held = pending_backups::cleanup(install.data_root(), install.bundle());
  EXPECT_EQ(held.retained, 1u);
  EXPECT_EQ(held.removed, 0u);
  EXPECT_TRUE(fs::exists(backup));

  // The child ends when its stdin closes. wait() then reaps it, because an unreaped child would
  // still occupy its pid.
  holder.close_stdin();
  holder.wait();
  CleanupReport gone = pending_backups::cleanup_waiting_for_exit(install.data_root(), install.bundle(), std::chrono::seconds(3));
  EXPECT_EQ(gone.removed, 1u);
  EXPECT_EQ(gone.retained, 0u);
  EXPECT_TRUE(gone.warnings.empty());
  EXPECT_FALSE(fs::exists(backup));
  // With its last entry gone the queue file is removed too, not left behind as an empty list.
  EXPECT_FALSE(fs::exists(install.queue()));
  EXPECT_TRUE(fs::exists(install.bundle()));
}

TEST(PendingBackups, record_replaces_same_backup_and_refuses_unsafe_names) {
  BackupInstall install;
  const fs::path backup = install.make_backup("2");
  ASSERT_THAT(pending_backups::record(install.data_root(), backup, install.bundle(), std::nullopt), testsupport::Succeeded());
  ASSERT_THAT(pending_backups::record(install.data_root(), backup, install.bundle(), std::nullopt), testsupport::Succeeded());
  auto entries = pending_backups::load_entries(install.queue());
  ASSERT_THAT(entries, testsupport::Succeeded());
  EXPECT_EQ(entries->size(), 1u);
  // This path lies in the right directory, next to the bundle, so it is refused for its name
  // alone.
  EXPECT_EQ(testsupport::error_of(pending_backups::record(install.data_root(), install.apps() / "Other.app",
                                                          install.bundle(), std::nullopt)),
            "refusing to record unsafe deferred backup path: " + (install.apps() / "Other.app").string());
  // The backup was accepted above, so this refusal comes from the bundle path "/" alone.
  EXPECT_EQ(testsupport::error_of(pending_backups::record(install.data_root(), backup, "/", std::nullopt)),
            "installed App bundle path has no parent directory");
}

TEST(PendingBackups, unsafe_or_foreign_entries_are_never_deleted) {
  BackupInstall install;
  const fs::path keep_me = install.make_backup("victim");
  fs::create_directories(install.root / "elsewhere/.Kestrune.update-x.backup");
  // The link has a valid backup name and sits in the right directory, but leads to a real backup
  // that is not queued. Deleting through it would destroy the file inside keep_me.
  fs::create_directory_symlink(keep_me, install.backup("link"));
  const fs::path other_parent = install.root / "OtherApps";
  fs::create_directories(other_parent / ".Kestrune.update-o.backup");
  const std::string apps = install.apps().string();
  // Five entries, in order: a wrong name, a backup outside the stated parent, a path that goes
  // through "..", the symlink, and a backup of another installation. The fourth is written as an
  // array of path, parent and holder instead of an object.
  const std::string queue = "[" + std::string(
      "{\"backup_path\":\"" + apps + "/Kestrune.app\",\"bundle_parent\":\"" + apps + "\"},"
      "{\"backup_path\":\"" + (install.root / "elsewhere/.Kestrune.update-x.backup").string() + "\",\"bundle_parent\":\"" + apps + "\"},"
      "{\"backup_path\":\"" + apps + "/../Applications/.Kestrune.update-v.backup\",\"bundle_parent\":\"" + apps + "\"},"
      "[\"" + install.backup("link").string() + "\",\"" + apps + "\",null],"
      "{\"backup_path\":\"" + (other_parent / ".Kestrune.update-o.backup").string() + "\",\"bundle_parent\":\"" + other_parent.string() + "\",\"holder\":null}") + "]";
  // The file is written directly because record() would refuse such paths.
  fs::create_directories(install.data_root() / "updates");
  testsupport::write_file(install.queue(), queue);
  CleanupReport report = pending_backups::cleanup(install.data_root(), install.bundle());
  EXPECT_EQ(report.removed, 0u);
  EXPECT_EQ(report.retained, 1u);  // the other installation's entry
  // Four warnings and one retained entry account for all five. Warnings follow the order of the
  // queue, so index 3 belongs to the symlink.
  ASSERT_EQ(report.warnings.size(), 4u);
  EXPECT_EQ(report.warnings[0], "skipped unsafe pending backup entry: " + apps + "/Kestrune.app");
  EXPECT_EQ(report.warnings[3], "refusing to delete non-directory or symlink backup: " + install.backup("link").string());
  EXPECT_TRUE(fs::exists(keep_me / "Contents/Info.plist"));
  EXPECT_TRUE(fs::exists(install.root / "elsewhere/.Kestrune.update-x.backup"));
  EXPECT_TRUE(fs::exists(other_parent / ".Kestrune.update-o.backup"));
  EXPECT_TRUE(fs::is_symlink(install.backup("link")));
}

TEST(PendingBackups, corrupt_queue_is_reported_then_replaced_by_record) {
  BackupInstall install;
  fs::create_directories(install.data_root() / "updates");
  testsupport::write_file(install.queue(), "{not json");
  CleanupReport report = pending_backups::cleanup(install.data_root(), std::nullopt);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_TRUE(report.warnings[0].starts_with("failed to parse pending backup queue: ")) << report.warnings[0];
  // The pass leaves text it cannot parse untouched; the record() below is what replaces it.
  EXPECT_EQ(testsupport::read_file(install.queue()), "{not json");
  const fs::path backup = install.make_backup("3");
  ASSERT_THAT(pending_backups::record(install.data_root(), backup, install.bundle(), std::nullopt), testsupport::Succeeded());
  EXPECT_EQ(pending_backups::load_entries(install.queue())->size(), 1u);
  // Without a bundle path the pass still deletes an entry that has no holder.
  EXPECT_EQ(pending_backups::cleanup(install.data_root(), std::nullopt).removed, 1u);
}

// The helper records its backup while the daemon or the desktop application
// runs a clean-up pass: each loads the queue, changes it and replaces it
// whole, so without a lock between them the pass writes back a queue that
// lacks the entry just recorded, and that backup is later swept while its
// application still runs from it.
TEST(PendingBackups, an_entry_recorded_during_a_clean_up_pass_is_kept) {
  BackupInstall install;
  // Recorded for another installation directory, so that every pass keeps
  // them without a look at a holder and writes the queue back.
  const fs::path other = fs::canonical(install.root.path()) / "Other";
  constexpr int recorded = 40;
  // Both threads use this flag, so it has to be atomic: a plain bool would be a data race.
  std::atomic<bool> recording{true};
  std::thread cleaner([&] {
    while (recording.load()) (void)pending_backups::cleanup(install.data_root(), install.bundle());
  });
  // Errors are collected and checked after the join, so the loop runs to its end whatever a single
  // record() returns.
  std::vector<std::string> failures;
  for (int i = 0; i < recorded; ++i) {
    const fs::path backup = other / (".Kestrune.update-" + std::to_string(i) + ".backup");
    fs::create_directories(backup);
    if (auto done = pending_backups::record(install.data_root(), backup, other / "Kestrune Service.app", std::nullopt);
        !done)
      failures.push_back(done.error());
  }
  // Must be cleared before join(), or the cleaner would loop forever and the join would never
  // return.
  recording = false;
  cleaner.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  auto entries = pending_backups::load_entries(install.queue());
  ASSERT_TRUE(entries.has_value()) << entries.error();
  // Looking up names rather than comparing counts lets a failure say which entry was lost.
  std::set<std::string> queued;
  for (const auto& entry : *entries) queued.insert(entry.backup_path.filename().string());
  for (int i = 0; i < recorded; ++i)
    EXPECT_TRUE(queued.contains(".Kestrune.update-" + std::to_string(i) + ".backup")) << "lost entry " << i;
  // The lock lies beside the queue; the queue itself is as before.
  EXPECT_TRUE(fs::exists(install.data_root() / "updates/.pending-backups.lock"));
  EXPECT_EQ(testsupport::read_file(install.queue()).front(), '[');
}

// A pass that deletes a backup (a large one takes its time) must hold the
// queue from reading it to replacing it: a pass that let go in between
// writes back its copy, which lacks whatever was recorded while it deleted.
// The test builds' gate stops the pass inside its deletion; the record then
// runs at once when the queue's lock lets it, else once the pass has let go.
TEST(PendingBackups, a_record_made_while_a_pass_deletes_a_backup_keeps_its_entry) {
  KESTRUNE_NEEDS_TEST_HOOKS();
  BackupInstall install;
  // Recorded without a holder, so the pass goes straight on to deleting it.
  const fs::path released = install.make_backup("released");
  ASSERT_THAT(pending_backups::record(install.data_root(), released, install.bundle(), std::nullopt),
              testsupport::Succeeded());
  const fs::path gate = install.root / "gate";
  // Set before the thread starts, so that the pass finds it and the environment does not change
  // while the pass may be reading it.
  testsupport::ScopedEnv gated("KESTRUNE_TEST_BACKUP_DELETE_GATE", gate.string());
  // Written by the pass thread and read only after pass.join().
  CleanupReport report;
  std::thread pass([&] { report = pending_backups::cleanup(install.data_root(), install.bundle()); });
  // The result is kept and asserted only after the joins: returning from the test with a joinable
  // std::thread would end the whole process.
  const bool deleting = testsupport::wait_until([&] { return fs::exists(gate); }, std::chrono::seconds(60));

  const fs::path fresh = install.make_backup("fresh");
  const auto record_fresh = [&] {
    return pending_backups::record(install.data_root(), fresh, install.bundle(), std::nullopt);
  };
  // Stays false unless the lock was really obtained: acquire() can fail, or succeed with nothing
  // in it while the pass holds the lock. The inner block gives the probe's lock back before
  // record_fresh() needs it.
  bool lock_free = false;
  {
    auto probe = instance::InstanceLock::acquire(layout::pending_backups_lock(install.data_root()));
    lock_free = probe.has_value() && probe->has_value();
  }
  kestrune::Status recorded;
  std::thread waiting;
  // With the lock held, the expected case, record() has to wait and so gets its own thread;
  // calling it here would block before the gate is removed. With the lock free it finishes before
  // the pass goes on, which would expose a stale write-back.
  if (deleting && lock_free)
    recorded = record_fresh();
  else
    waiting = std::thread([&] { recorded = record_fresh(); });
  // Lets the pass continue, so it has to come before both joins. Removing a gate that never
  // appeared is no error.
  fs::remove(gate);
  pass.join();
  if (waiting.joinable()) waiting.join();

  ASSERT_TRUE(deleting) << "the pass never reached the deletion";
  EXPECT_FALSE(lock_free) << "the pass let go of the queue while it deleted";
  EXPECT_THAT(recorded, testsupport::Succeeded());
  // Only the released backup counts; the fresh one must survive as the single entry left.
  EXPECT_EQ(report.removed, 1u);
  EXPECT_FALSE(fs::exists(released));
  auto entries = pending_backups::load_entries(install.queue());
  ASSERT_THAT(entries, testsupport::Succeeded());
  ASSERT_EQ(entries->size(), 1u) << "the entry recorded meanwhile was lost";
  EXPECT_EQ(entries->front().backup_path, fresh);
}
