/*
 * Covers how the background host is run as a launchd job, from choosing a label to auditing the
 * login session. A data root yields a label, the label and a filtered environment yield a property
 * list, and the launch writes that list and drives launchctl: probe the domain, boot out a loaded
 * job, bootstrap, kickstart. LaunchctlStandin answers in place of the real tool and can be
 * scripted to fail at a chosen step, so the order of steps can be read from the resulting errors.
 * CleanEnv has to come before a test's own variables, because it unsets the ones that would sway
 * the outcome.
 */
#include "process/launchd_host.hpp"

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/build_settings.hpp"
#include "platform/platform.hpp"
#include "support/launchctl_standin.hpp"
#include "support/test_support.hpp"

using namespace launchd_host;
using testsupport::LaunchctlStandin;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string hostd_label(build_settings::hostd_launchd_label);
const std::string dev_prefix(build_settings::dev_launchd_label_prefix);

// Environment variables that would change the outcomes, cleared per test.
struct CleanEnv {
  // A test that needs one of these set declares its own ScopedEnv later, so that it takes effect
  // over the cleared value and is undone first.
  ScopedEnv direct{"KESTRUNE_HOSTD_DIRECT_LAUNCH", std::nullopt};
  ScopedEnv use{"KESTRUNE_HOSTD_USE_LAUNCHD", std::nullopt};
  ScopedEnv xpc{"XPC_SERVICE_NAME", std::nullopt};
  ScopedEnv ssh_client{"SSH_CLIENT", std::nullopt};
  ScopedEnv ssh_connection{"SSH_CONNECTION", std::nullopt};
  ScopedEnv ssh_tty{"SSH_TTY", std::nullopt};
  ScopedEnv auth_sock{"SSH_AUTH_SOCK", std::nullopt};
  ScopedEnv agent{"KESTRUNE_DESKTOP_AGENT_BINARY", std::nullopt};
  ScopedEnv cloud{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv update{"KESTRUNE_DESKTOP_UPDATE_BASE", std::nullopt};
  ScopedEnv team{"KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", std::nullopt};
  ScopedEnv bundle{"KESTRUNE_DESKTOP_EXPECTED_BUNDLE_ID", std::nullopt};
};

// Picks the number out of launchctl's print text. The marker is 7 characters long, so in "\tpid =
// 812\n" the digits start at 7, the line feed is at 10 and 10 - 0 - 7 gives 3 characters. Without
// the marker the result is empty; without a line feed substr stops at the end of the text.
std::string pid_line(const std::string& print_output) {
  const auto at = print_output.find("\tpid = ");
  if (at == std::string::npos) return {};
  return print_output.substr(at + 7, print_output.find('\n', at) - at - 7);
}

}  // namespace

TEST(LaunchdLabels, default_data_root_gets_the_daemon_label_and_others_a_development_label) {
  CleanEnv clean;
  TempDir tmp;
  const auto home = tmp / "home";
  std::filesystem::create_directories(home / ".kestrune");
  std::filesystem::create_directory_symlink(home / ".kestrune", tmp / "link");
  ScopedEnv home_env("HOME", home.string());
  struct Case {
    std::filesystem::path root;
    bool production;
  };
  // The first four rows name one directory in different ways: plainly, with a trailing slash, with
  // a "." step and through a link. They must agree, or the same data root could end up with two
  // jobs.
  const Case cases[] = {
      {home / ".kestrune", true},
      {home.string() + "/.kestrune/", true},
      {home.string() + "/./.kestrune", true},
      {tmp / "link", true},
      {home / "other", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(label_for_root(c.root) == hostd_label, c.production) << c.root;
    EXPECT_EQ(should_use_launchd(c.root), c.production) << c.root;
  }
  // Pins the exact label for a known path. If its derivation changed, jobs loaded under the
  // earlier label would no longer be found by a lookup from the root.
  EXPECT_EQ(label_for_root("/tmp/x"), dev_prefix + "6cc122ddf274426c.hostd");
  // Without HOME there is no default root to compare with, so the same path now counts as a
  // development one.
  ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(label_for_root(home / ".kestrune").substr(0, dev_prefix.size()), dev_prefix);
  EXPECT_FALSE(should_use_launchd(home / ".kestrune"));
}

TEST(LaunchdLabels, only_exactly_1_forces_or_forbids_launchd) {
  CleanEnv clean;
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const auto default_root = tmp / ".kestrune";
  struct Case {
    std::optional<std::string> direct, use;
    bool default_root_uses, other_root_uses;
  };
  // Columns are the direct and the use variable, then the answers for the default root and for
  // another root. When both are "1" the direct one wins. "01", "1 " and "true" behave as if unset,
  // which leaves the default root on launchd and the other root off it.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, false}, {"1", std::nullopt, false, false}, {"1", "1", false, false},
      {std::nullopt, "1", true, true},           {"01", std::nullopt, true, false}, {"1 ", std::nullopt, true, false},
      {"true", "01", true, false},
  };
  for (const Case& c : cases) {
    ScopedEnv direct("KESTRUNE_HOSTD_DIRECT_LAUNCH", c.direct);
    ScopedEnv use("KESTRUNE_HOSTD_USE_LAUNCHD", c.use);
    EXPECT_EQ(should_use_launchd(default_root), c.default_root_uses) << c.direct.value_or("-") << c.use.value_or("-");
    EXPECT_EQ(should_use_launchd("/tmp/x"), c.other_root_uses) << c.direct.value_or("-") << c.use.value_or("-");
  }
}

TEST(LaunchdJob, environment_forwards_non_blank_settings_with_their_blanks_and_drops_ssh_entries) {
  CleanEnv clean;
  ScopedEnv agent("KESTRUNE_DESKTOP_AGENT_BINARY", "  /opt/agent  ");
  ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", "   ");
  ScopedEnv team("KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "TEAM");
  // Entries passed in win over the process environment, so TEAM becomes OVERRIDE, yet SSH_TTY is
  // dropped even when passed explicitly. The cloud URL consists of blanks and is left out; the
  // agent path keeps the blanks around it.
  const JobEnvironment env = collect_managed_hostd_env(
      "/tmp/root", {{"SSH_TTY", "/dev/pts/1"}, {"KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "OVERRIDE"}, {"EXTRA", "1"}});
  const JobEnvironment expected = {{"EXTRA", "1"},
                                   {"KESTRUNE_DESKTOP_AGENT_BINARY", "  /opt/agent  "},
                                   {"KESTRUNE_DESKTOP_DATA_ROOT", "/tmp/root"},
                                   {"KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "OVERRIDE"}};
  EXPECT_EQ(env, expected);
}

TEST(LaunchdJob, property_list_is_written_byte_for_byte_with_escaping) {
  // SSH_CONNECTION must vanish in rendering as well, even though a caller supplied it here
  // directly. Z shows that an empty value is still written.
  const JobEnvironment env = {{"A&B", "x<y>\"z\"'"}, {"SSH_CONNECTION", "1 2 3 4"}, {"Z", ""}};
  auto plist = render_plist_with_args("com.example.a&b", "/Apps/K<S>.app/hostd", {"--flag", "it's"}, env,
                                      std::filesystem::path("/dev/null"), std::filesystem::path("/tmp/\"e\".log"));
  ASSERT_TRUE(plist.has_value()) << plist.error();
  // The characters &, <, > and the double quote are escaped, the apostrophe is not. RunAtLoad is
  // false, so registering the job does not start it and a kickstart has to follow.
  // AbandonProcessGroup keeps launchd from killing leftover processes of the job's group when the
  // job ends, and the Aqua session type ties it to graphical logins.
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>com.example.a&amp;b</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Apps/K&lt;S&gt;.app/hostd</string>\n"
            "    <string>--flag</string>\n"
            "    <string>it's</string>\n"
            "  </array>\n"
            "  <key>EnvironmentVariables</key>\n"
            "  <dict>\n"
            "    <key>A&amp;B</key>\n"
            "    <string>x&lt;y&gt;&quot;z&quot;'</string>\n"
            "    <key>Z</key>\n"
            "    <string></string>\n"
            "  </dict>\n"
            "  <key>LimitLoadToSessionType</key>\n"
            "  <string>Aqua</string>\n"
            "  <key>RunAtLoad</key>\n"
            "  <false/>\n"
            "  <key>KeepAlive</key>\n"
            "  <false/>\n"
            "  <key>AbandonProcessGroup</key>\n"
            "  <true/>\n"
            "  <key>StandardOutPath</key>\n"
            "  <string>/dev/null</string>\n"
            "  <key>StandardErrorPath</key>\n"
            "  <string>/tmp/&quot;e&quot;.log</string>\n"
            "</dict>\n"
            "</plist>\n");

  auto bare = render_plist_with_args("l", "/bin/p", {}, {}, std::nullopt, std::nullopt);
  ASSERT_TRUE(bare.has_value());
  // The environment dictionary is written even when empty, whereas the log keys are left out when
  // no path is given, so AbandonProcessGroup becomes the last entry.
  EXPECT_NE(bare->find("  <key>EnvironmentVariables</key>\n  <dict>\n  </dict>\n"), std::string::npos);
  EXPECT_TRUE(bare->ends_with("  <key>AbandonProcessGroup</key>\n  <true/>\n</dict>\n</plist>\n"));
}

TEST(LaunchdJob, refuses_control_characters_and_invalid_encoding) {
  struct Case {
    std::filesystem::path program;
    std::vector<std::string> args;
    JobEnvironment env;
    std::optional<std::filesystem::path> out;
    std::string error;
  };
  // The byte \xff cannot occur in UTF-8 and gets the encoding message; line feeds and carriage
  // returns get the control character one. Each message names the part at fault, so the caller can
  // tell a bad argument from a bad variable or log path.
  const Case cases[] = {
      {"/bin/p\xff", {}, {}, std::nullopt, "background host executable path has invalid encoding"},
      {"/bin/p\n", {}, {}, std::nullopt, "background host executable path contains illegal control characters"},
      {"/bin/p", {"a\nb"}, {}, std::nullopt, "program argument contains illegal control characters"},
      {"/bin/p", {"a\rb"}, {}, std::nullopt, "program argument contains illegal control characters"},
      {"/bin/p", {}, {{"K\n", "v"}}, std::nullopt, "environment variable key contains illegal control characters"},
      {"/bin/p", {}, {{"K", "v\r"}}, std::nullopt, "environment variable value contains illegal control characters"},
      {"/bin/p", {}, {}, "/tmp/o\n", "stdout log path contains illegal control characters"},
  };
  for (const Case& c : cases) {
    auto plist = render_plist_with_args("l", c.program, c.args, c.env, c.out, std::nullopt);
    ASSERT_FALSE(plist.has_value()) << c.error;
    EXPECT_EQ(plist.error(), c.error);
  }
  // The length is passed explicitly because the literal would otherwise end at its NUL, and the
  // character under test would be lost.
  EXPECT_EQ(validated_path_text(std::string("a\0b", 3), "stderr log path").error(),
            "stderr log path contains illegal control characters");
}

TEST(LaunchdProbe, classifies_launchctl_answers) {
  using R = kestrune::Result<LaunchctlStatus>;
  struct Case {
    R status;
    std::optional<DomainProbe> probe;
    std::string error;
  };
  // Absence is recognised from the message, whatever its case, or from codes 112 and 113 with no
  // message at all. Other failures stay errors, so that trouble in launchctl is not mistaken for a
  // missing job. Their text is launchctl's own message if there is one, otherwise the exit status,
  // or "terminated by signal" when there is no code.
  const Case cases[] = {
      {R(LaunchctlStatus{"", 0, true}), DomainProbe::present, ""},
      {R(LaunchctlStatus{"Could Not Find Service \"x\" in domain for port", 113, false}), DomainProbe::absent, ""},
      {R(LaunchctlStatus{"Boot-out failed: 3: No such process", 3, false}), DomainProbe::absent, ""},
      {R(LaunchctlStatus{"", 113, false}), DomainProbe::absent, ""},
      {R(LaunchctlStatus{"", 112, false}), DomainProbe::absent, ""},
      {R(LaunchctlStatus{"", 1, false}), std::nullopt, "exit status 1"},
      {R(LaunchctlStatus{"", std::nullopt, false}), std::nullopt, "terminated by signal"},
      {R(LaunchctlStatus{"Operation not permitted", 1, false}), std::nullopt, "Operation not permitted"},
      {R(std::unexpected("launchctl is unavailable: x")), std::nullopt, "launchctl is unavailable: x"},
  };
  for (const Case& c : cases) {
    auto probe = classify_domain_probe(c.status);
    if (c.probe) {
      EXPECT_EQ(probe, kestrune::Result<DomainProbe>(*c.probe)) << c.error;
    } else {
      ASSERT_FALSE(probe.has_value());
      EXPECT_EQ(probe.error(), c.error);
    }
  }
}

// Gives each test a root, its label and a scripted launchctl. Members are built in the order
// written, so the environment is clean before the label is derived and root exists before label
// uses it. They are destroyed in reverse, which leaves the temporary directory in place until
// standin and ends are gone.
class LaunchdLaunchTest : public ::testing::Test {
 protected:
  CleanEnv clean;
  TempDir tmp;
  testsupport::EndsWhatNames ends{tmp.path()};
  LaunchctlStandin standin{tmp / "standin"};
  // The root lies in a temporary folder and is not the default one, so without this setting
  // launchd would not be used.
  ScopedEnv use{"KESTRUNE_HOSTD_USE_LAUNCHD", "1"};
  std::filesystem::path root = tmp / "root";
  std::string label = label_for_root(root);
  std::filesystem::path program = testsupport::test_program("proc_child");

  kestrune::Result<LaunchOutcome> launch(const std::vector<std::string>& args) {
    return launch_labeled_in_aqua(root, label, program, args, {{"KESTRUNE_TEST_EXTRA", "yes"}},
                                  std::filesystem::path("/dev/null"), std::filesystem::path("/dev/null"));
  }
  // The pid the job's program wrote, once it is running.
  pid_t job_pid(const std::filesystem::path& sid_file) {
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // pid. After a timeout the test is marked failed and the result is 0.
    EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(sid_file); }, 5000ms));
    std::ifstream in(sid_file);
    pid_t pid = 0, sid = 0;
    in >> pid >> sid;
    EXPECT_EQ(pid, sid) << "the job leads a session of its own";
    return pid;
  }
};

TEST_F(LaunchdLaunchTest, launches_the_job_through_launchctl_and_replaces_it_on_the_next_launch) {
  std::filesystem::create_directories(root);
  // Set in the launching process to show further down that it does not reach the job.
  ScopedEnv ssh("SSH_CLIENT", "10.0.0.1 1 22");
  auto outcome = launch({"--env-to", (tmp / "env").string(), "--sid-to", (tmp / "sid1").string(), "--stay"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->kind, LaunchOutcome::Kind::launched);
  EXPECT_EQ(outcome->label, label);
  const pid_t first = job_pid(tmp / "sid1");

  const auto plist = root / "run" / (label + ".plist");
  struct stat st {};
  ASSERT_EQ(::stat(plist.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. The list holds environment values,
  // so the file and its directory are open to the owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((root / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Rendering again from the same inputs must give the file's exact bytes, so the launch adds
  // nothing of its own beyond the collected environment.
  auto rendered = render_plist_with_args(
      label, program, {"--env-to", (tmp / "env").string(), "--sid-to", (tmp / "sid1").string(), "--stay"},
      collect_managed_hostd_env(root, {{"KESTRUNE_TEST_EXTRA", "yes"}}), std::filesystem::path("/dev/null"),
      std::filesystem::path("/dev/null"));
  EXPECT_EQ(testsupport::read_file(plist), *rendered);

  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(tmp / "env"); }, 5000ms));
  const std::string env = testsupport::read_file(tmp / "env");
  // This variable comes from launchctl's side and not from the property list; a job can recognise
  // itself by it, as the refusal to boot out from inside relies on.
  EXPECT_NE(env.find("XPC_SERVICE_NAME=" + label + "\n"), std::string::npos);
  EXPECT_NE(env.find("KESTRUNE_DESKTOP_DATA_ROOT=" + root.string() + "\n"), std::string::npos);
  EXPECT_NE(env.find("KESTRUNE_TEST_EXTRA=yes\n"), std::string::npos);
  EXPECT_EQ(env.find("SSH_CLIENT="), std::string::npos);
  auto print = standin.run({"print", LaunchctlStandin::target(label)});
  EXPECT_EQ(print.exit_code, 0);
  EXPECT_NE(print.out.find("\tstate = running\n"), std::string::npos);
  // The pid reported by launchctl is the one the program wrote itself, so no wrapper process sits
  // between them.
  EXPECT_EQ(pid_line(print.out), std::to_string(first));

  // A second launch boots the loaded job out (its program gets TERM) first.
  auto again = launch({"--sid-to", (tmp / "sid2").string(), "--stay"});
  ASSERT_TRUE(again.has_value()) << again.error();
  const pid_t second = job_pid(tmp / "sid2");
  EXPECT_NE(first, second);
  // The old program ends on its own schedule after the signal, hence the wait instead of a single
  // check.
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(first); }, 5000ms));
  // A dead first process alone would not prove how it was stopped; the log, with its words
  // separated by tabs, shows that bootout was called for this label.
  EXPECT_NE(testsupport::read_file(standin.state() / "calls.log").find("bootout\t" + LaunchctlStandin::target(label)),
            std::string::npos);

  // Takes just the root, so it has to derive the same label that the launch was given.
  unload_if_loaded(root);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(second); }, 5000ms));
  auto after = standin.run({"print", LaunchctlStandin::target(label)});
  // 113 is the code for a service that is not loaded, which the classifier maps to absent.
  EXPECT_EQ(after.exit_code, 113);
  EXPECT_NE(after.err.find("Could not find service"), std::string::npos);
}

TEST_F(LaunchdLaunchTest, launches_the_updater_under_its_own_label) {
  auto outcome = launch_updater_in_aqua(root, program, {"--sid-to", (tmp / "sid").string(), "--stay"}, {},
                                        std::nullopt, std::nullopt);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // With a label of its own the updater can boot the host's job out without ending itself.
  EXPECT_EQ(outcome->label, label + ".updater");
  job_pid(tmp / "sid");
  EXPECT_EQ(standin.run({"print", LaunchctlStandin::target(label + ".updater")}).exit_code, 0);
}

TEST_F(LaunchdLaunchTest, reports_the_outcomes_without_a_launch) {
  {
    // Beats the fixture's KESTRUNE_HOSTD_USE_LAUNCHD. Not using launchd is an outcome and not an
    // error, which lets a caller choose another way to start.
    ScopedEnv direct("KESTRUNE_HOSTD_DIRECT_LAUNCH", "1");
    auto outcome = launch({"--stay"});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->kind, LaunchOutcome::Kind::launchd_not_used);
  }
  standin.script("no-gui-domain", "");
  auto outcome = launch({"--stay"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->kind, LaunchOutcome::Kind::no_gui_domain);
  // The domain is probed before the run directory is made, so a launch that cannot happen leaves
  // nothing on disk.
  EXPECT_FALSE(std::filesystem::exists(root / "run"));

  {
    // Equal names mean that the caller is running as this very job, and a bootout would kill it
    // before it could start the replacement. The missing domain is still scripted at this point,
    // yet the refusal is what comes back, so this check precedes the probe.
    ScopedEnv xpc("XPC_SERVICE_NAME", label);
    auto inside = launch({"--stay"});
    ASSERT_FALSE(inside.has_value());
    EXPECT_EQ(inside.error(), "refusing to bootout active launchd job '" + label +
                                  "' from inside itself; shell update helper must run in an isolated job");
  }
  std::filesystem::remove(standin.state() / "no-gui-domain");
  // A scripted failure holds the exit code on its first line and the message after it. Code 1
  // without a message is no proof of absence, so the launch fails instead of reporting
  // no_gui_domain.
  standin.script("fail/print-domain", "1\n");
  auto probe_failed = launch({"--stay"});
  ASSERT_FALSE(probe_failed.has_value());
  EXPECT_EQ(probe_failed.error(),
            "failed to probe macOS Aqua graphical session domain (" + LaunchctlStandin::domain() + "): exit status 1");
}

TEST_F(LaunchdLaunchTest, refuses_a_line_feed_before_anything_is_written) {
  auto outcome = launch({"--sid-to", "a\nb"});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "program argument contains illegal control characters");
  // Arguments are checked while the list is rendered, which must therefore happen before the
  // directory is created.
  EXPECT_FALSE(std::filesystem::exists(root / "run"));
}

TEST_F(LaunchdLaunchTest, refuses_a_runtime_directory_that_is_not_a_directory) {
  std::filesystem::create_directories(root);
  testsupport::write_file(root / "run", "");
  auto file = launch({"--stay"});
  ASSERT_FALSE(file.has_value());
  // Error 20 is ENOTDIR: a plain file occupies the path.
  EXPECT_EQ(file.error(), "failed to create background host runtime directory: Not a directory (os error 20)");
  std::filesystem::remove(root / "run");
  std::filesystem::create_directories(tmp / "elsewhere");
  // The link leads to a usable directory and is refused all the same, because following it would
  // put the property list outside the data root. The target staying empty proves that nothing was
  // written first.
  std::filesystem::create_directory_symlink(tmp / "elsewhere", root / "run");
  auto link = launch({"--stay"});
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error(), "background host runtime directory is not a regular directory");
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "elsewhere"));
}

TEST_F(LaunchdLaunchTest, reports_bootstrap_and_kickstart_failures_and_boots_out_after_a_failed_kickstart) {
  // Launchctl's message is passed on after the step's own description; the kickstart below fails
  // without a message, and the exit status takes its place.
  standin.script("fail/bootstrap", "5\nBootstrap failed: 5: Input/output error\n");
  auto boot = launch({"--stay"});
  ASSERT_FALSE(boot.has_value());
  EXPECT_EQ(boot.error(),
            "failed to register background host in launchd graphical session: Bootstrap failed: 5: Input/output error");
  // A scripted failure stays in force until its file is removed, and the kickstart step is reached
  // only if bootstrap succeeds.
  std::filesystem::remove(standin.state() / "fail/bootstrap");

  standin.script("fail/kickstart", "1\n");
  auto kick = launch({"--stay"});
  ASSERT_FALSE(kick.has_value());
  EXPECT_EQ(kick.error(), "failed to start background host in launchd graphical session: exit status 1");
  // By the time kickstart fails the job is already registered. Booting it out again keeps a job
  // that was never started from staying loaded.
  EXPECT_EQ(standin.run({"print", LaunchctlStandin::target(label)}).exit_code, 113) << "booted out again";
}

TEST(LaunchctlRunners, report_an_unusable_launchctl) {
  CleanEnv clean;
  TempDir tmp;
  LaunchctlStandin standin(tmp / "standin");
  // Failures scripted into the stand-in reach the runners as launchctl's
  // own exit codes and messages.
  standin.script("fail/managername", "3\nmanager broke\n");
  EXPECT_EQ(run_launchctl_text().error(), "manager broke");
  standin.script("fail/managername", "3\n");
  // The text runner hands on an empty message as it is; it does not put the exit status in its
  // place.
  EXPECT_EQ(run_launchctl_text().error(), "");
  auto status = run_launchctl_status({"print", "gui/0/x", "extra"});
  ASSERT_TRUE(status.has_value()) << status.error();
  // The status runner treats a non-zero exit as an answer and returns its code in the value,
  // unlike the text and action runners, which turn it into an error.
  EXPECT_EQ(status->code, 64);
  EXPECT_EQ(run_launchctl_action({"kickstart", LaunchctlStandin::target("absent.job")}).error(),
            "Could not find service \"absent.job\" in domain for port");
  // A missing service is a plain "no" here, and wait_unloaded counts it as success, so both can be
  // called for a job that may not exist.
  EXPECT_EQ(probe_service_loaded(LaunchctlStandin::target("absent.job")), kestrune::Result<bool>(false));
  EXPECT_EQ(wait_unloaded(LaunchctlStandin::target("absent.job")), kestrune::Status());
  standin.script("fail/print-service", "1\n");
  EXPECT_EQ(probe_service_loaded(LaunchctlStandin::target("x")).error(),
            "failed to query background host launchd service (" + LaunchctlStandin::target("x") + "): exit status 1");
}

TEST(SecuritySessionAudit, codes_follow_the_session_through_the_standin) {
  struct Case {
    std::string name;
    std::optional<std::string> session_type;  // nullopt: the stand-in's default
    bool no_gui_domain;
    std::optional<std::string> probe_failure;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> code;
    std::string summary;
  };
  // The order of the checks shows in rows with several problems: the Background session also has
  // SSH_TTY set, yet the session type decides the code. An empty SSH_TTY still counts as leaked,
  // while an empty SSH_AUTH_SOCK counts as missing. Without a graphical domain the missing socket
  // is no finding at all. In the last row tabs and line feeds in the probe's message shrink to
  // single blanks, which keeps the summary on one line.
  const Case cases[] = {
      {"aqua", std::nullopt, false, std::nullopt, {{"SSH_AUTH_SOCK", "/tmp/agent.sock"}}, std::nullopt,
       "session_manager=Aqua gui_domain_active=true ssh_auth_sock_present=true leaked_ssh_keys=none"},
      {"non-aqua", "Background", false, std::nullopt, {{"SSH_AUTH_SOCK", "/tmp/a"}, {"SSH_TTY", "/dev/pts/1"}},
       "macos_non_aqua_security_session",
       "session_manager=Background gui_domain_active=true ssh_auth_sock_present=true leaked_ssh_keys=SSH_TTY"},
      {"ssh", std::nullopt, false, std::nullopt,
       {{"SSH_AUTH_SOCK", "/tmp/a"}, {"SSH_TTY", ""}, {"SSH_CLIENT", "1 2 3"}}, "macos_ssh_env_contamination",
       "session_manager=Aqua gui_domain_active=true ssh_auth_sock_present=true leaked_ssh_keys=SSH_CLIENT,SSH_TTY"},
      {"no auth sock", std::nullopt, false, std::nullopt, {{"SSH_AUTH_SOCK", ""}}, "macos_missing_ssh_auth_sock",
       "session_manager=Aqua gui_domain_active=true ssh_auth_sock_present=false leaked_ssh_keys=none"},
      {"no gui domain", std::nullopt, true, std::nullopt, {}, std::nullopt,
       "session_manager=Aqua gui_domain_active=false ssh_auth_sock_present=false leaked_ssh_keys=none"},
      {"probe failed", std::nullopt, false, "1\n  Operation\tnot\n\npermitted \n", {}, "macos_gui_domain_probe_failed",
       "session_manager=Aqua gui_domain_active=false ssh_auth_sock_present=false leaked_ssh_keys=none "
       "gui_domain_probe_error=Operation not permitted"},
  };
  for (const Case& c : cases) {
    CleanEnv clean;
    TempDir tmp;
    LaunchctlStandin standin(tmp / "standin");
    if (c.session_type) standin.script("session-type", *c.session_type + "\n");
    if (c.no_gui_domain) standin.script("no-gui-domain", "");
    if (c.probe_failure) standin.script("fail/print-domain", *c.probe_failure);
    // Held by pointer so that the guards stay where they are when the vector grows. Declared after
    // clean, so these values replace the cleared ones and are undone before it.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));

    const SecuritySessionAudit audit = audit_current_session();
    EXPECT_EQ(audit.summary(), c.summary) << c.name;
    auto finding = security_session_finding(audit);
    // Stops before the finding is compared with a code that the row does not have.
    ASSERT_EQ(finding.has_value(), c.code.has_value()) << c.name;
    if (finding) {
      EXPECT_EQ(finding->code, *c.code) << c.name;
      EXPECT_EQ(finding->warning, "background host security session self-check warning (" + *c.code +
                                      "): " + c.summary +
                                      "; on macOS ensure Kestrune Service is started from a graphical session or "
                                      "launchd gui/<uid> domain")
          << c.name;
    }
  }
}

TEST(SecuritySessionAudit, unknown_manager_and_audit_session_id_follow_the_session_type) {
  CleanEnv clean;
  TempDir tmp;
  LaunchctlStandin standin(tmp / "standin");
  standin.script("fail/managername", "1\n");
  // A manager name that cannot be read leaves the field empty and the audit still completes;
  // without a known Aqua session no session id is given either.
  EXPECT_EQ(audit_current_session().session_manager, std::nullopt);
  EXPECT_EQ(current_aqua_audit_session_id(), std::nullopt);
  std::filesystem::remove(standin.state() / "fail/managername");

  standin.script("session-type", "Background\n");
  EXPECT_EQ(current_aqua_audit_session_id(), std::nullopt);
  // Written in capitals to show that the session type is compared without regard to case.
  standin.script("session-type", "AQUA\n");
  // An audit session of this process exists only when the system gives it
  // one; in an Aqua session the id is exactly that session.
  const auto own = platform::audit_session_id();
  const auto id = current_aqua_audit_session_id();
  // The system's id is unsigned and the result signed, so zero and values above 2147483647 must
  // give nothing; 4294967295, for example, would otherwise turn into -1.
  if (own && *own > 0 && *own <= static_cast<std::uint32_t>(INT32_MAX)) {
    EXPECT_EQ(id, static_cast<std::int32_t>(*own));
  } else {
    EXPECT_EQ(id, std::nullopt);
  }
}
