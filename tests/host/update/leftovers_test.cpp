// What dead shell update helpers leave beside the bundle: which folders go,
// which stay, and how a daemon settles an install left uncommitted.
#include "update/leftovers.hpp"
#include "update/settle.hpp"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/layout.hpp"
#include "support/test_support.hpp"
#include "update/install.hpp"
#include "update/pending_backups.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Child;
using testsupport::TempDir;

constexpr const char* leftover_app_name = "Kestrune Service.app";

std::string leftover_plist(const std::string& version, const std::string& commit) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "<key>KestruneCommit</key><string>" + commit + "</string>\n"
         "</dict>\n</plist>\n";
}

struct LeftoverInstall {
  TempDir root;
  fs::path data_root() const { return root / "data"; }
  fs::path apps() const { return fs::canonical(root.path()) / "Applications"; }
  fs::path bundle() const { return apps() / leftover_app_name; }
  fs::path record() const { return layout::updates_dir(data_root()) / "current.json"; }

  LeftoverInstall() {
    fs::create_directories(data_root());
    make_bundle(bundle(), "2.3.5", "new");
  }
  static void make_bundle(const fs::path& at, const std::string& version, const std::string& commit) {
    fs::create_directories(at / "Contents");
    testsupport::write_file(at / "Contents" / "Info.plist", leftover_plist(version, commit));
  }
  // A folder of the helper `pid`; a backup holds a bundle itself, a
  // staging folder holds one under the archive's name.
  fs::path leftover(pid_t pid, bool backup, const std::string& version = "2.3.4", const std::string& commit = "old",
                    int n = 0) const {
    const std::string name = ".Kestrune.update-" + std::to_string(pid) + "-c0ffee-" + std::to_string(n);
    const fs::path path = apps() / (backup ? name + ".backup" : name);
    make_bundle(backup ? path : path / leftover_app_name, version, commit);
    return path;
  }
  [[nodiscard]] std::vector<std::string> beside() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

// A pid that names no process any more.
pid_t gone_helper_pid() {
  Child gone({"/bin/true"});
  const pid_t pid = gone.pid();
  gone.wait();
  return pid;
}

// A live process running the daemon program (a copy of a waiting test
// program under its name), as a helper would.
struct LiveHelperProcess {
  TempDir dir;
  std::unique_ptr<Child> child;
  LiveHelperProcess() {
    const fs::path program = dir / "kestrune-desktop-hostd";
    fs::copy_file(testsupport::test_program("hold_lock"), program);
    fs::permissions(program, fs::perms(0755));
    child = std::make_unique<Child>(std::vector<std::string>{program.string(), (dir / "lock").string()});
    EXPECT_EQ(child->read_line(), "held");
  }
};

}  // namespace

TEST(UpdateLeftovers, only_folders_of_helpers_that_are_gone_and_not_queued_are_removed) {
  LeftoverInstall install;
  LiveHelperProcess helper;
  // Another program now runs under the pid a helper once had.
  Child other({testsupport::test_program("hold_lock").string(), (install.root / "other.lock").string()});
  ASSERT_EQ(other.read_line(), "held");
  const pid_t dead = gone_helper_pid();

  const fs::path staging_dead = install.leftover(dead, false, "2.3.6", "newer");
  const fs::path backup_dead = install.leftover(dead, true, "2.3.4", "old", 1);
  const fs::path backup_reused = install.leftover(other.pid(), true);
  const fs::path staging_live = install.leftover(helper.child->pid(), false, "2.3.6", "newer");
  const fs::path backup_live = install.leftover(helper.child->pid(), true);
  const fs::path backup_own = install.leftover(::getpid(), true);
  const fs::path queued = install.leftover(dead, true, "2.3.4", "old", 2);
  ASSERT_TRUE(pending_backups::record(install.data_root(), queued, install.bundle(), std::nullopt).has_value());
  // Names that only look alike, a link to a folder and a file of a
  // leftover's name: none is a transaction's folder.
  fs::create_directories(install.root / "elsewhere");
  testsupport::write_file(install.root / "elsewhere" / "keep", "x");
  fs::create_directory_symlink(install.root / "elsewhere",
                               install.apps() / (".Kestrune.update-" + std::to_string(dead) + "-c0ffee-7"));
  testsupport::write_file(install.apps() / (".Kestrune.update-" + std::to_string(dead) + "-c0ffee-8.backup"), "x");
  fs::create_directories(install.apps() / ".Kestrune.update-abc-c0ffee-1");
  fs::create_directories(install.apps() / (".Kestrune.update-" + std::to_string(dead) + "-c0ffee-"));
  testsupport::write_file(install.apps() / ".Kestrune.update.0123456789abcdef.lock", "");

  EXPECT_TRUE(update::remove_update_leftovers(install.data_root(), install.bundle()).empty());
  EXPECT_FALSE(fs::exists(staging_dead));
  EXPECT_FALSE(fs::exists(backup_dead));
  EXPECT_FALSE(fs::exists(backup_reused));
  for (const fs::path& kept : {staging_live, backup_live, backup_own, queued}) EXPECT_TRUE(fs::exists(kept)) << kept;
  EXPECT_TRUE(fs::exists(install.root / "elsewhere" / "keep"));
  EXPECT_EQ(install.beside().size(), 10u);

  // A damaged queue tells nothing about what it holds: backups stay,
  // staging folders still go.
  testsupport::write_file(layout::pending_backups(install.data_root()), "[");
  const fs::path backup_again = install.leftover(dead, true, "2.3.4", "old", 3);
  const fs::path staging_again = install.leftover(dead, false, "2.3.6", "newer", 4);
  EXPECT_TRUE(update::remove_update_leftovers(install.data_root(), install.bundle()).empty());
  EXPECT_TRUE(fs::exists(backup_again));
  EXPECT_FALSE(fs::exists(staging_again));
}

TEST(UpdateLeftovers, a_daemon_settles_what_a_dead_helper_left_uncommitted) {
  struct Case {
    std::string name;
    bool backup;                 // the old bundle under its backup name, else in the staging folder
    std::string leftover_version;
    std::string leftover_commit;
    std::string running;         // the commit of the daemon that settles
    update::Settlement::Kind kind;
    std::string bundle_commit;   // at the bundle path afterwards
  };
  const Case cases[] = {
      {"backup, the new daemon runs", true, "2.3.4", "old", "new", update::Settlement::Kind::committed, "new"},
      {"after the exchange, the new daemon runs", false, "2.3.4", "old", "new", update::Settlement::Kind::committed,
       "new"},
      {"backup, the old daemon runs", true, "2.3.4", "old", "old", update::Settlement::Kind::restored, "old"},
      {"neither runs", true, "2.3.4", "old", "other", update::Settlement::Kind::kept, "new"},
      {"before the exchange", false, "2.3.6", "newer", "new", update::Settlement::Kind::none, "new"},
  };
  const pid_t dead = gone_helper_pid();
  for (const Case& c : cases) {
    LeftoverInstall install;
    const fs::path leftover = install.leftover(dead, c.backup, c.leftover_version, c.leftover_commit);
    const update::LeftoverReport report =
        update::settle_and_remove_leftovers(install.data_root(), install.bundle(), c.running);
    auto bundle = update::AppIdentity::read(install.bundle());
    ASSERT_TRUE(bundle.has_value()) << c.name;
    EXPECT_EQ(bundle->commit, c.bundle_commit) << c.name;
    EXPECT_EQ(fs::exists(leftover), c.kind == update::Settlement::Kind::kept) << c.name;
    EXPECT_EQ(fs::exists(install.record()), c.kind == update::Settlement::Kind::committed) << c.name;
    EXPECT_EQ(report.info.size(), c.kind == update::Settlement::Kind::committed ||
                                          c.kind == update::Settlement::Kind::restored
                                      ? 1u
                                      : 0u)
        << c.name;
    EXPECT_EQ(report.warnings.size(), c.kind == update::Settlement::Kind::kept ? 1u : 0u) << c.name;
    if (c.kind == update::Settlement::Kind::committed) {
      const json record = json::parse(testsupport::read_file(install.record()));
      EXPECT_EQ(record["commit"], "new") << c.name;
      EXPECT_EQ(record["version"], "2.3.5") << c.name;
      EXPECT_EQ(record["previous_version"], "2.3.4") << c.name;
      // Settled once: a second start finds it recorded and changes nothing.
      install.leftover(dead, true, "2.3.4", "old", 1);
      const auto again = update::settle_and_remove_leftovers(install.data_root(), install.bundle(), c.running);
      EXPECT_TRUE(again.info.empty()) << c.name;
      const auto names = install.beside();
      ASSERT_EQ(names.size(), 2u) << c.name;
      EXPECT_TRUE(names[0].starts_with(".Kestrune.update.") && names[0].ends_with(".lock")) << c.name;
      EXPECT_EQ(names[1], leftover_app_name) << c.name;
    }
  }
}

TEST(UpdateLeftovers, nothing_is_touched_while_a_transaction_holds_the_install_lock) {
  LeftoverInstall install;
  const fs::path leftover = install.leftover(gone_helper_pid(), true);
  auto lock_path = update::InstallLock::lock_path(install.bundle());
  ASSERT_TRUE(lock_path.has_value());
  Child holder({testsupport::test_program("hold_lock").string(), lock_path->string()});
  ASSERT_EQ(holder.read_line(), "held");
  const auto report = update::settle_and_remove_leftovers(install.data_root(), install.bundle(), "new");
  EXPECT_TRUE(report.info.empty());
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(install.record()));
}
