// The daemon's release verification mode run for real: signed release
// archives of the test Agent, checked and started as a managed standby in an
// isolated work directory, promoted and stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/agent_release.hpp"
#include "support/test_agent.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// Goes both into the release and into the --commit option, so the two agree unless a case changes
// one of them.
constexpr const char* commit = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr const char* built_at = "2030-01-02 03:04:05";
constexpr const char* failure_prefix = "Kestrune Service pre-release smoke test failed: ";

// The failure line of a run. Without a service log, warnings of the helper
// processes (a tool that exits before it is observed) reach standard error
// too, each on a line of its own before it; the failure is the one last line.
std::string failure_line(const std::string& err) {
  if (!err.ends_with('\n')) return "(no final line) " + err;
  // Searching from size - 2 skips the final newline. For "warn\nfail\n", of size 10, the search
  // starts at 8 and finds the newline at 4, so the last line is "fail\n".
  const auto start = err.rfind('\n', err.size() - 2);
  const std::string last = err.substr(start == std::string::npos ? 0 : start + 1);
  // The first prefix in the text must stand where the last line begins, at 10 - 5 = 5 in that
  // example. An earlier prefix fails this, and so does a text without one.
  if (err.find(failure_prefix) != err.size() - last.size()) return "(more than one failure) " + err;
  return last;
}

class ReleaseSmoke : public ::testing::Test {
 protected:
  // Runs before each test body, so before any release is packed.
  void SetUp() override { AgentRelease::trust(standins_.path()); }

  // Whatever a run left behind, no test Agent outlives the test.
  void TearDown() override {
    for (const auto& start : TestAgentFiles(work_dir()).starts("a")) {
      const auto pid = start["pid"].get<pid_t>();
      // Signal 0 only asks whether the process exists. Each Agent gets up to 30 seconds to leave
      // by itself before it is killed.
      if (!wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30))) ::kill(pid, SIGKILL);
    }
  }

  // A name below the temporary directory that the fixture itself does not create, so a run begins
  // without a slot directory and a test can tell whether the program made one.
  [[nodiscard]] fs::path work_dir() const { return work_ / "smoke"; }

  // The order matters to the cases below: the archive's option is at index 1 and its value at
  // index 2. The other options are looked up by name, each with its value right after it.
  std::vector<std::string> command(const AgentRelease& release) const {
    return {hostd_program().string(),
            "--verify-agent-release",
            release.archive().string(),
            "--commit",
            commit,
            "--platform",
            std::string(agent_update::platform_name()),
            "--work-dir",
            work_dir().string()};
  }

  // The directory that SetUp gave to trust reaches the program through its environment.
  RunResult run(const std::vector<std::string>& argv) const {
    return run_program(argv, {"KESTRUNE_STANDIN_DIR=" + standins_.path().string(), "KESTRUNE_TEST_AGENT_DIR"});
  }

  TempDir releases_;
  TempDir work_;
  TempDir standins_;
};

TEST_F(ReleaseSmoke, a_good_release_is_started_promoted_and_stopped_and_reported) {
  const AgentRelease release(releases_.path(), commit, built_at);
  // Run from the work directory's parent, named relative to it: the Agent
  // has a working directory of its own.
  auto argv = command(release);
  *(std::find(argv.begin(), argv.end(), "--work-dir") + 1) = work_dir().filename().string();
  // env -C changes the directory before it starts the program, so the relative "smoke" resolves to
  // the same place as work_dir() and the checks below still find the files.
  argv.insert(argv.begin(), {"env", "-C", work_.path().string()});
  const RunResult ran = run(argv);
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.err.find(failure_prefix), std::string::npos) << ran.err;

  // One line of compact JSON, keys in order.
  ASSERT_TRUE(ran.out.ends_with("}\n")) << ran.out;
  // The first newline is also the last character, so there is exactly one line.
  EXPECT_EQ(ran.out.find('\n'), ran.out.size() - 1);
  EXPECT_TRUE(ran.out.starts_with(R"({"coexist_checked":true,"commit":")" + std::string(commit) + "\",")) << ran.out;
  const Json report = Json::parse(ran.out);
  // nlohmann::json keeps object keys sorted and dumps without spaces, so an equal round trip
  // proves both the key order and the compact form.
  EXPECT_EQ(report.dump() + "\n", ran.out);
  for (const char* key : {"ok", "promoted", "standby_self_check", "stopped_cleanly"})
    EXPECT_EQ(report[key], true) << key;
  EXPECT_EQ(report["platform"], agent_update::platform_name());

  // Every file the archive put in the slot, under the name it has there,
  // with the digest of the packed file.
  const std::set<std::string> expected_paths = {
      "claudeworker/bridge.js", "claudeworker/sdk-manifest.json",   "claudeworker/sdk/package.json",
      "coexist-info.json",      "imageworker/kestrune-imageworker", "kestrune-agent",
      "session-viewer"};
  std::set<std::string> paths;
  for (const auto& [path, digest] : report["extracted_digests"].items()) paths.insert(path);
  // Comparing whole sets makes a missing path fail as well as an extra one.
  EXPECT_EQ(paths, expected_paths);
  // The digest is checked against a separate tool, whose output begins with 64 hex digits followed
  // by the file name.
  const RunResult agent_digest = run_program({"sha256sum", (release.tree() / release.main_name()).string()});
  EXPECT_EQ(report["extracted_digests"]["kestrune-agent"], agent_digest.out.substr(0, 64));

  // The Agent really ran as a standby, was checked and promoted, then stopped.
  EXPECT_EQ(kestrune::text::trim(read_file(work_dir() / "agent" / "current")), "a");
  const TestAgentFiles agent(work_dir());
  const auto starts = agent.starts("a");
  // A single start means that the process promoted is the one that ran as standby, not a second
  // one started afterwards.
  ASSERT_EQ(starts.size(), 1u);
  const auto agent_argv = starts[0]["argv"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(agent_argv.begin(), agent_argv.end(), "--standby"), agent_argv.end());
  const auto methods = agent.methods("a");
  // Only the presence of each method is checked, not the order of the calls.
  for (const char* method : {"initialize", "self.check", "relay.retire", "cloud.connect", "role.set", "service.stop"})
    EXPECT_NE(std::find(methods.begin(), methods.end(), method), methods.end()) << method;
  const auto pid = starts[0]["pid"].get<pid_t>();
  EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(30)));
  // This pins the length of the written configuration, not its contents, so a change to what is
  // written there has to change the number too.
  EXPECT_EQ(read_file(work_dir() / "config.toml").size(), 244u);
}

TEST_F(ReleaseSmoke, signatures_are_checked_unless_skipped) {
  AgentRelease::Options unsigned_agent;
  // Only the main program loses its seal; the other options keep their defaults.
  unsigned_agent.main_seal = AgentRelease::Seal::none;
  const AgentRelease release(releases_.path(), commit, built_at, unsigned_agent);

  const RunResult refused = run(command(release));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(failure_line(refused.err),
            failure_prefix +
                std::string("update archive does not satisfy official Developer ID signature requirement: ") +
                (work_dir() / "agent" / "a" / "kestrune-agent").string() + ": code object is not signed at all\n");
  // The refusal names the program inside the slot, so the archive was already unpacked, yet the
  // program was not started.
  EXPECT_TRUE(TestAgentFiles(work_dir()).starts("a").empty());

  // An existing slot directory is an error of its own, so the second run must not meet what the
  // first one left.
  fs::remove_all(work_dir());
  auto skipping = command(release);
  // The release is the same and only this flag is added, so the different outcome is due to the
  // flag.
  skipping.push_back("--skip-signatures");
  const RunResult accepted = run(skipping);
  EXPECT_EQ(accepted.exit_code, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.starts_with(R"({"coexist_checked":true,)")) << accepted.out;
}

// Each bad release or command line ends with its one line and status 1.
TEST_F(ReleaseSmoke, each_bad_release_or_command_line_gives_its_one_line_error) {
  // One row of the table: the release to use, a change to the command line or work directory, and
  // the expected message without the common prefix and the final newline.
  struct Case {
    std::string name;
    // Without options the good release serves.
    std::optional<AgentRelease::Options> options;
    // May be empty. It is called after the work directory is removed and before the program runs,
    // so what it creates there is what the program meets.
    std::function<void(std::vector<std::string>&, const fs::path& work)> adjust;
    std::string error;
  };
  // Both helpers need the option to be present with a value after it, as command() lays it out.
  auto replace_value = [](std::vector<std::string>& argv, const std::string& option, const std::string& value) {
    *(std::find(argv.begin(), argv.end(), option) + 1) = value;
  };
  auto drop_option = [](std::vector<std::string>& argv, const std::string& option) {
    const auto at = std::find(argv.begin(), argv.end(), option);
    argv.erase(at, at + 2);
  };
  const std::string other_commit = "0123456789abcdef0123456789abcdef01234567";
  std::vector<Case> cases;
  cases.push_back({"no Claude worker",
                   AgentRelease::Options{.claudeworker = false},
                   {},
                   "failed to read extracted claudeworker/sdk-manifest.json: No such file or directory (os error 2)"});
  cases.push_back(
      {"Claude manifest not listing itself",
       AgentRelease::Options{.sdk_manifest_lists_itself = false},
       {},
       "Service slot contains Claude file not listed in sdk-manifest.json: claudeworker/sdk-manifest.json"});
  cases.push_back({"regular file named kestrune",
                   AgentRelease::Options{.link = false, .extra_files = {{.path = "kestrune", .bytes = "not a link\n"}}},
                   {},
                   "Service extraction directory contains unexpected file outside archive: kestrune"});
  // The archive is packed for the expected commit and only the Agent's own declaration differs, so
  // the mismatch shows up after extraction.
  cases.push_back({"Agent declaring another commit",
                   AgentRelease::Options{.declared_commit = other_commit},
                   {},
                   "extracted Agent commit " + other_commit + " does not match expected " + commit});
  cases.push_back(
      {"reused work directory", std::nullopt,
       [](std::vector<std::string>&, const fs::path& work) { fs::create_directories(work / "agent" / "a"); },
       "smoke-test slot directory already exists; provide an empty isolated directory"});
  // The value is three characters of white space, so the option is not missing, but it counts as
  // empty.
  cases.push_back({"blank commit", std::nullopt,
                   [&](std::vector<std::string>& argv, const fs::path&) { replace_value(argv, "--commit", " \t "); },
                   "commit and platform must not be empty"});
  cases.push_back({"unknown option", std::nullopt,
                   [](std::vector<std::string>& argv, const fs::path&) { argv.push_back("--keep-going"); },
                   "unsupported smoke-test argument: --keep-going"});
  // Keeps the program and the bare --verify-agent-release, which then has no value.
  cases.push_back({"archive missing", std::nullopt,
                   [](std::vector<std::string>& argv, const fs::path&) { argv.resize(2); },
                   "missing --verify-agent-release <archive>"});
  cases.push_back({"work directory missing", std::nullopt,
                   [&](std::vector<std::string>& argv, const fs::path&) { drop_option(argv, "--work-dir"); },
                   "missing --work-dir <dir>"});
  cases.push_back({"commit missing", std::nullopt,
                   [&](std::vector<std::string>& argv, const fs::path&) { drop_option(argv, "--commit"); },
                   "missing --commit <commit>"});
  cases.push_back({"platform value missing", std::nullopt,
                   [&](std::vector<std::string>& argv, const fs::path&) {
                     // The option is moved to the end so that nothing follows it. Left in its
                     // place without a value, it would have --work-dir as its next argument.
                     drop_option(argv, "--platform");
                     argv.push_back("--platform");
                   },
                   "missing --platform <platform>"});

  // Every release gets a directory of its own: "good" is packed once for all rows without options,
  // the others go under their row's index.
  fs::create_directories(releases_ / "good");
  const AgentRelease good(releases_ / "good", commit, built_at);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Declared outside the if so that the release lives until the end of the round, as the
    // reference below may point to it.
    std::optional<AgentRelease> bad;
    if (c.options) {
      fs::create_directories(releases_ / std::to_string(i));
      bad.emplace(releases_ / std::to_string(i), commit, built_at, *c.options);
    }
    const AgentRelease& release = bad ? *bad : good;
    fs::remove_all(work_dir());
    auto argv = command(release);
    if (c.adjust) c.adjust(argv, work_dir());
    // Noted after adjust, because a row may create the directory itself. The usage error rows
    // change only the arguments, so for them this is false and the run must not create it.
    const bool touches_files = fs::exists(work_dir());

    const RunResult ran = run(argv);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(failure_line(ran.err), failure_prefix + c.error + "\n");
    // A usage error is found before any file is touched; no Agent was started.
    if (c.error.starts_with("missing --") || c.error.starts_with("unsupported")) {
      EXPECT_EQ(fs::exists(work_dir()), touches_files);
    }
    // Holds for every row, also for those whose archive was unpacked before the error was found.
    EXPECT_TRUE(TestAgentFiles(work_dir()).starts("a").empty());
  }
}

}  // namespace
