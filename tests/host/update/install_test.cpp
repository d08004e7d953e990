// The install transaction against a local update source: a real archive
// packed by the ditto stand-in, the bundle swapped on disk, and hooks and
// recovery steps that record what ran.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "channel/remote.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "support/fixture_cache.hpp"
#include "support/fixture_step.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"
#include "update/install.hpp"
#include "update/pending_backups.hpp"
#include "update/recovery.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;
namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Status;

const std::string install_arch(build_settings::architecture);
constexpr const char* app_name = "Kestrune Service.app";

const std::string bundle_id(build_settings::expected_bundle_id);

std::string standin(const std::string& name) { return (build_dir() / "standins" / name).string(); }

std::string info_plist(const std::string& version, const std::string& commit,
                       const std::string& built_at = "2030-01-01T00:00:00Z") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "<key>CFBundleIdentifier</key><string>" + bundle_id + "</string>\n"
         "<key>CFBundleExecutable</key><string>Kestrune</string>\n"
         "<key>CFBundleShortVersionString</key><string>" + version + "</string>\n"
         "<key>LSMinimumSystemVersion</key><string>13.0</string>\n"
         "<key>KestruneCommit</key><string>" + commit + "</string>\n"
         "<key>KestruneBuiltAt</key><string>" + built_at + "</string>\n"
         "</dict>\n</plist>\n";
}

void make_bundle(const fs::path& app, const std::string& version, const std::string& commit) {
  fs::create_directories(app / "Contents" / "Resources");
  fs::create_directories(app / "Contents" / "MacOS" / "bin");
  write_tree_file(app / "Contents" / "Info.plist", info_plist(version, commit));
  write_tree_file(app / "Contents" / "PkgInfo", "APPL????");
  for (const char* name : {"Kestrune", "kestrune-desktop-hostd", "bin/kestrune"})
    fs::copy_file(test_program("kestrune_cli"), app / "Contents" / "MacOS" / name);
}

std::string version_of(const fs::path& app) {
  const std::string plist = read_file(app / "Contents" / "Info.plist");
  for (const char* v : {"2.3.4", "2.3.5"})
    if (plist.find(std::string("<string>") + v + "</string>") != std::string::npos) return v;
  return "none";
}

// What the hooks and recovery steps did, in order.
struct Journal {
  std::vector<std::string> ran;
  std::map<std::string, std::string> fails;  // step name -> its failure text

  update::RecoveryStep step(const std::string& name) {
    return [this, name]() -> Status {
      ran.push_back(name);
      if (auto it = fails.find(name); it != fails.end()) return fail(it->second);
      return {};
    };
  }
};

// One archive of 2.3.5 built once for the build tree; every test has its
// own data root and installation directory with 2.3.4 in it.
class Install : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    chain_ = signing_chain();
    releases_ = cached("install test releases " + read_file(chain_ / "leaf.pem"),
                       input_fingerprint({test_program("kestrune_cli"), standin("ditto")}) +
                           build_libraries_fingerprint() + signer_inputs(),
                       [](const fs::path& dir) {
                         pack(dir, "release", "2.3.5", "bbbbbbb", "2030-01-01T00:00:00Z");
                         // Rebuilds of the installed version by another commit, one with the
                         // manifest's build time in another spelling and one built later.
                         pack(dir, "rebuild", "2.3.4", "ccccccc", "2031-01-01T00:00:00.000Z");
                         pack(dir, "rebuild-later", "2.3.4", "ccccccc", "2032-01-01T00:00:00Z");
                       });
  }
  // Seals a bundle and packs it as <dir>/<name>.zip.
  static void pack(const fs::path& dir, const std::string& name, const std::string& version,
                   const std::string& commit, const std::string& built_at) {
    const fs::path app = dir / name / app_name;
    make_bundle(app, version, commit);
    write_tree_file(app / "Contents" / "Info.plist", info_plist(version, commit, built_at));
    const fs::path macos = app / "Contents" / "MacOS";
    seal_parts(chain_,
               {{macos / "Kestrune", bundle_id},
                {macos / "kestrune-desktop-hostd", bundle_id + ".hostd"},
                {macos / "bin" / "kestrune", bundle_id + ".cli"},
                {app, bundle_id}},
               "install test release");
    run_or_throw({standin("ditto"), "-c", "-k", "--keepParent", app.string(), (dir / (name + ".zip")).string()},
                 "install test release");
    fs::remove_all(dir / name);
  }

 public:
  Install() {
    fs::copy_file(chain_ / "root.pem", standins_ / "root.pem");
    make_bundle(bundle(), "2.3.4", "aaaaaaa");
    for (const char* name : {"release.zip", "rebuild.zip", "rebuild-later.zip"})
      fs::copy_file(releases_ / name, source_ / name);
    publish(manifest());
  }

  [[nodiscard]] fs::path bundle() const { return apps_ / app_name; }
  [[nodiscard]] json manifest(const std::string& zip = "release.zip", const std::string& version = "2.3.5",
                              const std::string& commit = "bbbbbbb",
                              const std::string& built_at = "2030-01-01T00:00:00Z") const {
    const auto digest = run_program({"/usr/bin/shasum", "-a", "256", (source_ / zip).string()});
    return {{"version", version},
            {"arch", install_arch},
            {"commit", commit},
            {"built_at", built_at},
            {"url", (source_ / zip).string()},
            {"sha256", digest.out.substr(0, 64)},
            {"size", fs::file_size(source_ / zip)}};
  }
  void publish(const json& m) const { write_tree_file(source_ / "service" / install_arch / "latest.json", m.dump()); }

  update::InstallRequest request(bool keep_backup = false) {
    update::RecoveryPlan plan{.stop = journal_.step("plan.stop"),
                              .restart = journal_.step("plan.restart"),
                              .resume = journal_.step("plan.resume"),
                              .desktop_application = keep_backup};
    return update::InstallRequest{
        .manifest_base = (source_ / "service" / install_arch).string(),
        .data_root = root_.path(),
        .bundle = bundle(),
        .installed = *update::AppIdentity::read(bundle()),
        .arch = install_arch,
        .expected = std::nullopt,
        .stop_hook = journal_.step("stop"),
        .restart_hook = journal_.step("restart"),
        .plan = std::move(plan),
        .queue_kept_backup = nullptr,
        .after_step = [this](update::InstallStep step) { steps_.push_back(step); },
    };
  }

  // A second transaction on the same bundle from another data root, its
  // hooks and steps recorded in `journal`.
  update::InstallRequest rival_request(const fs::path& data_root, Journal& journal) {
    update::InstallRequest req = request();
    req.data_root = data_root;
    req.stop_hook = journal.step("stop");
    req.restart_hook = journal.step("restart");
    req.plan = update::RecoveryPlan{.stop = journal.step("plan.stop"),
                                    .restart = journal.step("plan.restart"),
                                    .resume = journal.step("plan.resume"),
                                    .desktop_application = false};
    req.after_step = nullptr;
    return req;
  }

  [[nodiscard]] std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(apps_.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  [[nodiscard]] std::vector<fs::path> backups() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(apps_.path()))
      if (entry.path().filename().string().ends_with(".backup")) found.push_back(entry.path());
    return found;
  }

  TempDir root_;
  TempDir source_;
  TempDir apps_;
  TempDir standins_;
  ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", standins_.path().string()};
  // The release check reads the rollout bucket of the process's own data
  // root, as the helper run for this root would.
  ScopedEnv data_root_env_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
  Journal journal_;
  std::vector<update::InstallStep> steps_;
  static fs::path chain_;
  // The three archives, read-only.
  static fs::path releases_;
};

fs::path Install::chain_;
fs::path Install::releases_;

TEST_F(Install, replaces_the_bundle_records_the_version_and_deletes_the_old_one) {
  auto outcome = update::run_update_inner(request());
  ASSERT_THAT(outcome, Succeeded());
  EXPECT_EQ(outcome->version, "2.3.5");
  EXPECT_EQ(outcome->previous_version, "2.3.4");
  EXPECT_FALSE(outcome->kept_backup);
  EXPECT_EQ(version_of(bundle()), "2.3.5");
  EXPECT_EQ(journal_.ran, (std::vector<std::string>{"stop", "restart", "plan.resume"}));
  // Every step ran once, in the order of the table.
  EXPECT_EQ(steps_, std::vector<update::InstallStep>(update::install_steps().begin(), update::install_steps().end()));

  const std::string current = read_file(layout::updates_dir(root_.path()) / "current.json");
  const json record = json::parse(current);
  EXPECT_EQ(record["version"], "2.3.5");
  EXPECT_EQ(record["previous_version"], "2.3.4");
  EXPECT_EQ(record["commit"], "bbbbbbb");
  EXPECT_EQ(record["archive_sha256"], manifest()["sha256"]);
  EXPECT_EQ(current, record.dump(2)) << "pretty, sorted, no trailing line feed";
  EXPECT_TRUE(fs::is_empty(layout::downloads_dir(root_.path())));
  const auto names = beside_bundle();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(".Kestrune.update.") && names[0].ends_with(".lock")) << names[0];
  EXPECT_EQ(read_file(apps_ / names[0]), "{\"pid\":" + std::to_string(::getpid()) + ",\"entry\":\"in-app\"}\n");
  // Outside the Applications folders the bundle is not registered.
  EXPECT_FALSE(fs::exists(standins_ / "lsregister.log"));
}

// Two transactions on one bundle from different data roots meet only at the
// install lock, which the first holds from its download to its finish: the
// second, started while the first has stopped the daemon, downloads into its
// own cache and is then refused without touching anything.
TEST_F(Install, a_second_transaction_on_the_same_bundle_is_refused_while_the_first_holds_the_lock) {
  TempDir other_root;
  Journal other_journal;
  std::optional<kestrune::Result<update::InstallOutcome>> second;
  update::InstallRequest first = request();
  first.after_step = [&](update::InstallStep step) {
    if (step != update::InstallStep::stop_service) return;
    second = update::run_update_inner(rival_request(other_root.path(), other_journal));
  };
  auto outcome = update::run_update_inner(std::move(first));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(error_of(*second), "another update transaction is already replacing this Kestrune; replacement not entered");
  EXPECT_TRUE(other_journal.ran.empty());
  // Refused after its download, which stays in its own cache.
  std::vector<std::string> downloaded;
  for (const auto& entry : fs::directory_iterator(layout::downloads_dir(other_root.path())))
    downloaded.push_back(entry.path().filename().string());
  ASSERT_EQ(downloaded.size(), 1u);
  EXPECT_TRUE(downloaded[0].starts_with("Kestrune_2.3.5_") && downloaded[0].ends_with(".app.zip")) << downloaded[0];
  EXPECT_FALSE(fs::exists(layout::updates_dir(other_root.path()) / "current.json"));
  // The first is unaffected.
  ASSERT_THAT(outcome, Succeeded());
  EXPECT_EQ(journal_.ran, (std::vector<std::string>{"stop", "restart", "plan.resume"}));
  EXPECT_EQ(version_of(bundle()), "2.3.5");
  EXPECT_TRUE(backups().empty());
}

// The install lock stays held through the relaunch, the commit and the
// finish: a rival that read the installed identity before the exchange (so
// it still takes itself for an update) and reaches the lock at any of those
// points is refused after its download, and the first transaction is
// unaffected. A rival let through would find the new bundle in place and
// fail on the version instead, or replace a bundle still being proved.
TEST_F(Install, the_install_lock_is_held_from_the_relaunch_to_the_finish) {
  struct Case {
    std::string name;
    // The rival starts inside the restart hook when this is empty, else
    // after this step.
    std::optional<update::InstallStep> after;
  };
  const Case cases[] = {
      {"while the new daemon is relaunched", std::nullopt},
      {"after the commit", update::InstallStep::commit_version},
      {"after the finish", update::InstallStep::finish},
  };
  const update::AppIdentity before_the_swap = *update::AppIdentity::read(bundle());
  ScopedEnv helper_data_root("KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    make_bundle(bundle(), "2.3.4", "aaaaaaa");
    journal_ = Journal{};
    TempDir other_root;
    Journal other_journal;
    std::optional<kestrune::Result<update::InstallOutcome>> rival_outcome;
    const auto rival = [&] {
      update::InstallRequest req = rival_request(other_root.path(), other_journal);
      req.installed = before_the_swap;
      rival_outcome = update::run_update_inner(std::move(req));
    };
    update::InstallRequest first = request();
    if (c.after) {
      first.after_step = [&](update::InstallStep step) {
        if (step == *c.after) rival();
      };
    } else {
      first.restart_hook = [&, restart = journal_.step("restart")] {
        rival();
        return restart();
      };
    }
    auto outcome = update::run_update_inner(std::move(first));
    ASSERT_TRUE(rival_outcome.has_value());
    EXPECT_EQ(error_of(*rival_outcome),
              "another update transaction is already replacing this Kestrune; replacement not entered");
    EXPECT_TRUE(other_journal.ran.empty());
    EXPECT_FALSE(fs::exists(layout::updates_dir(other_root.path()) / "current.json"));
    ASSERT_THAT(outcome, Succeeded());
    EXPECT_EQ(journal_.ran, (std::vector<std::string>{"stop", "restart", "plan.resume"}));
    EXPECT_EQ(version_of(bundle()), "2.3.5");
    EXPECT_TRUE(backups().empty());
  }
}

// Once it holds the install lock, a transaction clears away what helpers
// that died halfway left beside the bundle: their staging folders and
// unqueued backups. A backup still queued for an application that runs from
// it, and folders of a helper that lives (this process), stay; so does
// everything while another transaction holds the lock.
TEST_F(Install, a_transaction_holding_the_lock_removes_the_folders_of_dead_helpers) {
  ScopedEnv helper_data_root("KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string());
  Child exited({"/bin/true"});
  const pid_t dead = exited.pid();
  ASSERT_EQ(exited.wait(), 0);
  const auto leftover = [&](pid_t pid, int n, bool backup) {
    const std::string name = ".Kestrune.update-" + std::to_string(pid) + "-0dead00-" + std::to_string(n);
    const fs::path path = apps_ / (backup ? name + ".backup" : name);
    make_bundle(backup ? path : path / app_name, backup ? "2.3.3" : "2.3.5", backup ? "9999999" : "bbbbbbb");
    return path;
  };
  const fs::path dead_staging = leftover(dead, 0, false);
  const fs::path dead_backup = leftover(dead, 1, true);
  const fs::path queued_backup = leftover(dead, 2, true);
  const fs::path own_backup = leftover(::getpid(), 3, true);
  ASSERT_THAT(pending_backups::record(root_.path(), queued_backup, bundle(), std::nullopt), Succeeded());

  // Refused at the lock: nothing of the dead helpers is touched.
  {
    auto path = update::InstallLock::lock_path(bundle());
    ASSERT_THAT(path, Succeeded());
    Child holder({test_program("hold_lock").string(), path->string()});
    ASSERT_EQ(holder.read_line(), "held");
    EXPECT_EQ(error_of(update::run_update_inner(request())),
              "another update transaction is already replacing this Kestrune; replacement not entered");
    for (const fs::path& kept : {dead_staging, dead_backup, queued_backup, own_backup})
      EXPECT_TRUE(fs::exists(kept)) << kept;
  }

  // The sweep comes with the lock, before anything of this transaction is
  // beside the bundle: a transaction stopped right there shows it alone.
  update::InstallRequest req = request();
  std::vector<std::string> at_lock;
  req.after_step = [&](update::InstallStep step) {
    if (step == update::InstallStep::lock_install) at_lock = beside_bundle();
  };
  auto outcome = update::run_update_inner(std::move(req));
  ASSERT_THAT(outcome, Succeeded());
  std::vector<std::string> expected = {app_name, queued_backup.filename().string(), own_backup.filename().string()};
  expected.push_back(update::InstallLock::lock_path(bundle())->filename().string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(at_lock, expected);
  EXPECT_EQ(beside_bundle(), expected);
  EXPECT_EQ(version_of(bundle()), "2.3.5");
}

TEST_F(Install, the_desktop_application_flag_keeps_the_old_bundle_as_a_backup) {
  auto outcome = update::run_update_inner(request(true));
  ASSERT_THAT(outcome, Succeeded());
  ASSERT_TRUE(outcome->kept_backup);
  const std::string name = outcome->kept_backup->filename().string();
  EXPECT_TRUE(name.starts_with(".Kestrune.update-" + std::to_string(::getpid()) + "-bbbbbbb-") &&
              name.ends_with(".backup"))
      << name;
  EXPECT_EQ(outcome->kept_backup->parent_path(), apps_.path());
  EXPECT_EQ(version_of(*outcome->kept_backup), "2.3.4");
  EXPECT_EQ(version_of(bundle()), "2.3.5");
}

// The kept bundle is queued while the install lock is still held, after a
// failed resume too ("old backup preserved"): a daemon that starts once the
// lock is free would take an unqueued backup for a dead helper's.
TEST_F(Install, the_kept_backup_is_queued_before_the_install_lock_is_released) {
  for (const bool resumes : {true, false}) {
    SCOPED_TRACE(resumes ? "resumed" : "resume failed");
    journal_ = Journal{};
    if (!resumes) {
      journal_.fails = {{"plan.resume", "no reply"}};
      fs::remove_all(bundle());
      make_bundle(bundle(), "2.3.4", "aaaaaaa");
    }
    std::optional<fs::path> queued;
    bool locked_while_queued = false;
    update::InstallRequest req = request(true);
    req.queue_kept_backup = [&](const fs::path& backup) {
      journal_.ran.push_back("queue");
      queued = backup;
      locked_while_queued = !update::InstallLock::acquire(bundle()).has_value();
    };
    auto outcome = update::run_update_inner(std::move(req));
    EXPECT_EQ(journal_.ran, (std::vector<std::string>{"stop", "restart", "plan.resume", "queue"}));
    EXPECT_TRUE(locked_while_queued);
    ASSERT_TRUE(queued.has_value());
    EXPECT_EQ(version_of(*queued), "2.3.4");
    if (resumes) {
      ASSERT_THAT(outcome, Succeeded());
      EXPECT_EQ(outcome->kept_backup, queued);
    } else {
      EXPECT_EQ(error_of(outcome), "new version committed, but failed to resume Service management state: no reply; "
                                   "old backup preserved");
    }
    // Let go once the transaction is over.
    EXPECT_TRUE(update::InstallLock::acquire(bundle()).has_value());
  }
}

TEST_F(Install, failures_after_the_swap_end_in_the_recovery_their_text_tells) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> fails;
    std::string error;
    std::vector<std::string> ran;
    std::string at_bundle;
    std::size_t backups;
  };
  const Case cases[] = {
      {"stop hook",
       {{"stop", "busy"}},
       "busy",
       {"stop"},
       "2.3.4",
       0},
      {"health check",
       {{"restart", "no answer"}},
       "post-update health check failed: no answer; restored previous version, data, and runtime state",
       {"stop", "restart", "plan.stop", "plan.restart"},
       "2.3.4",
       0},
      {"health check, previous daemon fails too",
       {{"restart", "no answer"}, {"plan.restart", "old one died"}},
       "post-update health check failed: no answer; app and data restored, but failed to restore runtime state: "
       "old one died",
       {"stop", "restart", "plan.stop", "plan.restart"},
       "2.3.4",
       0},
      {"health check, new daemon not confirmed stopped",
       {{"restart", "no answer"}, {"plan.stop", "lock held"}},
       "post-update health check failed: no answer; new instance could not be confirmed stopped; diagnostic and "
       "recovery materials preserved without rolling back files, restoring data, or starting previous version: "
       "lock held",
       {"stop", "restart", "plan.stop"},
       "2.3.5",
       1},
      {"resume",
       {{"plan.resume", "no reply"}},
       "new version committed, but failed to resume Service management state: no reply; old backup preserved",
       {"stop", "restart", "plan.resume"},
       "2.3.5",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle());
    for (const auto& b : backups()) fs::remove_all(b);
    make_bundle(bundle(), "2.3.4", "aaaaaaa");
    journal_ = Journal{{}, c.fails};
    auto outcome = update::run_update_inner(request());
    EXPECT_EQ(error_of(outcome), c.error);
    EXPECT_EQ(journal_.ran, c.ran);
    EXPECT_EQ(version_of(bundle()), c.at_bundle);
    EXPECT_EQ(backups().size(), c.backups);
    // No staging directory is left in any case.
    for (const auto& name : beside_bundle())
      EXPECT_TRUE(name == app_name || name.ends_with(".lock") || name.ends_with(".backup")) << name;
  }
}

// The two moves of the swap failing: the exchange that puts the new bundle
// in place (nothing has moved yet), and the rename of the old bundle to its
// backup name (the exchange is undone). Either way nothing of the new
// version ever ran, so no stop step runs: the previous bundle is back, no
// staging directory stays and the previous daemon is started.
TEST_F(Install, a_failed_swap_puts_the_previous_bundle_and_daemon_back) {
  struct Case {
    std::string name;
    update::InstallStep sabotage_after;
    std::map<std::string, std::string> fails;
    std::string cause;
    std::string ending;
    std::vector<std::string> ran;
  };
  const Case cases[] = {
      {"exchange", update::InstallStep::stop_service, {}, "failed to back up current App: ",
       "; installation files and data are unchanged, restored previous runtime state", {"stop", "plan.restart"}},
      {"exchange, previous daemon fails", update::InstallStep::stop_service, {{"plan.restart", "old one died"}},
       "failed to back up current App: ",
       "; installation files and data are unchanged, failed to restore previous runtime state: old one died",
       {"stop", "plan.restart"}},
      {"backup rename", update::InstallStep::swap_bundles, {}, "failed to back up current App: ",
       "; installation files and data are unchanged, restored previous runtime state", {"stop", "plan.restart"}},
      {"backup rename, previous daemon fails", update::InstallStep::swap_bundles, {{"plan.restart", "old one died"}},
       "failed to back up current App: ",
       "; installation files and data are unchanged, failed to restore previous runtime state: old one died",
       {"stop", "plan.restart"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& name : beside_bundle())
      if (name != app_name) fs::remove_all(apps_ / name);
    journal_ = Journal{{}, c.fails};
    update::InstallRequest req = request();
    req.after_step = [&](update::InstallStep step) {
      if (step != c.sabotage_after) return;
      for (const auto& name : beside_bundle()) {
        if (!name.starts_with(".Kestrune.update-")) continue;
        // Before the exchange: the new bundle is gone from the staging
        // directory. After it: a folder with content holds the backup name.
        if (step == update::InstallStep::stop_service) fs::remove_all(apps_ / name / app_name);
        else write_tree_file(apps_ / (name + ".backup") / "taken", "");
      }
    };
    const std::string error = error_of(update::run_update_inner(std::move(req)));
    EXPECT_TRUE(error.starts_with(c.cause)) << error;
    EXPECT_TRUE(error.ends_with(c.ending)) << error;
    EXPECT_EQ(journal_.ran, c.ran);
    EXPECT_EQ(version_of(bundle()), "2.3.4");
    for (const auto& name : beside_bundle())
      EXPECT_TRUE(name == app_name || name.ends_with(".lock") || name.ends_with(".backup")) << name;
  }
}

TEST_F(Install, a_record_that_cannot_be_written_rolls_back) {
  // A directory with content in the record's place: the rename fails.
  write_tree_file(layout::updates_dir(root_.path()) / "current.json" / "x", "");
  auto outcome = update::run_update_inner(request());
  EXPECT_TRUE(error_of(outcome).starts_with("failed to commit update state: failed to commit update state: "))
      << error_of(outcome);
  EXPECT_TRUE(error_of(outcome).ends_with("; restored previous version, data, and runtime state"));
  EXPECT_EQ(version_of(bundle()), "2.3.4");
  EXPECT_TRUE(backups().empty());
}

TEST_F(Install, checks_before_the_stop_leave_the_service_and_bundle_untouched) {
  struct Case {
    std::string name;
    std::function<void(Install&)> arrange;
    std::string error;
  };
  int held_fd = -1;
  const Case cases[] = {
      {"not newer",
       [](Install& t) {
         json m = t.manifest();
         m["version"] = "2.3.4";
         m["commit"] = "aaaaaaa";
         t.publish(m);
       },
       "candidate version 2.3.4 is not newer than current version 2.3.4"},
      {"archive of another version",
       [](Install& t) {
         json m = t.manifest();
         m["version"] = "2.3.4";
         m["commit"] = "ccccccc";
         m["built_at"] = "2031-01-01T00:00:00Z";
         t.publish(m);
       },
       "update archive version 2.3.5 does not match metadata 2.3.4"},
      {"lock held",
       [&held_fd](Install& t) {
         auto path = update::InstallLock::lock_path(t.bundle());
         held_fd = ::open(path->c_str(), O_RDWR | O_CREAT, 0600);
         ::flock(held_fd, LOCK_EX);
       },
       "another update transaction is already replacing this Kestrune; replacement not entered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish(manifest());
    journal_ = Journal{};
    c.arrange(*this);
    EXPECT_EQ(error_of(update::run_update_inner(request())), c.error);
    EXPECT_TRUE(journal_.ran.empty());
    EXPECT_EQ(version_of(bundle()), "2.3.4");
    for (const auto& name : beside_bundle()) EXPECT_TRUE(name == app_name || name.ends_with(".lock")) << name;
  }
  ::close(held_fd);
}

TEST_F(Install, a_rebuild_of_the_installed_version_must_be_the_build_the_manifest_names) {
  // The installed 2.3.4 was built 2030-01-01 by aaaaaaa.
  publish(manifest("rebuild.zip", "2.3.4", "ccccccc", "2031-01-01T00:00:00Z"));
  auto outcome = update::run_update_inner(request());
  ASSERT_THAT(outcome, Succeeded());
  EXPECT_EQ(outcome->version, "2.3.4");
  EXPECT_NE(read_file(bundle() / "Contents" / "Info.plist").find("ccccccc"), std::string::npos);

  fs::remove_all(bundle());
  make_bundle(bundle(), "2.3.4", "aaaaaaa");
  journal_ = Journal{};
  publish(manifest("rebuild-later.zip", "2.3.4", "ccccccc", "2031-01-01T00:00:00Z"));
  EXPECT_EQ(error_of(update::run_update_inner(request())), "update archive commit or build time does not match metadata");
  EXPECT_TRUE(journal_.ran.empty()) << "the Service was never stopped";
  EXPECT_NE(read_file(bundle() / "Contents" / "Info.plist").find("aaaaaaa"), std::string::npos);
}

TEST_F(Install, the_lock_is_one_file_per_bundle_and_never_a_link) {
  const auto plain = update::InstallLock::lock_path(bundle());
  ASSERT_THAT(plain, Succeeded());
  fs::create_directory_symlink(apps_.path(), root_ / "apps-link");
  EXPECT_EQ(*update::InstallLock::lock_path(root_ / "apps-link" / "." / app_name), *plain);
  EXPECT_EQ(error_of(update::InstallLock::lock_path(app_name)), "current App path has no parent directory");

  auto first = update::InstallLock::acquire(bundle());
  ASSERT_THAT(first, Succeeded());
  struct stat st {};
  ASSERT_EQ(::stat(plain->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(error_of(update::InstallLock::acquire(root_ / "apps-link" / app_name)),
            "another update transaction is already replacing this Kestrune; replacement not entered");

  // A link planted at the lock's name is not followed.
  TempDir other;
  make_bundle(other / app_name, "2.3.4", "aaaaaaa");
  const auto planted = update::InstallLock::lock_path(other / app_name);
  fs::create_symlink(root_ / "victim", *planted);
  EXPECT_TRUE(error_of(update::InstallLock::acquire(other / app_name)).starts_with("failed to open install lock: "));
  EXPECT_FALSE(fs::exists(root_ / "victim"));
}

TEST_F(Install, staging_names_skip_existing_ones_and_count_on) {
  auto first = update::create_exclusive_staging(apps_.path(), "abc");
  ASSERT_THAT(first, Succeeded());
  const std::string stem = ".Kestrune.update-" + std::to_string(::getpid()) + "-abc-";
  const std::string name = first->filename().string();
  ASSERT_TRUE(name.starts_with(stem)) << name;
  const std::uint64_t n = std::stoull(name.substr(stem.size()));
  fs::create_directory(apps_ / (stem + std::to_string(n + 1)));
  auto second = update::create_exclusive_staging(apps_.path(), "abc");
  ASSERT_THAT(second, Succeeded());
  EXPECT_EQ(second->filename().string(), stem + std::to_string(n + 2));
  struct stat st {};
  ASSERT_EQ(::stat(second->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(error_of(update::create_exclusive_staging(apps_ / "missing", "abc"))
                  .starts_with("failed to create update staging directory: "));
}

TEST_F(Install, the_staging_guard_removes_its_tree_unless_disarmed) {
  write_tree_file(apps_ / "s1" / "a" / "b", "x");
  write_tree_file(apps_ / "s2" / "a", "x");
  {
    update::StagingGuard armed(apps_ / "s1");
    update::StagingGuard disarmed(apps_ / "s2");
    disarmed.disarm();
  }
  EXPECT_FALSE(fs::exists(apps_ / "s1"));
  EXPECT_TRUE(fs::exists(apps_ / "s2" / "a"));
}

TEST_F(Install, new_executables_must_report_the_commit) {
  // kestrune_cli answers --version with this build's commit.
  EXPECT_THAT(update::verify_new_shell_runs(bundle(), build_settings::commit), Succeeded());
  EXPECT_EQ(error_of(update::verify_new_shell_runs(bundle(), "0000000")),
            "new Service component Kestrune version does not match update metadata");
  fs::remove(bundle() / "Contents" / "MacOS" / "bin" / "kestrune");
  fs::copy_file("/bin/true", bundle() / "Contents" / "MacOS" / "bin" / "kestrune");
  EXPECT_EQ(error_of(update::verify_new_shell_runs(bundle(), build_settings::commit)),
            "new Service component bin/kestrune version does not match update metadata");
}

// A component that never answers fails through the runner's time-out: 3 s,
// or in test builds the milliseconds of KESTRUNE_TEST_VERSION_PROBE_MS, which
// lets the end-to-end updates of sanitized programs wait on a loaded machine.
TEST_F(Install, a_new_executable_that_never_answers_fails_after_the_version_bound) {
  const fs::path first = bundle() / "Contents" / "MacOS" / "Kestrune";
  fs::remove(first);
  write_tree_file(first, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(first, fs::perms(0755));
  const std::string timed_out = "helper process execution or output read timed out (exited: false";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(error_of(update::verify_new_shell_runs(bundle(), build_settings::commit)).starts_with(timed_out));
  EXPECT_GE(std::chrono::steady_clock::now() - started, update::version_probe_timeout);
  if (!build_settings::test_hooks) return;
  // The hook's bound is what the runner waits then: a component that takes
  // longer than 3 s to answer passes.
  ScopedEnv bound("KESTRUNE_TEST_VERSION_PROBE_MS", "60000");
  write_tree_file(first, "#!/bin/sh\nsleep 4\nexec '" + test_program("kestrune_cli").string() + "' \"$@\"\n");
  EXPECT_THAT(update::verify_new_shell_runs(bundle(), build_settings::commit), Succeeded());
}

TEST_F(Install, only_bundles_in_an_applications_folder_are_registered) {
  ScopedEnv home("HOME", root_.path().string());
  fs::create_directories(root_ / "Applications");
  make_bundle(root_ / "Applications" / app_name, "2.3.4", "aaaaaaa");
  update::refresh_macos_bundle_registration(bundle());
  EXPECT_FALSE(fs::exists(standins_ / "lsregister.log"));
  update::refresh_macos_bundle_registration(root_ / "Applications" / "." / app_name);
  EXPECT_EQ(read_file(standins_ / "lsregister.log"),
            "-f\t" + (root_ / "Applications" / "." / app_name).string() + "\n");
}

TEST_F(Install, rollback_puts_the_old_bundle_back_with_or_without_a_new_one) {
  make_bundle(apps_ / "old.backup", "2.3.4", "aaaaaaa");
  fs::remove_all(bundle());
  make_bundle(bundle(), "2.3.5", "bbbbbbb");
  ASSERT_THAT(update::rollback_app(bundle(), apps_ / "old.backup"), Succeeded());
  EXPECT_EQ(version_of(bundle()), "2.3.4");
  EXPECT_FALSE(fs::exists(apps_ / "old.backup"));

  fs::rename(bundle(), apps_ / "old.backup");
  ASSERT_THAT(update::rollback_app(bundle(), apps_ / "old.backup"), Succeeded());
  EXPECT_EQ(version_of(bundle()), "2.3.4");

  const std::string missing = (apps_ / "none.backup").string();
  EXPECT_TRUE(error_of(update::rollback_app(bundle(), apps_ / "none.backup")).starts_with("failed to restore previous version: "));
  EXPECT_TRUE(error_of(update::rollback_app(bundle(), apps_ / "none.backup")).ends_with("; backup kept at " + missing));
}

TEST_F(Install, finishing_and_restoring_texts) {
  Journal journal;
  EXPECT_THAT(update::finish_committed_update(apps_ / "never-there.backup", journal.step("resume")), Succeeded());
  journal.fails["resume"] = "refused";
  EXPECT_EQ(error_of(update::finish_committed_update(journal.step("resume"))),
            "new version committed, but failed to resume Service management state: refused; old backup preserved");
  EXPECT_EQ(update::restore_stopped_runtime("cause", journal.step("restart")),
            "cause; installation files and data are unchanged, restored previous runtime state");
  journal.fails["restart"] = "E";
  EXPECT_EQ(update::restore_stopped_runtime("cause", journal.step("restart")),
            "cause; installation files and data are unchanged, failed to restore previous runtime state: E");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

kestrune::Result<service_update::AgentIdentities> two_agents(const fs::path&) {
  return service_update::AgentIdentities(2);
}

// The stop step with no daemon answering: a free service.lock means nothing
// serves the data root; a lock held by a process that does not answer
// means the step cannot confirm that and fails with the connection failure.
TEST(RecoverySteps, stop_step_without_a_daemon_depends_on_service_lock) {
  TempDir root;
  EXPECT_THAT(update::stop_step(root.path())(), Succeeded());
  EXPECT_THAT(service_update::detach(root.path(), &two_agents), Succeeded());
  EXPECT_EQ(service_update::detach(root.path(), &two_agents)->size(), 2u);

  Child holder({test_program("hold_lock").string(), layout::service_lock(root.path()).string()});
  ASSERT_EQ(holder.read_line(), "held");
  const auto unanswered = remote::HostClient::connect_with_timeouts(root.path(), 500ms, 30'000ms);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(error_of(update::stop_step(root.path())()), unanswered.error());
}

}  // namespace
