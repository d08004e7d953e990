// What dead shell update helpers leave beside the bundle: which folders go,
// which stay, and how a daemon settles an install left uncommitted.
#include "update/leftovers.hpp"
#include "update/settle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <sys/file.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "process/gui_launch.hpp"
#include "support/test_support.hpp"
#include "update/install.hpp"
#include "update/pending_backups.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Child;
using testsupport::TempDir;

constexpr const char* leftover_app_name = "Kestrune Service.app";

std::string leftover_plist(const std::string& version, const std::string& commit,
                           const std::optional<std::string>& built_at = std::nullopt) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "<key>KestruneCommit</key><string>" + commit + "</string>\n" +
         (built_at ? "<key>KestruneBuiltAt</key><string>" + *built_at + "</string>\n" : std::string()) +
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
  static void make_bundle(const fs::path& at, const std::string& version, const std::string& commit,
                          const std::optional<std::string>& built_at = std::nullopt) {
    fs::create_directories(at / "Contents");
    testsupport::write_file(at / "Contents" / "Info.plist", leftover_plist(version, commit, built_at));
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

// Helpers that died at different points leave bundles of every age beside
// the one in place; only an older one can be the bundle it replaced, and no
// order of the folders' names may change that.
TEST(UpdateLeftovers, only_a_bundle_older_than_the_one_in_place_is_taken_for_the_replaced_one) {
  struct Held {
    bool backup;          // under a backup name, else in a staging folder
    std::string version;  // its commit is commit_of(version)
  };
  struct Case {
    std::string name;
    std::string in_place;
    std::string running;  // the version whose daemon settles
    std::vector<Held> held;  // in the order their names sort, each of another dead helper
    std::optional<std::string> previous;  // recorded as previous_version; nullopt: nothing recorded
    std::string after;                    // the version at the bundle path afterwards
  };
  const auto commit_of = [](const std::string& version) { return "c" + version; };
  const Case cases[] = {
      {"an older backup", "2.3.5", "2.3.5", {{true, "2.3.4"}}, "2.3.4", "2.3.5"},
      // A rollback cut short after exchanging back: the new bundle lies
      // under the backup name, the old one runs in place.
      {"the new bundle under the backup name", "2.3.4", "2.3.4", {{true, "2.3.5"}}, std::nullopt, "2.3.4"},
      {"the same bundle under the backup name", "2.3.5", "2.3.5", {{true, "2.3.5"}}, std::nullopt, "2.3.5"},
      {"older, then newer backup", "2.3.5", "2.3.5", {{true, "2.3.4"}, {true, "2.3.6"}}, "2.3.4", "2.3.5"},
      {"newer, then older backup", "2.3.5", "2.3.5", {{true, "2.3.6"}, {true, "2.3.4"}}, "2.3.4", "2.3.5"},
      {"older, then oldest backup", "2.3.5", "2.3.5", {{true, "2.3.4"}, {true, "2.3.3"}}, "2.3.4", "2.3.5"},
      {"oldest, then older backup", "2.3.5", "2.3.5", {{true, "2.3.3"}, {true, "2.3.4"}}, "2.3.4", "2.3.5"},
      {"the same, then an older backup", "2.3.5", "2.3.5", {{true, "2.3.5"}, {true, "2.3.4"}}, "2.3.4", "2.3.5"},
      // A staging folder holds a newer bundle before the exchange, the old
      // one after it.
      {"newer staging, then older backup", "2.3.5", "2.3.5", {{false, "2.3.6"}, {true, "2.3.4"}}, "2.3.4", "2.3.5"},
      {"older backup, then newer staging", "2.3.5", "2.3.5", {{true, "2.3.4"}, {false, "2.3.6"}}, "2.3.4", "2.3.5"},
      {"older staging, then newer backup", "2.3.5", "2.3.5", {{false, "2.3.4"}, {true, "2.3.6"}}, "2.3.4", "2.3.5"},
      {"newer backup, then older staging", "2.3.5", "2.3.5", {{true, "2.3.6"}, {false, "2.3.4"}}, "2.3.4", "2.3.5"},
      // What runs is a leftover's bundle: that one goes back, whatever
      // else lies beside it.
      // Versions are numbers: 2.3.9 is older than 2.3.10.
      {"a two-digit patch number over a one-digit one", "2.3.10", "2.3.10", {{true, "2.3.9"}}, "2.3.9", "2.3.10"},
      {"a two-digit patch number under the backup name", "2.3.9", "2.3.9", {{true, "2.3.10"}}, std::nullopt, "2.3.9"},
      {"running old, then newer backup", "2.3.5", "2.3.4", {{true, "2.3.4"}, {true, "2.3.6"}}, std::nullopt, "2.3.4"},
      {"newer, then running old backup", "2.3.5", "2.3.4", {{true, "2.3.6"}, {true, "2.3.4"}}, std::nullopt, "2.3.4"},
  };
  std::vector<pid_t> dead;
  while (dead.size() < 2) {
    const pid_t pid = gone_helper_pid();
    if (dead.empty() || dead[0] != pid) dead.push_back(pid);
  }
  std::sort(dead.begin(), dead.end(), [](pid_t a, pid_t b) { return std::to_string(a) < std::to_string(b); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftoverInstall install;
    LeftoverInstall::make_bundle(install.bundle(), c.in_place, commit_of(c.in_place));
    for (std::size_t i = 0; i < c.held.size(); ++i)
      install.leftover(dead[i], c.held[i].backup, c.held[i].version, commit_of(c.held[i].version));
    const update::LeftoverReport report =
        update::settle_and_remove_leftovers(install.data_root(), install.bundle(), commit_of(c.running));

    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    const auto bundle = update::AppIdentity::read(install.bundle());
    ASSERT_TRUE(bundle.has_value());
    EXPECT_EQ(bundle->version, c.after);
    EXPECT_EQ(fs::exists(install.record()), c.previous.has_value());
    if (c.previous) {
      const json record = json::parse(testsupport::read_file(install.record()));
      EXPECT_EQ(record["version"], c.in_place);
      EXPECT_EQ(record["commit"], commit_of(c.in_place));
      EXPECT_EQ(record["previous_version"], *c.previous);
      ASSERT_EQ(report.info.size(), 1u);
      EXPECT_EQ(report.info[0], "committed Service update to " + c.in_place + " left by a stopped shell update helper");
    } else if (c.after != c.in_place) {
      ASSERT_EQ(report.info.size(), 1u);
      EXPECT_EQ(report.info[0],
                "restored Service " + c.after + " after an update a stopped shell update helper left unfinished");
    } else {
      EXPECT_TRUE(report.info.empty());
    }
    // Settled or not, every leftover went.
    const auto names = install.beside();
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_EQ(names[1], leftover_app_name);
  }
}

// A desktop application started before the exchange still runs from the
// replaced bundle: while it answers "ping" that bundle stays, under its
// backup name and queued with the application as holder, until it has gone.
TEST(UpdateLeftovers, the_replaced_bundle_stays_queued_while_the_desktop_application_answers) {
  struct Case {
    std::string name;
    bool backup;         // the old bundle under its backup name, else still in the staging folder
    bool recorded;       // the helper died after writing current.json
    std::string running;
    bool queued;
  };
  const Case cases[] = {
      {"under its backup name", true, false, "new", true},
      {"in the staging folder after the exchange", false, false, "new", true},
      {"after the commit", true, true, "new", true},
      // The old bundle goes back in place: nothing runs from the leftover.
      {"the old daemon runs", true, false, "old", false},
  };
  const pid_t dead = gone_helper_pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftoverInstall install;
    const fs::path leftover = install.leftover(dead, c.backup);
    if (c.recorded) testsupport::write_tree_file(install.record(), R"({"commit":"new","version":"2.3.5"})");
    Child gui({testsupport::test_program("fake_gui").string()},
              {"KESTRUNE_DESKTOP_DATA_ROOT=" + install.data_root().string()});
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(layout::gui_socket(install.data_root())); },
                                        std::chrono::seconds(60)));

    const update::LeftoverReport report =
        update::settle_and_remove_leftovers(install.data_root(), install.bundle(), c.running);
    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    const fs::path queue = layout::pending_backups(install.data_root());
    if (!c.queued) {
      EXPECT_FALSE(fs::exists(queue));
      EXPECT_EQ(install.beside().size(), 2u);
      continue;
    }
    const fs::path backup = c.backup ? leftover : fs::path(leftover.string() + ".backup");
    auto kept = update::AppIdentity::read(backup);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->version, "2.3.4");
    if (!c.backup) {
      EXPECT_FALSE(fs::exists(leftover)) << "the emptied staging folder goes";
    }
    const json queued = json::parse(testsupport::read_file(queue));
    ASSERT_EQ(queued.size(), 1u) << queued;
    EXPECT_EQ(queued[0]["backup_path"], backup.string());
    EXPECT_EQ(queued[0]["bundle_parent"], install.apps().string());
    EXPECT_EQ(queued[0]["holder"]["pid"], gui.pid());
    EXPECT_NE(std::find(report.info.begin(), report.info.end(),
                        "kept the previous Service bundle at " + backup.string() +
                            " until the running desktop application exits"),
              report.info.end());
    // Another start while it runs keeps it too; once it has gone, the
    // next clean-up pass deletes it.
    (void)update::settle_and_remove_leftovers(install.data_root(), install.bundle(), c.running);
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_EQ(pending_backups::cleanup(install.data_root(), install.bundle()).retained, 1u);
    gui.kill(SIGKILL);
    gui.wait();
    const auto cleaned = pending_backups::cleanup(install.data_root(), install.bundle());
    EXPECT_EQ(cleaned.removed, 1u);
    EXPECT_FALSE(fs::exists(queue));
    EXPECT_EQ(install.beside().size(), 2u);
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

// The daemon's settle and a new transaction's sweep both keep the bundle a
// desktop application started before the exchange may still run from: the
// one the bundle in place replaced. An application that answers "ping" gets
// it queued with itself as holder; one that holds gui.lock but answers
// nothing (busy, hung or too old) gets it left where it is, for the next
// sweep to look again.
TEST(UpdateLeftovers, every_sweep_keeps_the_replaced_bundle_while_a_desktop_application_runs) {
  enum class Sweep { settle, transaction };
  enum class App { answers_ping, holds_gui_lock_only };
  struct Case {
    std::string name;
    Sweep sweep;
    App app;
    // The replaced bundle: a rebuild of the version in place whose old
    // build carries no build time, else 2.3.4.
    bool rebuild = false;
    // Nothing at the bundle path tells which leftover is old: every
    // readable one may be the application's.
    bool in_place_unreadable = false;
  };
  const Case cases[] = {
      {"settle, an application that only holds gui.lock", Sweep::settle, App::holds_gui_lock_only},
      {"transaction, an application that only holds gui.lock", Sweep::transaction, App::holds_gui_lock_only},
      {"transaction, an application that answers", Sweep::transaction, App::answers_ping},
      {"settle, a rebuild without a build time", Sweep::settle, App::answers_ping, true},
      {"transaction, a rebuild without a build time", Sweep::transaction, App::holds_gui_lock_only, true},
      {"transaction, an unreadable bundle in place", Sweep::transaction, App::holds_gui_lock_only, false, true},
  };
  const pid_t dead = gone_helper_pid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeftoverInstall install;
    if (c.rebuild) LeftoverInstall::make_bundle(install.bundle(), "2.3.5", "new", "2030-01-02T00:00:00Z");
    const fs::path old = install.leftover(dead, true, c.rebuild ? "2.3.5" : "2.3.4", "old");
    // A newer bundle a helper extracted and never put in place.
    const fs::path never_installed = install.leftover(dead, false, "2.3.6", "newer", 1);
    if (c.in_place_unreadable) fs::remove(install.bundle() / "Contents" / "Info.plist");
    std::unique_ptr<Child> app;
    if (c.app == App::answers_ping) {
      app = std::make_unique<Child>(std::vector<std::string>{testsupport::test_program("fake_gui").string()},
                                    std::vector<std::string>{"KESTRUNE_DESKTOP_DATA_ROOT=" +
                                                             install.data_root().string()});
      ASSERT_TRUE(testsupport::wait_until(
          [&] { return testsupport::listening(layout::gui_socket(install.data_root())); }, std::chrono::seconds(60)));
    } else {
      app = std::make_unique<Child>(std::vector<std::string>{testsupport::test_program("hold_lock").string(),
                                                             layout::gui_lock(install.data_root()).string()});
      ASSERT_EQ(app->read_line(), "held");
    }
    const auto sweep = [&] {
      return c.sweep == Sweep::settle ? update::settle_and_remove_leftovers(install.data_root(), install.bundle(), "new")
                                      : update::sweep_before_install(install.data_root(), install.bundle());
    };

    const update::LeftoverReport report = sweep();
    EXPECT_TRUE(fs::exists(old));
    EXPECT_EQ(fs::exists(never_installed), c.in_place_unreadable);
    const fs::path queue = layout::pending_backups(install.data_root());
    if (c.app == App::answers_ping) {
      const json queued = json::parse(testsupport::read_file(queue));
      ASSERT_EQ(queued.size(), 1u) << queued;
      EXPECT_EQ(queued[0]["backup_path"], old.string());
      EXPECT_EQ(queued[0]["holder"]["pid"], app->pid());
    } else {
      EXPECT_FALSE(fs::exists(queue)) << "an entry without a holder would go at the next clean-up pass";
      EXPECT_NE(std::find(report.info.begin(), report.info.end(),
                          "kept the previous Service bundle at " + old.string() +
                              " while a desktop application holds gui.lock"),
                report.info.end())
          << testing::PrintToString(report.info);
    }

    // Once the application has gone, the next pass takes it away.
    app->kill(SIGKILL);
    app->wait();
    if (c.app == App::answers_ping) {
      EXPECT_EQ(pending_backups::cleanup(install.data_root(), install.bundle()).removed, 1u);
    } else {
      (void)sweep();
    }
    EXPECT_FALSE(fs::exists(old));
  }
}

TEST(UpdateLeftovers, the_settle_keeps_every_readable_leftover_when_the_bundle_in_place_is_unreadable) {
  LeftoverInstall install;
  const pid_t dead = gone_helper_pid();
  const fs::path backup = install.leftover(dead, true, "2.3.4", "old");
  const fs::path staging = install.leftover(dead, false, "2.3.6", "newer", 1);
  // A staging folder the helper died in before it extracted anything.
  const fs::path empty = install.apps() / (".Kestrune.update-" + std::to_string(dead) + "-c0ffee-2");
  fs::create_directories(empty);
  fs::remove(install.bundle() / "Contents" / "Info.plist");

  const update::LeftoverReport report =
      update::settle_and_remove_leftovers(install.data_root(), install.bundle(), "new");
  EXPECT_TRUE(fs::exists(backup));
  EXPECT_TRUE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_FALSE(fs::exists(install.record()));
  ASSERT_EQ(report.warnings.size(), 1u) << testing::PrintToString(report.warnings);
  EXPECT_EQ(report.warnings[0], "unfinished Service update left by a stopped shell update helper kept at " +
                                    (staging / leftover_app_name).string() + ": neither bundle is the running Service");
}

// The settle works under the install lock for all it does: a transaction
// that started meanwhile must not find it free. The queue's lock, held by
// another process, stops the settle where it records the bundle it keeps
// for the application that answered; that is where the test looks.
TEST(UpdateLeftovers, the_settle_holds_the_install_lock_while_it_works) {
  LeftoverInstall install;
  const fs::path old = install.leftover(gone_helper_pid(), true);
  fs::create_directories(layout::updates_dir(install.data_root()));
  Child queue_holder({testsupport::test_program("hold_lock").string(),
                      layout::pending_backups_lock(install.data_root()).string()});
  ASSERT_EQ(queue_holder.read_line(), "held");
  auto listener_lock = instance::InstanceLock::acquire(install.root / "listener.lock");
  ASSERT_TRUE(listener_lock && listener_lock->has_value());
  auto listener = (*listener_lock)->bind(layout::gui_socket(install.data_root()));
  ASSERT_TRUE(listener.has_value()) << listener.error();

  std::atomic<bool> answered{false};
  std::thread gui([&] {
    const int connection = ::accept(listener->get(), nullptr, nullptr);
    if (connection < 0) return;
    std::array<char, 64> word{};
    (void)::read(connection, word.data(), word.size());
    const std::string reply = gui_launch::render_gui_ping({.product = std::string(gui_launch::gui_product),
                                                           .pid = static_cast<std::uint32_t>(::getpid()),
                                                           .version = {},
                                                           .commit = {}}) +
                              "\n";
    (void)::write(connection, reply.data(), reply.size());
    ::close(connection);
    answered = true;
  });
  update::LeftoverReport report;
  std::thread settle([&] { report = update::settle_and_remove_leftovers(install.data_root(), install.bundle(), "new"); });
  const bool pinged = testsupport::wait_until([&] { return answered.load(); }, std::chrono::seconds(60));
  const bool free_meanwhile = pinged && update::InstallLock::acquire(install.bundle()).has_value();
  queue_holder.close_stdin();
  queue_holder.wait();
  if (!pinged) ::shutdown(listener->get(), SHUT_RDWR);
  settle.join();
  gui.join();

  ASSERT_TRUE(pinged) << "the settle never asked for the application";
  EXPECT_FALSE(free_meanwhile);
  EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
  const json queued = json::parse(testsupport::read_file(layout::pending_backups(install.data_root())));
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["backup_path"], old.string());
  EXPECT_EQ(queued[0]["holder"]["pid"], ::getpid());
  EXPECT_TRUE(update::InstallLock::acquire(install.bundle()).has_value()) << "and lets it go at the end";
}

// An application that holds gui.lock without answering may have started
// before several exchanges whose helpers all died: nothing tells which
// older bundle it runs from, so every sweep keeps each of them in place
// until it has gone. A newer bundle never put in place goes all the same.
TEST(UpdateLeftovers, while_an_application_only_holds_gui_lock_every_older_bundle_stays) {
  enum class Sweep { settle, transaction };
  const pid_t dead = gone_helper_pid();
  for (const Sweep kind : {Sweep::settle, Sweep::transaction}) {
    SCOPED_TRACE(kind == Sweep::settle ? "settle" : "transaction");
    LeftoverInstall install;
    LeftoverInstall::make_bundle(install.bundle(), "2.3.6", "newest");
    const fs::path oldest = install.leftover(dead, true, "2.3.4", "old");
    const fs::path older = install.leftover(dead, true, "2.3.5", "older", 1);
    const fs::path never_installed = install.leftover(dead, false, "2.3.7", "newer", 2);
    Child app({testsupport::test_program("hold_lock").string(), layout::gui_lock(install.data_root()).string()});
    ASSERT_EQ(app.read_line(), "held");
    const auto sweep = [&] {
      return kind == Sweep::settle ? update::settle_and_remove_leftovers(install.data_root(), install.bundle(), "newest")
                                   : update::sweep_before_install(install.data_root(), install.bundle());
    };

    const update::LeftoverReport report = sweep();
    EXPECT_TRUE(report.warnings.empty()) << report.warnings.front();
    EXPECT_TRUE(fs::exists(oldest));
    EXPECT_TRUE(fs::exists(older));
    EXPECT_FALSE(fs::exists(never_installed));
    EXPECT_FALSE(fs::exists(layout::pending_backups(install.data_root())));
    for (const fs::path& kept : {oldest, older})
      EXPECT_NE(std::find(report.info.begin(), report.info.end(),
                          "kept the previous Service bundle at " + kept.string() +
                              " while a desktop application holds gui.lock"),
                report.info.end())
          << testing::PrintToString(report.info);

    app.kill(SIGKILL);
    app.wait();
    (void)sweep();
    EXPECT_FALSE(fs::exists(oldest));
    EXPECT_FALSE(fs::exists(older));
  }
}
