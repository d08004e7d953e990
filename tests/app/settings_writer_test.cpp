// The settings writer: what it writes (read back by Python's own TOML
// reader), what it merges, what it refuses, its file lock and the login
// item and reload steps after a save.
#include "settings_writer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "base/guarded.hpp"
#include "base/poll.hpp"
#include "foundation/layout.hpp"
#include "process/login_item.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using settings_writer::SettingsChange;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Only the start of the message is compared, since the cause that follows it depends on how
// reaching the daemon failed.
constexpr std::string_view reload_prefix = "更新源已保存，Service 重新读取失败：";

// The file as Python's tomllib reads it, with each table's keys in file order.
nlohmann::json read_with_tomllib(const fs::path& file) {
  // The script turns each table into an object with 'keys' and 'values', because nlohmann::json
  // sorts object keys and would lose the order in the file. A [log] table with level = "debug"
  // becomes {"keys": ["level"], "values": {"level": "debug"}}, so a nested value is reached
  // through "values" at each level.
  const auto run = testsupport::run_program(
      {"python3", "-c",
       "import json, sys, tomllib\n"
       "def walk(v):\n"
       "    return {'keys': list(v.keys()), 'values': {k: walk(x) for k, x in v.items()}} if isinstance(v, dict) "
       "else v\n"
       "print(json.dumps(walk(tomllib.load(open(sys.argv[1], 'rb')))))\n",
       file.string()});
  // Python's own error text is shown when it rejects the file. The output is then empty and the
  // parse below throws, which ends the test.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return nlohmann::json::parse(run.out);
}

// Uses lstat so that a link reports its own mode and not that of its target. If the call fails,
// the expectation is recorded and the zeroed structure gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A data root, a HOME and the stand-ins' state of its own; the application
// state's two locks.
class SettingsWriter : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path toml() const { return layout::service_settings(root_.path()); }
  // Hands the change the fixture's root and both guarded values, so a test can check the file on
  // disk and the state in memory after the same call.
  kestrune::Status apply(const SettingsChange& change) {
    return change.apply({root_.path(), settings_, settings_error_});
  }
  // Returns a copy taken under the lock, and the lock is released on return, so a test can compare
  // the value at leisure without blocking a writer.
  settings::Settings in_force() {
    auto guard = settings_.lock();
    return *guard;
  }

  // Declared first because the environment values below are built from its path during
  // construction.
  TempDir root_;
  ScopedEnv data_root_env_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
  // The login item tests write below HOME, so it points into the temporary directory and the real
  // user's login items stay untouched. The folder itself is not created here.
  ScopedEnv home_env_{"HOME", (root_ / "home").string()};
  ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
  kestrune::Guarded<settings::Settings> settings_;
  // Starts with an earlier error so that a test can tell the outcomes apart: a change that is
  // saved clears it, while an empty change or a corrupt file leaves exactly this text.
  kestrune::Guarded<std::optional<std::string>> settings_error_{std::in_place, "corrupt settings file: earlier"};
};

TEST_F(SettingsWriter, writes_every_key_in_order_and_tomllib_reads_it_back) {
  settings::Settings all;
  all.launch_at_login = false;
  // Puts the characters that a TOML string must escape, a quote, a backslash, a tab and a control
  // character, next to a non-ASCII letter that has to come back unchanged.
  all.update_base = "https://dl.example.com/a \"quoted\" \\ path\t\x01 ü";
  all.cloud_base_url = "https://app.example.com";
  all.early_access = true;
  all.auto_update_service = false;
  all.theme = "dark";
  all.locale = "zh-TW";
  all.log.dir = "~/logs";
  all.log.rotation_interval = "90m";
  all.log.max_total_bytes = 200'000'000;
  ASSERT_TRUE(settings::save_locked(root_.path(), all));

  const auto read = read_with_tomllib(toml());
  // The log table has to come last: in TOML, each key after a [log] header belongs to that table
  // until the next header, so a plain setting written after it would be read as log.theme, for
  // example.
  EXPECT_EQ(read["keys"], nlohmann::json({"launch_at_login", "update_base", "cloud_base_url", "early_access",
                                          "auto_update_service", "theme", "locale", "log"}));
  const auto& v = read["values"];
  EXPECT_EQ(v["launch_at_login"], false);
  EXPECT_EQ(v["update_base"], all.update_base);
  EXPECT_EQ(v["cloud_base_url"], all.cloud_base_url);
  EXPECT_EQ(v["early_access"], true);
  EXPECT_EQ(v["auto_update_service"], false);
  EXPECT_EQ(v["theme"], "dark");
  EXPECT_EQ(v["locale"], "zh-TW");
  // The three log keys that were not set are left out and not written with a default, so the file
  // holds just what was chosen for the log.
  EXPECT_EQ(v["log"]["keys"], nlohmann::json({"dir", "rotation_interval", "max_total_bytes"}));
  EXPECT_EQ(v["log"]["values"]["max_total_bytes"], 200'000'000);
  EXPECT_EQ(mode_of(toml()), 0600u);
  // And our own reader agrees.
  EXPECT_EQ(settings::load(root_.path()), all);
}

// Covers the level, retention_hours and max_file_bytes keys that the test before leaves unset, and
// with them the full order of the log table.
TEST_F(SettingsWriter, writes_all_six_log_keys_in_their_order) {
  settings::Settings all;
  all.log = {.dir = "/var/tmp/k", .level = "warn", .rotation_interval = "2h", .retention_hours = 24,
             .max_file_bytes = 1'000'000, .max_total_bytes = 20'000'000};
  ASSERT_TRUE(settings::save_locked(root_.path(), all));
  const auto log = read_with_tomllib(toml())["values"]["log"];
  EXPECT_EQ(log["keys"], nlohmann::json({"dir", "level", "rotation_interval", "retention_hours", "max_file_bytes",
                                         "max_total_bytes"}));
  EXPECT_EQ(log["values"]["retention_hours"], 24);
  EXPECT_EQ(log["values"]["max_file_bytes"], 1'000'000);
  EXPECT_EQ(settings::load(root_.path()), all);
}

// A file past the reader's cap would stop the daemon and every later
// change: it is refused, and the file on disk stays usable.
TEST_F(SettingsWriter, refuses_a_change_the_reader_could_not_read_back) {
  testsupport::write_file(toml(), "theme = \"light\"\n");
  // The address prefix is 23 characters long, so this value alone is 23 bytes over the cap before
  // the other settings are counted.
  const std::string huge = "https://dl.example.com/" + std::string(settings::max_settings_file_bytes, 'a');
  EXPECT_EQ(testsupport::error_of(apply(SettingsChange{.update_base = huge})),
            "failed to write settings: settings would be larger than 1048576 bytes");
  EXPECT_EQ(testsupport::read_file(toml()), "theme = \"light\"\n");
  // The settings in memory must not run ahead of the file: after a failed write they still hold
  // the old value.
  EXPECT_EQ(in_force().update_base, "");
  // A small change afterwards succeeds, which shows that the refusal left behind neither a held
  // lock nor a file that cannot be read.
  ASSERT_TRUE(apply(SettingsChange{.theme = "dark"}));
  EXPECT_EQ(settings::load(root_.path())->theme, "dark");
}

TEST_F(SettingsWriter, refuses_what_the_reader_would_refuse_and_writes_nothing) {
  testsupport::write_file(toml(), "theme = \"light\"\n");
  struct Case {
    std::function<void(settings::Settings&)> change;
    std::string failure;
  };
  // The first four cases break the rules for setting values. The last two pass those rules and
  // fail when turned into TOML, whose strings must be valid UTF-8 and whose integers are signed
  // 64-bit, so UINT64_MAX does not fit.
  const std::vector<Case> cases = {
      {[](auto& s) { s.theme = "neon"; }, "invalid appearance setting"},
      {[](auto& s) { s.locale = "pt"; }, "invalid language setting"},
      {[](auto& s) { s.cloud_base_url = "ftp://x"; }, "invalid cloud_base_url setting"},
      {[](auto& s) { s.log.retention_hours = 0; }, "log.retention_hours must be positive"},
      {[](auto& s) { s.update_base = "https://x/\xff"; }, "failed to serialize settings: update_base: string is not valid UTF-8"},
      {[](auto& s) { s.log.max_file_bytes = s.log.max_total_bytes = UINT64_MAX; },
       "failed to serialize settings: max_file_bytes: integer is out of range for TOML"},
  };
  for (const auto& c : cases) {
    // Each case starts from default settings, so the failure can only come from the one change
    // made to them.
    settings::Settings bad;
    c.change(bad);
    EXPECT_EQ(testsupport::error_of(settings::save_locked(root_.path(), bad)), c.failure);
    EXPECT_EQ(testsupport::read_file(toml()), "theme = \"light\"\n");
    // No temporary file may remain either, as the values are refused before anything is left on
    // disk.
    EXPECT_FALSE(fs::exists(layout::service_settings_temp(root_.path())));
  }
}

TEST_F(SettingsWriter, a_change_merges_into_the_file_on_disk) {
  // Written by another copy after this one loaded: unknown keys and an empty
  // cloud address go, the log table stays as it was.
  testsupport::write_file(toml(),
                          "theme = \"light\"\ncloud_base_url = \"\"\nfuture_key = 1\nearly_access = true\n"
                          "[log]\nlevel = \"debug\"\n");
  ASSERT_TRUE(apply(SettingsChange{.locale = "fr"}));
  const auto read = read_with_tomllib(toml());
  // Settings missing from the old file, such as launch_at_login and update_base, are now written
  // with their defaults, while future_key and the empty cloud_base_url are gone. The keys come out
  // in the writer's order, not in that of the old file.
  EXPECT_EQ(read["keys"], nlohmann::json({"launch_at_login", "update_base", "early_access", "auto_update_service",
                                          "theme", "locale", "log"}));
  EXPECT_EQ(read["values"]["theme"], "light");
  EXPECT_EQ(read["values"]["locale"], "fr");
  EXPECT_EQ(read["values"]["early_access"], true);
  EXPECT_EQ(read["values"]["log"]["values"], nlohmann::json({{"level", "debug"}}));
  // What is in force after a change is the merged result, including the theme and log level that
  // came from disk, and not the earlier state in memory plus the new locale.
  EXPECT_EQ(in_force(), *settings::load(root_.path()));
  EXPECT_EQ(*settings_error_.lock(), std::nullopt);
}

TEST_F(SettingsWriter, which_changes_ask_the_daemon_to_reload) {
  // No daemon runs: a change that needs a reload is saved and reports that
  // the daemon did not confirm; one that needs none succeeds.
  struct Case {
    std::string name;
    SettingsChange change;
    bool reload;
  };
  // The cases run one after another on the same file, so their values add up and the read after
  // the loop can check them together. An update base set to "" still counts as a change although
  // the default is empty as well: a field that is present differs from one that is left out.
  const std::vector<Case> cases = {
      {"theme", {.theme = "dark"}, false},
      {"locale", {.locale = "ja"}, false},
      {"auto update", {.auto_update_service = false}, true},
      {"early access", {.early_access = true}, true},
      {"cleared update base", {.update_base = ""}, true},
  };
  for (const auto& c : cases) {
    const auto result = apply(c.change);
    if (c.reload) {
      // The error speaks of the reload alone. The reads after the loop show that the value was
      // saved all the same.
      EXPECT_TRUE(testsupport::error_of(result).starts_with(reload_prefix)) << c.name << ": " << result.error();
    } else {
      EXPECT_TRUE(result) << c.name << ": " << testsupport::error_of(result);
    }
  }
  const auto read = read_with_tomllib(toml());
  EXPECT_EQ(read["values"]["theme"], "dark");
  EXPECT_EQ(read["values"]["locale"], "ja");
  EXPECT_EQ(read["values"]["auto_update_service"], false);
  EXPECT_EQ(read["values"]["early_access"], true);
  // An empty update_base is written out, unlike an empty cloud_base_url, which the merge test sees
  // dropped.
  EXPECT_EQ(read["values"]["update_base"], "");
}

TEST_F(SettingsWriter, an_empty_change_touches_nothing) {
  // A change without fields succeeds before the lock is taken, so not even the lock file appears,
  // and an earlier error is not cleared by it.
  ASSERT_TRUE(apply(SettingsChange{}));
  EXPECT_FALSE(fs::exists(toml()));
  EXPECT_FALSE(fs::exists(layout::settings_lock(root_.path())));
  EXPECT_EQ(*settings_error_.lock(), "corrupt settings file: earlier");
}

TEST_F(SettingsWriter, a_corrupt_file_is_left_alone) {
  // The loop adds 59,999 times ".a", which makes a table header nested 60,000 levels deep. The
  // file is about 120 kB, far below the size cap, so it is the nesting that must be refused. A
  // reader that recursed once per level without a limit could run out of stack here.
  std::string deep = "[a";
  for (int i = 1; i < 60'000; ++i) deep += ".a";
  for (const std::string& text : {std::string("theme = [\n"), deep + "]\n"}) {
    testsupport::write_file(toml(), text);
    // The file is read before it is replaced. If a failed read were treated as empty settings, the
    // save would wipe out what the user could still repair by hand.
    const auto result = apply(SettingsChange{.theme = "dark"});
    EXPECT_TRUE(testsupport::error_of(result).starts_with("corrupt settings file: ")) << testsupport::error_of(result);
    EXPECT_EQ(testsupport::read_file(toml()), text);
    // The failure goes to the caller alone; the stored error keeps its earlier text.
    EXPECT_EQ(*settings_error_.lock(), "corrupt settings file: earlier");
  }
}

TEST_F(SettingsWriter, login_item_follows_the_switch) {
  // The item starts the program that registered it: a small one of its own.
  const fs::path program = testsupport::test_program("settings_change");
  // The child program inherits the data root and HOME set by the fixture, so it works on the same
  // files that the checks below read.
  const auto on = testsupport::run_program({program.string(), "on"});
  ASSERT_EQ(on.out, "ok\n") << on.err;
  const auto plist = login_item::plist_path();
  ASSERT_TRUE(plist);
  // The entry must name the small program, not this test binary, together with the --background
  // argument it is to be started with.
  EXPECT_EQ(login_item::current_program_arguments(testsupport::read_file(*plist)),
            login_item::expected_program(program, {"--background"}));
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::loaded);

  const auto off = testsupport::run_program({program.string(), "off"});
  ASSERT_EQ(off.out, "ok\n") << off.err;
  // Switching off deletes the property list itself, and the status then tells a missing file from
  // a loaded item.
  EXPECT_FALSE(fs::exists(*plist));
  EXPECT_EQ(login_item::status().kind, login_item::ItemStatus::Kind::plist_missing);
  EXPECT_EQ(read_with_tomllib(toml())["values"]["launch_at_login"], false);
}

TEST_F(SettingsWriter, an_unreadable_program_path_is_reported_with_its_cause) {
  // The program path is passed in as a result, so a failure to find it can be given directly. The
  // message joins the login item prefix, the step that failed and the system's text for EACCES.
  EXPECT_EQ(testsupport::error_of(settings_writer::apply_login_item(true, kestrune::fail(kestrune::errno_text(EACCES)))),
            "开机启动未能生效：读取程序路径失败：" + kestrune::errno_text(EACCES));
}

TEST_F(SettingsWriter, both_failures_are_reported_and_the_values_stay_saved) {
  // A file where the LaunchAgents folder must be makes the install fail.
  fs::create_directories(root_ / "home");
  testsupport::write_file(root_ / "home" / "Library", "not a folder");
  // Needs both steps after the save: launch_at_login installs the login item and early_access asks
  // the daemon to reload. The first fails on the blocked folder, the second because no daemon
  // runs, and the failure of one must not keep the other from being tried.
  const auto result = apply(SettingsChange{.launch_at_login = true, .early_access = true});
  const std::string text = testsupport::error_of(result);
  // The separator is a full-width semicolon that takes several bytes in UTF-8, so the code below
  // skips its size and not a single character.
  const std::string joiner = "；";
  const auto split = text.find(joiner);
  ASSERT_NE(split, std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("开机启动未能生效：failed to create login item directory: ")) << text;
  EXPECT_TRUE(text.substr(split + joiner.size()).starts_with(reload_prefix)) << text;
  const auto read = read_with_tomllib(toml());
  // The save comes before the two steps, so their failures do not undo it on disk or in memory.
  EXPECT_EQ(read["values"]["launch_at_login"], true);
  EXPECT_EQ(read["values"]["early_access"], true);
  EXPECT_TRUE(in_force().early_access);
}

TEST_F(SettingsWriter, never_follows_links_of_its_lock_or_temporary_file) {
  // The mode 0644 set below differs from the private 0600 of the writer's own files, so a change
  // of mode made through a link would show as well as a change of content.
  const fs::path elsewhere = root_ / "elsewhere";
  testsupport::write_file(elsewhere, "keep");
  ::chmod(elsewhere.c_str(), 0644);

  // A stale temporary file, even a link, is replaced; what it pointed at stays.
  fs::create_symlink(elsewhere, layout::service_settings_temp(root_.path()));
  ASSERT_TRUE(apply(SettingsChange{.theme = "dark"}));
  EXPECT_EQ(testsupport::read_file(elsewhere), "keep");
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  EXPECT_EQ(read_with_tomllib(toml())["values"]["theme"], "dark");
  // The lock file stays on disk after the save and is private like the settings file.
  EXPECT_EQ(mode_of(layout::settings_lock(root_.path())), 0600u);

  // The save above left a real lock file, and a link cannot be created over an existing name.
  fs::remove(layout::settings_lock(root_.path()));
  fs::create_symlink(elsewhere, layout::settings_lock(root_.path()));
  // Unlike a stale temporary file, a link in the lock's place is not replaced but refused. ELOOP
  // is what open reports for a link when it is told not to follow one.
  EXPECT_EQ(testsupport::error_of(apply(SettingsChange{.theme = "light"})),
            "failed to open settings lock: " + kestrune::errno_text(ELOOP));
  EXPECT_EQ(mode_of(elsewhere), 0644u);
  // Without the lock nothing is written, so the theme from the earlier change is still there.
  EXPECT_EQ(read_with_tomllib(toml())["values"]["theme"], "dark");
}

TEST_F(SettingsWriter, a_second_writer_waits_for_the_lock_and_merges_the_first_ones_result) {
  auto acquired = settings::SettingsLock::acquire(root_.path());
  ASSERT_TRUE(acquired);
  // Held in an optional so that the test can release the lock at a chosen moment with reset() and
  // not at the end of the scope.
  std::optional<settings::SettingsLock> held(std::move(*acquired));
  // Atomic because this thread polls it while the other one runs. The result itself is a plain
  // value and may be read only after the join.
  std::atomic<bool> done{false};
  kestrune::Status result;
  std::thread second([&] {
    result = apply(SettingsChange{.locale = "ko"});
    done = true;
  });
  // Still waiting a while later; then the first writer's file lands.
  EXPECT_FALSE(testsupport::wait_until([&] { return done.load(); }, std::chrono::milliseconds(200)));
  // The file appears while the second writer is still waiting. Had that writer read the settings
  // before getting the lock, it would save them without this theme and the last check would fail.
  testsupport::write_file(toml(), "theme = \"light\"\n");
  held.reset();
  second.join();
  // A locale change needs no reload, so the second writer succeeds although no daemon runs.
  ASSERT_TRUE(result) << result.error();
  const auto read = read_with_tomllib(toml());
  EXPECT_EQ(read["values"]["theme"], "light");
  EXPECT_EQ(read["values"]["locale"], "ko");
}

}  // namespace
