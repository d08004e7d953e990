// Starting the shell update helper, with a small helper script in the
// bundle's place: as a direct child read from its standard output, and as
// the daemon's ".updater" job through the launchctl stand-in, reporting
// through a result file.
#include "update/helper_launch.hpp"

#include <csignal>
#include <sys/stat.h>

#include "base/text.hpp"
#include "foundation/layout.hpp"
#include "process/launchd_host.hpp"
#include "support/launchctl_standin.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using kestrune::json::Value;
using namespace std::chrono_literals;
using testsupport::ScopedEnv;

// Writes the result file as the helper does: a temporary sibling renamed
// into place.
const std::string write_result =
    "tmp=\"$(dirname \"$KESTRUNE_SERVICE_UPDATE_RESULT_FILE\")/.service-update-result-tmp-$$.json\"\n"
    "printf '%s' \"$OUTCOME\" > \"$tmp\" && mv \"$tmp\" \"$KESTRUNE_SERVICE_UPDATE_RESULT_FILE\"\n";

class HelperLaunch : public ::testing::Test {
 protected:
  [[nodiscard]] fs::path root() const { return dir_ / "root"; }
  // The space in the name makes sure that paths are passed on as whole arguments.
  [[nodiscard]] fs::path bundle() const { return dir_ / "Kestrune Service.app"; }
  [[nodiscard]] fs::path helper() const { return bundle() / "Contents/MacOS/kestrune-desktop-hostd"; }

  // The bundle's daemon program becomes a shell script; "{dir}" in `body`
  // names the test's directory.
  void install_helper(std::string body) const {
    // Each pass searches from the start again and replaces the five characters of "{dir}". The
    // loop ends because the directory's path does not itself contain that text.
    for (std::size_t at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}"))
      body.replace(at, 5, dir_.path().string());
    testsupport::write_tree_file(helper(), "#!/bin/sh\n" + body);
    ::chmod(helper().c_str(), 0755);
  }
  // The scripts signal the test through marker files in this directory, such as "detached",
  // "logged" and "ran".
  [[nodiscard]] bool dir_has(const std::string& name) const { return fs::exists(dir_ / name); }

  // Declared first because the members below take their paths from it, and so removed last, after
  // they are gone.
  testsupport::TempDir dir_;
  testsupport::EndsWhatNames ends_{dir_.path()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  // Both variables are cleared so that the environment of the machine cannot choose how the helper
  // is started.
  ScopedEnv launchd_unset_{"KESTRUNE_HOSTD_USE_LAUNCHD", std::nullopt};
  ScopedEnv direct_{"KESTRUNE_HOSTD_DIRECT_LAUNCH", std::nullopt};
};

// ---------------------------------------------------------------- direct child

TEST_F(HelperLaunch, a_direct_child_reports_through_its_standard_output) {
  struct Case {
    std::string name;
    std::string script;
    std::string expected;  // the result's JSON, or "error: " and the text
  };
  // A missing "result" gives null, and an "error" counts only when it is a string, so the number 7
  // is passed over and the result 1 stands. When the helper fails, its standard output is ignored
  // and its standard error is quoted with the line feed kept. `kill -KILL $$` makes the shell kill
  // itself. The octal 377 is the byte 0xFF, which is replaced by U+FFFD.
  const std::vector<Case> cases = {
      {"result", R"(printf '{"result":{"gui_handoff":"caller_gui","version":"2.3.5"}}\n')",
       R"({"gui_handoff":"caller_gui","version":"2.3.5"})"},
      {"no result member", "echo '{}'", "null"},
      {"error wins over result", R"(echo '{"error":"boom","result":{"version":"2.3.5"}}')", "error: boom"},
      {"an error that is no text", R"(echo '{"error":7,"result":1}')", "1"},
      {"failed with its standard error", "echo 'half' ; echo 'disk full' >&2 ; exit 3",
       "error: shell update helper exited (exit status: 3): disk full\n"},
      {"crashed without output", "kill -KILL $$", "error: shell update helper exited (signal: 9 (SIGKILL)): "},
      {"invalid UTF-8 on standard error", "printf 'bad \\377 byte' >&2 ; exit 1",
       "error: shell update helper exited (exit status: 1): bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    install_helper(c.script + "\n");
    auto outcome = service_update::invoke_for_bundle(root(), bundle(), true);
    // Success and failure are folded into one string so that a single column of the table can
    // state either.
    EXPECT_EQ(outcome ? outcome->dump() : "error: " + outcome.error(), c.expected) << c.name;
  }
}

TEST_F(HelperLaunch, output_that_is_no_json_names_the_parser_failure) {
  install_helper("echo 'not json'\n");
  auto outcome = service_update::invoke_for_bundle(root(), bundle(), false);
  ASSERT_FALSE(outcome);
  // What follows the prefix is the JSON parser's own message, so it is not compared.
  EXPECT_TRUE(outcome.error().starts_with("invalid shell update helper response: ")) << outcome.error();
}

TEST_F(HelperLaunch, the_child_gets_the_mode_the_data_root_and_the_caller_flag_only_when_asked) {
  // `${VAR-unset}` prints "unset" only for a variable that does not exist; an empty one would
  // leave nothing between the bars. `read` fails at once on an empty standard input, so the extra
  // line appears only if the helper was given data.
  install_helper(
      "printf '%s|%s|%s|' \"$*\" \"$KESTRUNE_DESKTOP_DATA_ROOT\" \"${KESTRUNE_SERVICE_UPDATE_CALLER-unset}\" "
      "> {dir}/seen\n"
      "if read line; then echo 'stdin had data' >> {dir}/seen; fi\n"
      "echo '{}'\n");
  // An inherited caller flag must not make a daemon's helper think the
  // desktop application relaunches itself.
  ScopedEnv inherited("KESTRUNE_SERVICE_UPDATE_CALLER", "gui");
  ASSERT_TRUE(service_update::invoke_for_bundle(root(), bundle(), false));
  // Nothing follows the last bar, so standard input was empty. The script starts the file anew on
  // each run, which keeps the second comparison free of the first run's text.
  EXPECT_EQ(testsupport::read_file(dir_ / "seen"), "--apply-service-update|" + root().string() + "|unset|");
  ASSERT_TRUE(service_update::invoke_for_bundle(root(), bundle(), true));
  EXPECT_EQ(testsupport::read_file(dir_ / "seen"), "--apply-service-update|" + root().string() + "|gui|");
}

TEST_F(HelperLaunch, without_the_bundles_program_the_installed_daemon_program_is_run) {
  ScopedEnv installed("KESTRUNE_DESKTOP_HOSTD_BINARY", (dir_ / "missing-hostd").string());
  // The path is returned although no such file exists; the failure shows only at the launch below.
  EXPECT_EQ(service_update::helper_program(bundle()), dir_ / "missing-hostd");
  auto outcome = service_update::invoke_for_bundle(root(), bundle(), false);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("failed to launch shell update helper: ")) << outcome.error();
  install_helper("echo '{}'\n");
  // The variable is still set, so this shows that the bundle's own program comes first once it
  // exists.
  EXPECT_EQ(service_update::helper_program(bundle()), helper());
}

TEST_F(HelperLaunch, stale_result_files_are_removed_and_the_helpers_temporaries_stay) {
  const fs::path run = layout::run_dir(root());
  // Two of the five names are results and go. The others differ in one point each: a leading dot
  // with "tmp", another ending, or another name altogether.
  for (const char* name : {"service-update-result-1.json", "service-update-result-22.json",
                           ".service-update-result-tmp-9.json", "service-update-result-3.log", "other.json"})
    testsupport::write_tree_file(run / name, "{}");
  service_update::cleanup_stale_result_files(run);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(run)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{".service-update-result-tmp-9.json", "service-update-result-3.log",
                                          "other.json"}));
}

// ---------------------------------------------------------------- the daemon's job

class HostdHelperLaunch : public HelperLaunch {
 protected:
  // The property list of the ".updater" job.
  [[nodiscard]] std::string updater_plist() const {
    return testsupport::read_file(layout::launchd_plist(root(), launchd_host::label_for_root(root()) + ".updater"));
  }
  // The test's "detached" marker stands for the daemon having been detached. The default wait is
  // used unless a test shortens it.
  kestrune::Result<Value> invoke(service_update::ResultWait wait = {}) {
    return service_update::invoke_from_hostd(root(), bundle(), [this] { return dir_has("detached"); }, wait);
  }

  // Held in an optional so that a test can drop it halfway; the variable is then unset again, as
  // the base fixture left it.
  std::optional<ScopedEnv> use_launchd_{std::in_place, "KESTRUNE_HOSTD_USE_LAUNCHD", "1"};
  testsupport::LaunchctlStandin standin_{dir_ / "standins"};
};

TEST_F(HostdHelperLaunch, the_updater_job_reports_through_a_fresh_result_file) {
  const fs::path run = layout::run_dir(root());
  testsupport::write_tree_file(run / "service-update-result-5.json", R"({"error":"an earlier run"})");
  testsupport::write_tree_file(run / ".service-update-result-tmp-7.json", "{}");
  // The script gives up if the old result is still there when it starts, so the clean-up has to
  // come before the job and not after it. XPC_SERVICE_NAME is where launchd puts the label of the
  // job, which shows that the helper really ran as one.
  install_helper("if [ -e {dir}/root/run/service-update-result-5.json ]; then exit 1; fi\n"
                 "echo \"$*|$XPC_SERVICE_NAME\" > {dir}/seen\n"
                 "OUTCOME='{\"result\":{\"version\":\"2.3.5\"}}'\n" +
                 write_result);
  auto outcome = invoke();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"({"version":"2.3.5"})");
  const std::string label = launchd_host::label_for_root(root()) + ".updater";
  EXPECT_EQ(testsupport::read_file(dir_ / "seen"), "--apply-service-update|" + label + "\n");

  // One job, written by the property-list writer: the helper with its one
  // argument, the result file and the helper log named by one moment.
  const std::string plist = updater_plist();
  EXPECT_NE(plist.find("<string>" + helper().string() + "</string>\n    <string>--apply-service-update</string>\n"),
            std::string::npos)
      << plist;
  const auto at = plist.find("service-update-result-");
  ASSERT_NE(at, std::string::npos) << plist;
  // Twenty-two is the length of "service-update-result-", so for "service-update-result-123.json"
  // this yields "123". The same number must then rebuild the result path and the log path.
  const std::string nanos = plist.substr(at + 22, plist.find(".json", at) - at - 22);
  EXPECT_NE(plist.find("<key>KESTRUNE_SERVICE_UPDATE_RESULT_FILE</key>\n    <string>" +
                       layout::service_update_result(root(), std::stoull(nanos)).string() + "</string>"),
            std::string::npos)
      << plist;
  EXPECT_NE(plist.find("<key>StandardOutPath</key>\n  <string>/dev/null</string>"), std::string::npos) << plist;
  EXPECT_NE(plist.find("<key>StandardErrorPath</key>\n  <string>" +
                       layout::updater_log(root(), std::stoull(nanos)).string() + "</string>"),
            std::string::npos)
      << plist;

  // The result is read once and removed; the helper's temporary stays.
  EXPECT_FALSE(fs::exists(layout::service_update_result(root(), std::stoull(nanos))));
  // The earlier run's error was not taken for this run's outcome, and its file is gone.
  EXPECT_FALSE(fs::exists(run / "service-update-result-5.json"));
  EXPECT_TRUE(fs::exists(run / ".service-update-result-tmp-7.json"));
}

TEST_F(HostdHelperLaunch, a_result_file_outcome_is_read_as_the_helpers_outcome) {
  struct Case {
    std::string outcome;
    std::string expected;
  };
  // The outcome rules are those of a direct child: an error wins over a result, and a null result
  // is a success. The texts are put between single quotes in the script, so they must not contain
  // one.
  const std::vector<Case> cases = {
      {R"({"error":"signature mismatch","result":{"version":"2.3.5"}})", "error: signature mismatch"},
      {R"({"result":null})", "null"},
  };
  for (const Case& c : cases) {
    install_helper("OUTCOME='" + c.outcome + "'\n" + write_result);
    auto outcome = invoke();
    EXPECT_EQ(outcome ? outcome->dump() : "error: " + outcome.error(), c.expected) << c.outcome;
  }
  // The JSON breaks off after the colon. The file is complete as far as the rename goes, so this
  // is a parse failure and not a wait for more.
  install_helper("OUTCOME='{\"result\":'\n" + write_result);
  auto broken = invoke();
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("invalid shell update helper response: ")) << broken.error();
}

TEST_F(HostdHelperLaunch, a_helper_that_detaches_the_daemon_ends_the_wait_as_a_hand_off) {
  // The helper writes no result and outlives the test's bound, so only the marker can end the wait
  // with a hand-off.
  install_helper("touch {dir}/detached\nexec sleep 600\n");
  const auto started = std::chrono::steady_clock::now();
  auto outcome = invoke();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"({"handed_off":true})");
  // Far below the helper's 600 s of sleep, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
}

TEST_F(HostdHelperLaunch, a_silent_helper_times_out_with_the_start_of_its_log) {
  const std::string long_line(600, 'x');
  struct Case {
    std::string log;
    std::string excerpt;
  };
  // The log is trimmed before it is quoted, and one with nothing but blanks counts as empty. The
  // last row writes 600 characters in 1200 bytes and expects 512 of them, which is 1024 bytes; a
  // cut at 512 bytes would keep only 256.
  const std::vector<Case> cases = {
      {"printf '\\n  detach failed: busy\\n\\n' >&2", "detach failed: busy"},
      {"", "no helper output"},
      {"printf '  \\n' >&2", "no helper output"},
      // Characters, not bytes: each "é" is two bytes.
      {"printf '" + [] { std::string s; for (int i = 0; i < 600; ++i) s += "\xC3\xA9"; return s; }() + "' >&2",
       [] { std::string s; for (int i = 0; i < 512; ++i) s += "\xC3\xA9"; return s; }()},
  };
  for (const Case& c : cases) {
    // The marker is touched after the log is written, so its presence means that the log is
    // complete.
    install_helper(c.log + "\ntouch {dir}/logged\nexec sleep 600\n");
    // The marker of the row before would otherwise make this row's log seem written already.
    fs::remove(dir_ / "logged");
    auto outcome = invoke({.limit = 1s, .step = 100ms});
    // The helper may not have written its log yet when a loaded machine
    // started it late: wait for it and ask again.
    if (!dir_has("logged")) {
      ASSERT_TRUE(testsupport::wait_until([&] { return dir_has("logged"); }, 20s));
      outcome = invoke({.limit = 5s, .step = 100ms});
    }
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "isolated Service shell updater did not report before timeout: " + c.excerpt);
  }
}

TEST_F(HostdHelperLaunch, without_a_graphical_session_or_launchd_the_helper_runs_as_a_child) {
  // "none" is printed when no result file was named, which tells a direct child from the launchd
  // job. The outcome then has to come from standard output.
  install_helper("echo \"${KESTRUNE_SERVICE_UPDATE_RESULT_FILE-none}\" > {dir}/seen\n"
                 "echo '{\"result\":{\"version\":\"2.3.5\"}}'\n");
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  // The rows build on each other: the second removes the first one's marker, so the graphical
  // session is back and only the dropped variable decides.
  const std::vector<Case> cases = {
      {"no gui domain", [&] { standin_.script("no-gui-domain", ""); }},
      {"launchd not used", [&] {
         fs::remove(standin_.state() / "no-gui-domain");
         use_launchd_.reset();
       }},
  };
  for (const Case& c : cases) {
    c.arrange();
    auto outcome = invoke();
    ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
    EXPECT_EQ(outcome->dump(), R"({"version":"2.3.5"})") << c.name;
    EXPECT_EQ(testsupport::read_file(dir_ / "seen"), "none\n") << c.name;
  }
}

TEST_F(HostdHelperLaunch, a_launchd_failure_is_the_error_and_runs_no_helper) {
  // The error below carries the text after the first line, without the leading 5 that stands
  // alone.
  standin_.script("fail/bootstrap", "5\nBootstrap failed: 5: Input/output error\n");
  install_helper("touch {dir}/ran\necho '{}'\n");
  auto outcome = invoke();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(),
            "failed to register background host in launchd graphical session: Bootstrap failed: 5: Input/output "
            "error");
  // A failed registration is reported as it is; the helper is not started as a child instead.
  EXPECT_FALSE(dir_has("ran"));
}

TEST_F(HostdHelperLaunch, a_child_helper_that_detaches_the_daemon_is_left_running_as_a_hand_off) {
  use_launchd_.reset();
  // The process id is written before the marker, so it can be read as soon as the call returns.
  // `exec` keeps the id, so it belongs to the sleep that follows.
  install_helper("echo $$ > {dir}/pid\ntouch {dir}/detached\nexec sleep 600\n");
  auto outcome = invoke();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"({"handed_off":true})");
  const pid_t pid = std::stoi(testsupport::read_file(dir_ / "pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. The kill after it keeps
  // the sleep from outliving the test by minutes.
  EXPECT_EQ(::kill(pid, 0), 0) << "the helper still runs";
  ::kill(pid, SIGKILL);
}

}  // namespace
