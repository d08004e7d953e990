// The launchctl stand-in really starts, restarts and stops detached jobs.
#include <csignal>
#include <fstream>
#include <unistd.h>

#include "process/launchd_host.hpp"
#include "support/launchctl_standin.hpp"
#include "support/test_support.hpp"

using testsupport::LaunchctlStandin;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

// Gives the text after the first "<tab>name = " up to the line's end, or an empty string when the
// name is absent. Callers read empty as "not printed".
std::string field(const std::string& print_output, const std::string& name) {
  // The tab before and the " = " after keep a short name from matching inside a longer one: "exit
  // code" does not match the line "last exit code = 3".
  const std::string key = "\t" + name + " = ";
  const auto at = print_output.find(key);
  if (at == std::string::npos) return {};
  const auto begin = at + key.size();
  // On a last line without a newline, find gives npos and the count stays far too large, which
  // substr cuts to the end of the text.
  return print_output.substr(begin, print_output.find('\n', begin) - begin);
}

// Members are built in the order declared and destroyed in reverse: tmp comes first because ends
// and standin take their paths from it, and it goes last.
class LaunchctlStandinTest : public ::testing::Test {
 protected:
  TempDir tmp;
  testsupport::EndsWhatNames ends{tmp.path()};
  LaunchctlStandin standin{tmp / "standin"};
  std::string label = "com.example.standin.job";

  // Writes a job property list like the ones the system renders.
  std::filesystem::path write_job(const std::vector<std::string>& args, bool run_at_load, bool keep_alive,
                                  const std::optional<std::filesystem::path>& out = std::nullopt) {
    auto text = launchd_host::render_plist_with_args(label, testsupport::test_program("proc_child"), args,
                                                     {{"JOB_VALUE", "42"}}, out, std::nullopt);
    EXPECT_TRUE(text.has_value());
    std::string plist = *text;
    // Turns a key on by replacing rendered text, so the match needs the renderer's exact line
    // break and two spaces. Without a match the list stays as it was.
    auto set = [&](const std::string& key, bool on) {
      const std::string from = "<key>" + key + "</key>\n  <false/>";
      const auto at = plist.find(from);
      if (on && at != std::string::npos) plist.replace(at, from.size(), "<key>" + key + "</key>\n  <true/>");
    };
    set("RunAtLoad", run_at_load);
    set("KeepAlive", keep_alive);
    const auto path = tmp / (label + ".plist");
    testsupport::write_file(path, plist);
    return path;
  }
  testsupport::RunResult print() { return standin.run({"print", LaunchctlStandin::target(label)}); }
  // Polls print for up to five seconds and returns the job's pid, or 0 if none was shown in that
  // time.
  pid_t running_pid() {
    pid_t pid = 0;
    testsupport::wait_until(
        [&] {
          const std::string text = field(print().out, "pid");
          // The empty case must be caught first, since std::stoi throws on an empty string.
          pid = text.empty() ? 0 : std::stoi(text);
          return pid != 0;
        },
        5000ms);
    return pid;
  }
};

}  // namespace

TEST_F(LaunchctlStandinTest, managername_prints_the_scripted_session_type) {
  auto plain = standin.run({"managername"});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, "Aqua\n");
  standin.script("session-type", "Background");
  EXPECT_EQ(standin.run({"managername"}).out, "Background\n");
}

TEST_F(LaunchctlStandinTest, runs_a_job_at_load_in_its_own_session_with_its_environment_and_output) {
  const auto plist = write_job({"--env-to", (tmp / "env").string(), "--sid-to", (tmp / "sid").string(), "--out",
                                "3", "--stay"},
                               true, false, tmp / "out.log");
  auto boot = standin.run({"bootstrap", LaunchctlStandin::domain(), plist.string()});
  ASSERT_EQ(boot.exit_code, 0) << boot.err;
  const pid_t pid = running_pid();
  ASSERT_NE(pid, 0);
  // A pid can be printed before the program has written its files, so wait for the file before
  // reading it.
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(tmp / "sid"); }, 5000ms));
  std::ifstream sid(tmp / "sid");
  pid_t written = 0, session = 0;
  sid >> written >> session;
  EXPECT_EQ(written, pid);
  // A session id equal to the pid makes the job the leader of a session of its own, apart from the
  // test's.
  EXPECT_EQ(session, pid);
  const std::string env = testsupport::read_file(tmp / "env");
  EXPECT_NE(env.find("XPC_SERVICE_NAME=" + label + "\n"), std::string::npos);
  EXPECT_NE(env.find("JOB_VALUE=42\n"), std::string::npos);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::read_file(tmp / "out.log") == "xxx"; }, 5000ms));
  EXPECT_EQ(field(print().out, "state"), "running");

  // The label is still loaded, so a second bootstrap of the same list is refused.
  auto twice = standin.run({"bootstrap", LaunchctlStandin::domain(), plist.string()});
  EXPECT_EQ(twice.exit_code, 5);
  EXPECT_EQ(twice.err, "Bootstrap failed: 5: Input/output error\n");

  auto out = standin.run({"bootout", LaunchctlStandin::target(label)});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(pid); }, 5000ms));
  // Once booted out the label is unknown, and the two commands say so differently: print exits
  // with 113, bootout with 3.
  auto forgotten = print();
  EXPECT_EQ(forgotten.exit_code, 113);
  EXPECT_EQ(forgotten.err, "Could not find service \"" + label + "\" in domain for port\n");
  auto again = standin.run({"bootout", LaunchctlStandin::target(label)});
  EXPECT_EQ(again.exit_code, 3);
  EXPECT_EQ(again.err, "Boot-out failed: 3: No such process\n");
}

TEST_F(LaunchctlStandinTest, kickstart_starts_once_and_with_k_replaces_the_running_instance) {
  // With neither key on, bootstrap only loads the job, so the first start has to come from
  // kickstart.
  const auto plist = write_job({"--stay"}, false, false);
  ASSERT_EQ(standin.run({"bootstrap", LaunchctlStandin::domain(), plist.string()}).exit_code, 0);
  EXPECT_EQ(field(print().out, "state"), "not running");
  ASSERT_EQ(standin.run({"kickstart", LaunchctlStandin::target(label)}).exit_code, 0);
  const pid_t first = running_pid();
  ASSERT_NE(first, 0);
  ASSERT_EQ(standin.run({"kickstart", LaunchctlStandin::target(label)}).exit_code, 0);
  EXPECT_EQ(running_pid(), first) << "a running job is left alone";

  ASSERT_EQ(standin.run({"kickstart", "-k", LaunchctlStandin::target(label)}).exit_code, 0);
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(first); }, 5000ms));
  // Right after the replacement print may show no pid or still the old one, so poll until the pid
  // is both nonzero and new.
  pid_t second = 0;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        second = running_pid();
        return second != 0 && second != first;
      },
      5000ms));
  EXPECT_EQ(standin.run({"kickstart", LaunchctlStandin::target("com.example.absent")}).exit_code, 113);
}

TEST_F(LaunchctlStandinTest, keep_alive_restarts_an_exited_program_until_booted_out) {
  // Set before bootstrap, so that it holds from the first restart. The default throttle of launchd
  // is ten seconds, too long for three runs within the wait below.
  standin.script("throttle-interval", "0.2");
  const auto plist = write_job({"--sleep", "0.1", "--exit", "3"}, true, true);
  ASSERT_EQ(standin.run({"bootstrap", LaunchctlStandin::domain(), plist.string()}).exit_code, 0);
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        const std::string runs = field(print().out, "runs");
        // At least 3 rather than exactly 3, because the count may move on between two polls.
        return !runs.empty() && std::stoi(runs) >= 3;
      },
      10000ms));
  EXPECT_EQ(field(print().out, "last exit code"), "3");
  ASSERT_EQ(standin.run({"bootout", LaunchctlStandin::target(label)}).exit_code, 0);
  // With the label gone there is no job left for KeepAlive to restart.
  EXPECT_EQ(print().exit_code, 113);
}

TEST_F(LaunchctlStandinTest, a_missing_gui_domain_answers_as_launchd_does) {
  standin.script("no-gui-domain", "");
  auto domain = standin.run({"print", LaunchctlStandin::domain()});
  EXPECT_EQ(domain.exit_code, 112);
  EXPECT_NE(domain.err.find("Could not find domain"), std::string::npos);
  const auto plist = write_job({"--stay"}, false, false);
  // The property list is a valid one, so the refusal comes from the domain and not from the job.
  auto boot = standin.run({"bootstrap", LaunchctlStandin::domain(), plist.string()});
  EXPECT_EQ(boot.exit_code, 125);
  EXPECT_EQ(boot.err, "Bootstrap failed: 125: Domain does not support specified action\n");
}
