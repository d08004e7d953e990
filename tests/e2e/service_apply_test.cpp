// The shell update helper ("--apply-service-update") on a real installation:
// the bundle in $HOME/Applications, the daemon started from it with two
// test Agents, a signed newer bundle on the loopback download server.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "foundation/build_settings.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "process/launchd_host.hpp"
#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/download_server.hpp"
#include "support/launchctl_standin.hpp"
#include "support/line_client.hpp"
#include "support/service_release.hpp"
#include "support/signing.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string bundle_arch(build_settings::architecture);
const std::string old_commit(build_settings::commit);
constexpr const char* app_name = "Kestrune Service.app";
const std::string new_commit = other_commit(1);
// A whole update of sanitized programs on a loaded machine of two cores can
// take minutes: every wait on its progress is for an event, bounded only so
// that a hang fails.
constexpr std::chrono::seconds update_bound{240};
// One step of the fixture (Agents writing their records, a daemon adopting
// them): milliseconds alone, but many seconds when the heaviest tests start
// together on a loaded machine; bounded only so that a hang fails.
constexpr std::chrono::seconds step_bound{60};

// The programs of every bundle: the daemon, and the command-line tool
// standing in for the two other executables.
BundlePrograms bundle_programs() { return {hostd_program(), test_program("kestrune_cli"), test_program("kestrune_cli")}; }

class ServiceApply : public DaemonFixture {
 public:
  static void SetUpTestSuite() { chain_ = signing_chain(); }

 protected:
  ServiceApply() {
    fs::create_directories(root_ / "standins");
    fs::copy_file(chain_ / "root.pem", root_ / "standins" / "root.pem");
    fs::create_directories(root_ / "home" / "Applications");
    // Copied: the update moves, changes and deletes the installed bundle.
    fs::copy(cached_service_bundle("2.3.4", old_commit, old_commit, bundle_programs()), bundle(),
             fs::copy_options::recursive);
  }
  ~ServiceApply() override {
    // Whichever daemon runs now stops the Agents; the test's own handles
    // make sure of it.
    if (listening(socket())) (void)ask(R"({"id":"q","method":"quit"})");
    wait_until([&] { return !listening(socket()); }, 15s);
    daemon_.reset();
    agents_.clear();
  }

  [[nodiscard]] fs::path bundle() const { return root_ / "home" / "Applications" / app_name; }
  [[nodiscard]] fs::path helper() const { return bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd"; }

  // Seals a bundle of `version` whose Info.plist names `commit` and whose
  // programs carry `stamped`, packs it and publishes it with its manifest.
  void publish_release(const std::string& version, const std::string& commit, const std::string& stamped,
                       const fs::path& chain = {}) {
    // Packed once for the build tree for each kind of release.
    const fs::path zip = cached_service_release(app_name, version, commit, stamped, bundle_programs(),
                                                chain.empty() ? chain_ : chain);
    publish_service_release(server_, "base", version, commit, zip);
  }

  [[nodiscard]] std::vector<std::string> env() const {
    std::vector<std::string> all = daemon_env();
    all.push_back("CURL_CA_BUNDLE=" + server_.ca_bundle().string());
    all.push_back("KESTRUNE_DESKTOP_UPDATE_BASE=" + server_.origin() + "/base");
    all.push_back("KESTRUNE_SERVICE_UPDATE_RESULT_FILE");
    all.push_back("KESTRUNE_SERVICE_UPDATE_CALLER");
    all.push_back("KESTRUNE_TEST_UPDATE_STOP_AFTER");
    all.push_back("KESTRUNE_TEST_UPDATE_GATE");
    // The helper's "--version" runs of the new sanitized programs may take
    // longer than the product's 3 s on a loaded machine: bounded only so
    // that a hang fails.
    all.push_back("KESTRUNE_TEST_VERSION_PROBE_MS=" +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(step_bound).count()));
    all.insert(all.end(), extra_env_.begin(), extra_env_.end());
    return all;
  }

  // Two Agents of the test, serving in slot a and standing by in slot b,
  // adopted by a daemon started from the installed bundle.
  void start_installation() {
    fs::create_directories(root_ / "agent" / "b");
    fs::create_symlink(test_agent_program(), root_ / "agent" / "b" / "kestrune-agent");
    json standby = json::object();
    standby["initialize"] = {{"role", "standby"}};
    agent_.script("b", standby);
    for (const std::string slot : {"a", "b"}) {
      const fs::path program = slot == "a" ? test_agent_program() : root_ / "agent" / slot / "kestrune-agent";
      agents_.push_back(std::make_unique<Child>(std::vector<std::string>{
          program.string(), "--config", (root_ / "agent.toml").string(), "--managed-socket-slot", slot}));
    }
    for (const std::string slot : {"a", "b"})
      ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "run" / ("agent-" + slot + ".json")); }, step_bound));
    start_daemon();
    ASSERT_TRUE(wait_until([&] { return !agent_.calls("a").empty() && !agent_.calls("b").empty(); }, step_bound));
    ASSERT_TRUE(wait_until([&] { return fs::exists(root_ / "agent" / "current"); }, step_bound));
    pids_ = {pid_of("a"), pid_of("b")};
  }

  // A daemon from whatever bundle lies at the bundle path now.
  void start_daemon() {
    fs::remove(socket());
    std::vector<std::string> all = env();
    daemon_ = std::make_unique<Child>(std::vector<std::string>{helper().string()}, all);
    ASSERT_TRUE(daemon_listens());
  }

  [[nodiscard]] std::uint32_t pid_of(const std::string& slot) const {
    return agent_.starts(slot).at(0)["pid"].get<std::uint32_t>();
  }

  RunResult run_helper(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> all = env();
    all.insert(all.end(), extra.begin(), extra.end());
    return run_program({helper().string(), "--apply-service-update"}, all);
  }

  [[nodiscard]] std::string ping_commit() const {
    const auto reply = json::parse(ask(R"({"id":1,"method":"ping"})"));
    return reply["result"].value("commit", "");
  }
  [[nodiscard]] std::string installed_version() const {
    const std::string plist = read_file(bundle() / "Contents" / "Info.plist");
    for (const char* v : {"2.3.4", "2.3.5", "2.3.6"})
      if (plist.find(std::string("<string>") + v + "</string>") != std::string::npos) return v;
    return "none";
  }

  // The same Agent processes run, none was started again, and each got a
  // request from the daemon after `calls_before` (its re-adoption).
  void expect_agents_kept(std::size_t calls_a, std::size_t calls_b, bool readopted = true) const {
    EXPECT_FALSE(process_identity::exited_process(pids_[0]));
    EXPECT_FALSE(process_identity::exited_process(pids_[1]));
    EXPECT_EQ(agent_.starts("a").size(), 1u);
    EXPECT_EQ(agent_.starts("b").size(), 1u);
    if (!readopted) return;
    EXPECT_TRUE(wait_until([&] { return agent_.calls("a").size() > calls_a; }, 60s)) << "slot a not re-adopted";
    EXPECT_TRUE(wait_until([&] { return agent_.calls("b").size() > calls_b; }, 60s)) << "slot b not re-adopted";
  }

  [[nodiscard]] std::vector<std::string> beside_bundle() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bundle().parent_path()))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // The chain the installation trusts and its releases are sealed with.
  static fs::path chain_;
  // Added to every daemon's and helper's environment.
  std::vector<std::string> extra_env_;
  DownloadServer server_;
  TempDir work_;
  std::vector<std::unique_ptr<Child>> agents_;
  std::array<std::uint32_t, 2> pids_{};
};

fs::path ServiceApply::chain_;

TEST_F(ServiceApply, updates_the_bundle_and_the_new_daemon_readopts_the_same_agents) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  ASSERT_EQ(ping_commit(), old_commit);
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();

  const fs::path result_file = root_ / "run" / "update-result.json";
  const RunResult ran = run_helper({"KESTRUNE_SERVICE_UPDATE_RESULT_FILE=" + result_file.string()});
  const std::string line = R"({"result":{"gui_handoff":"no_gui","previous_version":"2.3.4","version":"2.3.5"}})";
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ran.out, line + "\n") << ran.err;
  EXPECT_EQ(read_file(result_file), line);

  EXPECT_EQ(daemon_->wait_for(30s), 0) << "the detached daemon exits";
  ASSERT_TRUE(listening(socket())) << "no daemon serves after the update: " << ran.out << ran.err;
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_EQ(installed_version(), "2.3.5");
  // The new daemon reports the release it came in, as its Info.plist does,
  // in its ping and its --version text.
  EXPECT_EQ(json::parse(ask(R"({"id":1,"method":"ping"})"))["result"].value("version", ""), "2.3.5");
  const RunResult shown = run_program({helper().string(), "--version"});
  EXPECT_TRUE(shown.out.starts_with("tag: v2.3.5\ncommit: " + new_commit + "\n")) << shown.out;
  expect_agents_kept(calls_a, calls_b);

  const json current = json::parse(read_file(layout::updates_dir(root_.path()) / "current.json"));
  std::vector<std::string> keys;
  for (const auto& [key, value] : current.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"archive", "archive_sha256", "commit", "installed_at", "previous_version",
                                            "version"}));
  EXPECT_EQ(current["commit"], new_commit);
  EXPECT_EQ(current["version"], "2.3.5");
  EXPECT_EQ(current["previous_version"], "2.3.4");
  EXPECT_TRUE(current["archive"].get<std::string>().starts_with("Kestrune_2.3.5_" + bundle_arch + "_"));
  EXPECT_EQ(current["installed_at"].get<std::string>().size(), 20u);
  EXPECT_TRUE(fs::is_empty(layout::downloads_dir(root_.path())));
  // No staging directory and no backup stay beside the bundle: only the
  // install lock file.
  const auto names = beside_bundle();
  ASSERT_EQ(names.size(), 2u) << names[0];
  EXPECT_EQ(names[0].rfind(".Kestrune.update.", 0), 0u);
  EXPECT_EQ(names[1], app_name);
  EXPECT_EQ(read_file(root_ / "standins" / "lsregister.log"), "-f\t" + bundle().string() + "\n");
  // The relaunched daemon's standard error went to a reload log.
  bool reload_log = false;
  for (const auto& entry : fs::directory_iterator(root_ / "logs"))
    reload_log = reload_log || entry.path().filename().string().starts_with("service-reload-");
  EXPECT_TRUE(reload_log);
}

TEST_F(ServiceApply, a_rejected_release_fails_before_the_daemon_is_touched) {
  const fs::path self_made = signing_chain({"--name", "Self Made"});
  struct Case {
    std::string name;
    std::string stamped;
    fs::path chain;
    std::string error_start;
  };
  const Case cases[] = {
      {"bad signature", new_commit, self_made, "update archive signature verification failed: "},
      {"other commit in --version", other_commit(2), {},
       "new Service component Kestrune version does not match update metadata"},
  };
  start_installation();
  const pid_t daemon = daemon_->pid();
  const std::string plist = read_file(bundle() / "Contents" / "Info.plist");
  for (const Case& c : cases) {
    publish_release("2.3.5", new_commit, c.stamped, c.chain);
    const RunResult ran = run_helper();
    EXPECT_EQ(ran.exit_code, 0) << c.name;
    const json outcome = json::parse(ran.out);
    ASSERT_TRUE(outcome.contains("error")) << c.name << ": " << ran.out;
    EXPECT_TRUE(outcome["error"].get<std::string>().starts_with(c.error_start)) << c.name << ": " << ran.out;
    EXPECT_EQ(ping_commit(), old_commit) << c.name;
    EXPECT_FALSE(daemon_->wait_for(0ms).has_value()) << c.name << ": the daemon still runs";
    EXPECT_EQ(daemon_->pid(), daemon);
    EXPECT_EQ(read_file(bundle() / "Contents" / "Info.plist"), plist);
    EXPECT_EQ(beside_bundle().size(), 2u) << c.name << ": staging removed";
  }
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_FALSE(process_identity::exited_process(pids_[0]));
}

}  // namespace

TEST_F(ServiceApply, the_new_daemon_starts_as_the_daemons_launchd_job) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();
  LaunchctlStandin launchctl(root_ / "standins");
  const RunResult ran = run_helper({"KESTRUNE_HOSTD_USE_LAUNCHD=1"});
  EXPECT_EQ(json::parse(ran.out)["result"]["version"], "2.3.5") << ran.out << ran.err;
  EXPECT_EQ(daemon_->wait_for(30s), 0);
  EXPECT_EQ(ping_commit(), new_commit);
  expect_agents_kept(calls_a, calls_b);
  const std::string calls = read_file(launchctl.state() / "calls.log");
  EXPECT_NE(calls.find("bootstrap\t"), std::string::npos) << calls;
  EXPECT_NE(calls.find("kickstart\t"), std::string::npos) << calls;
  bool job = false;
  for (const auto& entry : fs::directory_iterator(root_ / "run"))
    job = job || (entry.path().extension() == ".plist" && entry.path().filename().string().find(".hostd.") != std::string::npos);
  EXPECT_TRUE(job) << "the job's property list is in run";
}

TEST_F(ServiceApply, with_no_daemon_running_the_helper_reads_the_agents_itself) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  // The daemon lets go of its Agents and exits: none answers the helper.
  ASSERT_NE(ask(R"({"id":1,"method":"service.detach"})").find("\"agents\""), std::string::npos);
  ASSERT_EQ(daemon_->wait_for(30s), 0);
  const RunResult ran = run_helper();
  EXPECT_EQ(json::parse(ran.out)["result"]["version"], "2.3.5") << ran.out << ran.err;
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_FALSE(process_identity::exited_process(pids_[0]));
  EXPECT_FALSE(process_identity::exited_process(pids_[1]));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(agent_.starts("b").size(), 1u);
}

// With no daemon to detach, the helper proves by itself that each Agent it
// finds still is the process it recorded. Slot a counts as live (its Agent
// answers, and its launch record names it), but the record the helper takes
// its identity from names a process that has exited: the update stops before
// the swap with that Agent's verification error, and nothing is replaced.
TEST_F(ServiceApply, with_no_daemon_an_agent_that_no_longer_verifies_stops_the_update_before_the_swap) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  ASSERT_NE(ask(R"({"id":1,"method":"service.detach"})").find("\"agents\""), std::string::npos);
  ASSERT_EQ(daemon_->wait_for(30s), 0);
  const fs::path own = root_ / "run" / "agent-a.json";
  const fs::path launch = root_ / "run" / "agent-a.launch.json";
  fs::copy_file(own, launch, fs::copy_options::overwrite_existing);
  Child exited({"/bin/true"});
  const pid_t gone = exited.pid();
  ASSERT_EQ(exited.wait_for(step_bound), 0);
  json record = json::parse(read_file(own));
  record["pid"] = gone;
  write_file(own, record.dump());
  fs::permissions(own, fs::perms(0600));

  const RunResult ran = run_helper();
  EXPECT_EQ(json::parse(ran.out), json({{"error", "process has already exited"}})) << ran.out << ran.err;
  EXPECT_EQ(installed_version(), "2.3.4");
  for (const auto& entry : fs::directory_iterator(bundle().parent_path()))
    EXPECT_FALSE(entry.path().filename().string().ends_with(".backup")) << entry.path();
  // The previous daemon serves again; the Agents were never touched.
  EXPECT_EQ(ping_commit(), old_commit);
  EXPECT_FALSE(process_identity::exited_process(pids_[0]));
  EXPECT_FALSE(process_identity::exited_process(pids_[1]));
}

// With no daemon to detach, slot a's own record names a pid the system has
// given to another live process, started later (its launch record still
// names the Agent). That pid runs, but it is not the Agent: the record is
// dropped as stale, the identity the helper proves and hands to the relaunch
// check is the Agent's from its launch record, the update goes through with
// the same Agents, and the other process is left alone.
TEST_F(ServiceApply, with_no_daemon_a_record_whose_pid_now_names_another_process_does_not_stand_for_the_agent) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const auto agents_started = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();
  ASSERT_NE(ask(R"({"id":1,"method":"service.detach"})").find("\"agents\""), std::string::npos);
  ASSERT_EQ(daemon_->wait_for(30s), 0);
  const fs::path own = root_ / "run" / "agent-a.json";
  fs::copy_file(own, root_ / "run" / "agent-a.launch.json", fs::copy_options::overwrite_existing);
  // Start times are told apart by the second: the other process starts in a
  // later one than the Agent.
  ASSERT_TRUE(wait_until(
      [&] { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) > agents_started; },
      step_bound));
  Child other({"/bin/sleep", "600"});
  ASSERT_FALSE(process_identity::exited_process(static_cast<std::uint32_t>(other.pid())));
  json record = json::parse(read_file(own));
  record["pid"] = other.pid();
  write_file(own, record.dump());
  fs::permissions(own, fs::perms(0600));

  const RunResult ran = run_helper();
  EXPECT_EQ(json::parse(ran.out)["result"]["version"], "2.3.5") << ran.out << ran.err;
  EXPECT_NE(ran.err.find("removed stale Agent process record " + own.string() +
                         ": its process is gone and its pid names a process started at another time"),
            std::string::npos)
      << ran.err;
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_EQ(installed_version(), "2.3.5");
  expect_agents_kept(calls_a, calls_b);
  EXPECT_FALSE(other.wait_for(0ms).has_value()) << "the other process was left alone";
}

// The stop hook ran and failed, the bundle is unchanged and the daemon it
// asked still serves: the helper tells that daemon to resume, and reports
// the failure alone.
TEST_F(ServiceApply, a_failed_update_after_the_stop_hook_resumes_the_daemon_that_still_serves) {
  publish_release("2.3.5", new_commit, new_commit);
  // A daemon of the installed bundle that refuses to be detached and keeps
  // serving; it writes each method it is called with besides "ping" to
  // calls.txt, and ends after the resume.
  Child refusing({python(), stand_in_daemon_script(), "refusing", old_commit},
                 {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string()});
  ASSERT_TRUE(wait_until([&] { return listening(socket()); }, step_bound));
  const RunResult ran = run_helper();
  EXPECT_EQ(json::parse(ran.out), json({{"error", "Service is busy"}})) << ran.out << ran.err;
  EXPECT_EQ(read_file(root_ / "calls.txt"), "service.detach\nservice.resume\n");
  EXPECT_EQ(refusing.wait_for(step_bound), 0);
  EXPECT_EQ(installed_version(), "2.3.4");
}

TEST_F(ServiceApply, without_a_gui_domain_the_new_daemon_starts_directly_and_says_so) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  LaunchctlStandin launchctl(root_ / "standins");
  launchctl.script("no-gui-domain", "");
  const RunResult ran = run_helper({"KESTRUNE_HOSTD_USE_LAUNCHD=1"});
  EXPECT_EQ(json::parse(ran.out)["result"]["version"], "2.3.5") << ran.out << ran.err;
  const std::string notice =
      "Service shell reload notice: no active macOS Aqua graphical session detected; falling back to direct "
      "background host launch (transient SSH environment variables stripped)";
  EXPECT_NE(ran.err.find(notice), std::string::npos) << ran.err;
  std::string reload_log;
  for (const auto& entry : fs::directory_iterator(root_ / "logs"))
    if (entry.path().filename().string().starts_with("service-reload-")) reload_log = read_file(entry.path());
  EXPECT_TRUE(reload_log.starts_with(notice + "\n")) << reload_log;
  EXPECT_EQ(ping_commit(), new_commit);
}

// The helper stopped after `step` (the test builds' gate), then what the test
// does while it waits.
class ServiceApplyGated : public ServiceApply {
 public:
  void SetUp() override { KESTRUNE_NEEDS_TEST_HOOKS(); }

 protected:
  std::unique_ptr<Child> start_gated(const std::string& step) {
    std::vector<std::string> all = env();
    all.push_back("KESTRUNE_TEST_UPDATE_STOP_AFTER=" + step);
    all.push_back("KESTRUNE_TEST_UPDATE_GATE=" + gate().string());
    auto helper_process =
        std::make_unique<Child>(std::vector<std::string>{helper().string(), "--apply-service-update"}, all);
    EXPECT_TRUE(wait_until([&] { return fs::exists(gate()) || helper_process->wait_for(0ms).has_value(); },
                           update_bound));
    EXPECT_TRUE(fs::exists(gate())) << "never reached " << step << ": "
                                    << helper_process->read_line(5s).value_or("(no outcome)") << "\nservice log:\n"
                                    << testsupport::service_log_text(root_.path());
    return helper_process;
  }
  [[nodiscard]] fs::path gate() const { return work_ / "gate"; }
};

TEST_F(ServiceApplyGated, a_failed_health_check_rolls_back_and_the_previous_daemon_resumes) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();
  auto helper_process = start_gated("register_bundle");
  // The new bundle now names a commit its daemon does not answer with.
  write_tree_file(bundle() / "Contents" / "Info.plist", service_info_plist("2.3.5", other_commit(3)));
  fs::remove(gate());
  const auto line = helper_process->read_line(update_bound);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line),
            json({{"error", "post-update health check failed: running Service does not match update candidate; "
                            "restored previous version, data, and runtime state"}}));
  EXPECT_EQ(helper_process->wait(), 0);
  EXPECT_EQ(installed_version(), "2.3.4");
  EXPECT_EQ(ping_commit(), old_commit);
  const auto names = beside_bundle();
  EXPECT_EQ(names.size(), 2u) << "no backup or staging directory left";
  EXPECT_FALSE(fs::exists(layout::updates_dir(root_.path()) / "current.json"));
  expect_agents_kept(calls_a, calls_b);
  // The previous daemon was told to resume: it serves and starts nothing.
  EXPECT_EQ(ask(R"({"id":1,"method":"start"})"), R"({"id":1,"result":{"started":true}})");
  EXPECT_EQ(agent_.starts("a").size(), 1u);
}

// The new bundle's daemon dies as soon as it starts: the health check gives
// up at once, the old bundle comes back and the previous daemon takes the
// same Agents again, although no daemon was left to detach.
TEST_F(ServiceApplyGated, a_new_daemon_that_exits_at_start_is_rolled_back) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();
  auto helper_process = start_gated("register_bundle");
  const fs::path new_daemon = bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd";
  fs::remove(new_daemon);
  write_tree_file(new_daemon, "#!/bin/sh\nexit 3\n");
  fs::permissions(new_daemon, fs::perms(0755));
  fs::remove(gate());
  const auto line = helper_process->read_line(60s);
  ASSERT_TRUE(line.has_value());
  const std::string error = json::parse(*line).value("error", "");
  EXPECT_TRUE(error.starts_with("post-update health check failed: Service exited after reload (exit status: 3): "))
      << error;
  EXPECT_TRUE(error.ends_with("; restored previous version, data, and runtime state")) << error;
  EXPECT_EQ(helper_process->wait(), 0);
  EXPECT_EQ(installed_version(), "2.3.4");
  EXPECT_EQ(ping_commit(), old_commit);
  EXPECT_EQ(beside_bundle().size(), 2u) << "no backup or staging directory left";
  expect_agents_kept(calls_a, calls_b);
}

// The kill table: kill -9 of the helper, of the daemon, or of both, at the
// points an update can be cut short. Every row must end with a whole bundle
// at the bundle path, one daemon serving that bundle's commit, the same
// Agents started once, nothing beside the bundle but the install lock file,
// and a next update that works.
struct Crash {
  std::string name;
  // The helper stops after this step; empty: inside the launchd start of
  // the new daemon, which goes on once the helper is dead.
  std::string gate;
  bool kill_helper = true;
  // kill -9 of the daemon that answers at the gate.
  bool kill_daemon = false;
  // A daemon serves afterwards without anybody starting one.
  bool serves_on = false;
  // It is the daemon of before, which never let go of its Agents: what the
  // helper left stays until the next update's transaction.
  bool old_daemon_stays = false;

  friend void PrintTo(const Crash& c, std::ostream* os) { *os << c.name; }
};

class ServiceApplyKilled : public ServiceApplyGated, public ::testing::WithParamInterface<Crash> {
 protected:
  // The pid of the daemon answering on hostd.sock, from the socket's peer.
  [[nodiscard]] pid_t serving_pid() const {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket().string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ucred peer{};
    socklen_t size = sizeof peer;
    const bool known = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    ::close(fd);
    return known ? peer.pid : -1;
  }
  [[nodiscard]] fs::path current_record() const { return layout::updates_dir(root_.path()) / "current.json"; }
};

TEST_P(ServiceApplyKilled, leaves_one_daemon_on_a_whole_bundle_and_nothing_beside_it) {
  const Crash& crash = GetParam();
  std::optional<LaunchctlStandin> launchctl;
  if (crash.gate.empty()) {
    launchctl.emplace(root_ / "standins");
    extra_env_ = {"KESTRUNE_HOSTD_USE_LAUNCHD=1"};
  }
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();

  std::unique_ptr<Child> helper_process;
  if (crash.gate.empty()) {
    // The helper's kickstart of the new daemon's job waits in the stand-in.
    launchctl->script("hold/kickstart", "");
    helper_process =
        std::make_unique<Child>(std::vector<std::string>{helper().string(), "--apply-service-update"}, env());
    const std::string kickstart =
        "kickstart\t" + LaunchctlStandin::target(launchd_host::label_for_root(root_.path()));
    ASSERT_TRUE(wait_until(
        [&] { return read_file(launchctl->state() / "calls.log").find(kickstart) != std::string::npos; },
        update_bound));
  } else {
    helper_process = start_gated(crash.gate);
  }
  if (crash.kill_daemon) {
    const pid_t daemon = serving_pid();
    ASSERT_GT(daemon, 0);
    ::kill(daemon, SIGKILL);
    ASSERT_TRUE(wait_until([&] { return process_identity::exited_process(static_cast<std::uint32_t>(daemon)); },
                           step_bound));
  }
  if (crash.kill_helper) {
    helper_process->kill(SIGKILL);
    EXPECT_EQ(helper_process->wait(), -1);
  }
  if (crash.gate.empty()) fs::remove(launchctl->state() / "hold" / "kickstart");
  if (!crash.kill_helper) {
    // The helper goes on without the daemon it relaunched: the update is
    // committed, nobody resumes.
    fs::remove(gate());
    const auto line = helper_process->read_line(update_bound);
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(json::parse(*line).value("error", "").starts_with(
        "new version committed, but failed to resume Service management state: "))
        << *line;
    EXPECT_EQ(helper_process->wait(), 0);
  }

  const std::string version = installed_version();
  ASSERT_NE(version, "none");
  const std::string commit = version == "2.3.5" ? new_commit : old_commit;
  if (crash.serves_on) {
    ASSERT_TRUE(wait_until([&] { return listening(socket()); }, update_bound)) << "no daemon came back on its own";
  } else {
    EXPECT_FALSE(listening(socket()));
    // The next start, as the desktop application or a login would.
    start_daemon();
  }
  EXPECT_EQ(ping_commit(), commit);
  expect_agents_kept(calls_a, calls_b, !crash.old_daemon_stays);
  EXPECT_EQ(ask(R"({"id":1,"method":"start"})"), R"({"id":1,"result":{"started":true}})");
  if (crash.old_daemon_stays) {
    EXPECT_EQ(beside_bundle().size(), 3u) << "the dead helper's staging folder";
  } else {
    EXPECT_TRUE(wait_until([&] { return beside_bundle().size() == 2u; }, step_bound))
        << "beside the bundle: " << json(beside_bundle()).dump();
  }
  // An install is either recorded or was never made.
  if (version == "2.3.5") {
    ASSERT_TRUE(wait_until([&] { return fs::exists(current_record()); }, step_bound));
    EXPECT_EQ(json::parse(read_file(current_record()))["commit"], new_commit);
  } else {
    EXPECT_FALSE(fs::exists(current_record()));
  }
  std::cout << "[kill table] " << crash.name << " | bundle " << version << " | "
            << (crash.serves_on ? "the daemon serves on" : "the next start re-adopts") << "\n";

  // And the next update works from there.
  const std::string next_commit = other_commit(4);
  publish_release("2.3.6", next_commit, next_commit);
  const RunResult ran = run_helper();
  EXPECT_EQ(json::parse(ran.out).value("result", json::object()).value("version", ""), "2.3.6")
      << ran.out << ran.err;
  EXPECT_EQ(ping_commit(), next_commit);
  EXPECT_EQ(installed_version(), "2.3.6");
  EXPECT_EQ(beside_bundle().size(), 2u);
  EXPECT_FALSE(process_identity::exited_process(pids_[0]));
  EXPECT_FALSE(process_identity::exited_process(pids_[1]));
  EXPECT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(agent_.starts("b").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EachCrashPoint, ServiceApplyKilled,
    ::testing::Values(
        // The staging folder holds the extracted new bundle; the daemon of
        // before serves on.
        Crash{.name = "helper_after_extraction", .gate = "extract", .serves_on = true, .old_daemon_stays = true},
        // The old daemon has let go of the Agents and is gone; the old
        // bundle is in place.
        Crash{.name = "helper_after_its_wait_for_the_old_daemon", .gate = "stop_service"},
        // The new bundle in place, the old one in the staging folder.
        Crash{.name = "helper_right_after_the_exchange", .gate = "swap_bundles"},
        // The old bundle under its backup name.
        Crash{.name = "helper_with_the_old_bundle_moved_aside", .gate = "register_bundle"},
        // The new daemon starts after its owner has died.
        Crash{.name = "helper_during_the_relaunch", .gate = "", .serves_on = true},
        // The new daemon runs, its owner dies before resuming it.
        Crash{.name = "helper_with_the_new_daemon_not_resumed", .gate = "relaunch", .serves_on = true},
        // Resumed, the old bundle deleted, the archive still cached.
        Crash{.name = "helper_after_the_finish", .gate = "finish", .serves_on = true},
        // The new daemon dies before its helper resumes it.
        Crash{.name = "daemon_mid_update", .gate = "relaunch", .kill_helper = false, .kill_daemon = true},
        Crash{.name = "helper_and_daemon_at_once", .gate = "relaunch", .kill_daemon = true}),
    [](const auto& crash) { return crash.param.name; });

// The daemon applies the update itself: "update.apply_remote" runs the
// helper, which takes the Agents over from this daemon and hands them to a
// daemon of the new bundle.
class ServiceApplyRemote : public ServiceApply {
 protected:
  // Runs the update through "update.apply_remote" and checks that a daemon
  // of the new bundle supervises the same Agents.
  void apply_remotely() {
    // A job gets launchd's small environment, not the test's: its curl
    // trusts the loopback server through the user's curl configuration.
    write_tree_file(root_ / "home" / ".curlrc", "cacert = \"" + server_.ca_bundle().string() + "\"\n");
    extra_env_ = {"KESTRUNE_HOSTD_USE_LAUNCHD=1"};
    publish_release("2.3.5", new_commit, new_commit);
    start_installation();
    const std::size_t calls_a = agent_.calls("a").size();
    const std::size_t calls_b = agent_.calls("b").size();
    ASSERT_EQ(json::parse(ask(R"({"id":1,"method":"update.check"})", 60s))["result"]["phase"], "available");

    EXPECT_EQ(ask(R"({"id":2,"method":"update.apply_remote"})"),
              R"({"id":2,"result":{"commit":")" + new_commit + R"(","status":"applying"}})");
    // Detached by the helper, the daemon stops waiting for it and exits.
    EXPECT_EQ(daemon_->wait_for(update_bound), 0);
    ASSERT_TRUE(wait_until([&] { return listening(socket()) && ping_commit() == new_commit; }, update_bound))
        << "no daemon of the new bundle serves";
    EXPECT_EQ(installed_version(), "2.3.5");
    expect_agents_kept(calls_a, calls_b);
    EXPECT_TRUE(service_log_line(root_.path(), "Service shell update failed").empty());
    // The daemon's wait for the helper ended with the hand-off, not at the
    // shutdown's deadline.
    EXPECT_TRUE(service_log_line(root_.path(), "service-shell-auto-apply").empty())
        << service_log_line(root_.path(), "service-shell-auto-apply");
  }

  LaunchctlStandin standin_{root_ / "standins"};
};

TEST_F(ServiceApplyRemote, the_updater_job_hands_the_agents_to_a_daemon_of_the_new_bundle) {
  apply_remotely();
  // The helper ran as the ".updater" job and reported through its result
  // file, which no daemon was left to read; its standard error went to the
  // helper log.
  const std::string label = launchd_host::label_for_root(root_.path()) + ".updater";
  EXPECT_NE(read_file(standin_.state() / "calls.log").find("bootstrap\t"), std::string::npos);
  EXPECT_TRUE(fs::exists(layout::launchd_plist(root_.path(), label)));
  // The helper writes its outcome last, once the new daemon already serves
  // and the old bundle is deleted.
  std::string outcome;
  EXPECT_TRUE(wait_until(
      [&] {
        for (const auto& entry : fs::directory_iterator(layout::run_dir(root_.path())))
          if (entry.path().filename().string().starts_with(layout::service_update_result_prefix))
            outcome = read_file(entry.path());
        return !outcome.empty();
      },
      update_bound));
  EXPECT_EQ(outcome, R"({"result":{"gui_handoff":"no_gui","previous_version":"2.3.4","version":"2.3.5"}})");
  bool helper_log = false;
  for (const auto& entry : fs::directory_iterator(layout::logs_dir(root_.path())))
    helper_log = helper_log || entry.path().filename().string().starts_with("service-reload-updater-");
  EXPECT_TRUE(helper_log);
}

TEST_F(ServiceApplyRemote, without_a_graphical_session_the_helper_outlives_the_daemon_that_ran_it_as_a_child) {
  // The helper's output pipes close when the daemon it detached exits; it
  // must finish the update all the same.
  standin_.script("no-gui-domain", "");
  apply_remotely();
  const std::string label = launchd_host::label_for_root(root_.path()) + ".updater";
  EXPECT_FALSE(fs::exists(layout::launchd_plist(root_.path(), label)));
}

TEST_F(ServiceApplyGated, an_agent_that_died_during_the_update_fails_every_relaunch_check) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  auto helper_process = start_gated("register_bundle");
  agents_[1]->kill(SIGKILL);
  ASSERT_TRUE(wait_until([&] { return process_identity::exited_process(pids_[1]); }, step_bound));
  fs::remove(gate());
  const auto line = helper_process->read_line(update_bound);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line),
            json({{"error", "post-update health check failed: process has already exited; app and data restored, "
                            "but failed to restore runtime state: process has already exited"}}));
  EXPECT_EQ(helper_process->wait(), 0);
  EXPECT_EQ(installed_version(), "2.3.4");
  EXPECT_EQ(ping_commit(), old_commit);
}

// A helper started by the daemon loses its output pipes once it has
// detached that daemon; its next log line (here the no-GUI-domain notice,
// written after the swap) must not end it.
TEST_F(ServiceApply, a_helper_whose_output_pipes_are_closed_still_finishes_the_update) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  LaunchctlStandin launchctl(root_ / "standins");
  launchctl.script("no-gui-domain", "");
  std::vector<std::string> all = env();
  all.push_back("KESTRUNE_HOSTD_USE_LAUNCHD=1");
  // Both streams on a pipe nobody reads, and SIGPIPE's default action, as
  // the daemon's own children get it.
  const std::string closed_output =
      "import os, signal, sys\n"
      "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "os.dup2(w, 1)\n"
      "os.dup2(w, 2)\n"
      "os.execv(sys.argv[1], [sys.argv[1], '--apply-service-update'])\n";
  const RunResult ran = run_program({python(), "-c", closed_output, helper().string()}, all);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_EQ(installed_version(), "2.3.5");
}

// The desktop application (the fake one of the tests) of the data root
// `root`, answering "ping" on gui.sock.
std::unique_ptr<Child> start_fake_gui(const fs::path& root) {
  auto gui = std::make_unique<Child>(std::vector<std::string>{test_program("fake_gui").string()},
                                     std::vector<std::string>{"KESTRUNE_DESKTOP_DATA_ROOT=" + root.string()});
  EXPECT_TRUE(wait_until([&] { return listening(layout::gui_socket(root)); }, step_bound));
  return gui;
}

// The old bundle's backup beside `bundle`, if any.
fs::path backup_beside(const fs::path& bundle) {
  for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
    if (entry.path().extension() == ".backup") return entry.path();
  return {};
}

// Whether no daemon holds service.lock in `root` (the lock is taken and let
// go at once, as the helper's wait for a detached daemon does).
bool no_daemon_holds(const fs::path& root) {
  auto lock = instance::InstanceLock::acquire(layout::service_lock(root));
  return lock.has_value() && lock->has_value();
}

// The line a sweep logs for an old bundle it leaves in place for an
// application that holds gui.lock without answering.
std::string kept_for_silent_application(const fs::path& backup) {
  return "kept the previous Service bundle at " + backup.string() + " while a desktop application holds gui.lock";
}

// The desktop application (the fake one of the tests) runs from the old
// bundle and answers "ping" on gui.sock.
class ServiceApplyWithGui : public ServiceApply {
 protected:
  // `instruction` is the fake application's script (its header lists them).
  void start_gui(const std::string& instruction = "") {
    if (!instruction.empty()) write_tree_file(root_ / "fake-gui.script", instruction);
    gui_ = start_fake_gui(root_.path());
  }
  [[nodiscard]] fs::path backup() const { return backup_beside(bundle()); }
  [[nodiscard]] fs::path queue() const { return layout::pending_backups(root_.path()); }
  std::unique_ptr<Child> gui_;
};

TEST_F(ServiceApplyWithGui, the_application_as_caller_keeps_the_old_bundle_queued_while_it_runs) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  start_gui();
  const RunResult ran = run_helper({"KESTRUNE_SERVICE_UPDATE_CALLER=gui"});
  EXPECT_EQ(ran.out, R"({"result":{"gui_handoff":"caller_gui","previous_version":"2.3.4","version":"2.3.5"}})"
                     "\n")
      << ran.err;
  ASSERT_FALSE(backup().empty()) << "the old bundle stays beside the new one";
  EXPECT_NE(read_file(backup() / "Contents" / "Info.plist").find("<string>2.3.4</string>"), std::string::npos);
  // Queued for deletion once the application that runs from it has gone.
  const json queued = json::parse(read_file(queue()));
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["backup_path"], backup().string());
  EXPECT_EQ(queued[0]["bundle_parent"], bundle().parent_path().string());
  EXPECT_EQ(queued[0]["holder"]["pid"], gui_->pid());
  EXPECT_EQ(ping_commit(), new_commit);
}

TEST_F(ServiceApplyWithGui, a_running_application_is_relaunched_and_the_old_bundle_deleted) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  start_gui();
  const RunResult ran = run_helper();
  EXPECT_EQ(ran.out, R"({"result":{"gui_handoff":"relaunched","previous_version":"2.3.4","version":"2.3.5"}})"
                     "\n")
      << ran.err;
  EXPECT_EQ(gui_->wait_for(step_bound), 0) << "the old copy handed over and left";
  EXPECT_TRUE(backup().empty());
  EXPECT_FALSE(fs::exists(queue()));
  EXPECT_EQ(ping_commit(), new_commit);
}

// An application that holds gui.lock but answers no "ping" (too old to know
// the word, or hung) tells nothing of itself, so no holder can be queued for
// the bundle it runs from: the helper leaves that bundle in place, unqueued,
// and every sweep keeps it while gui.lock is held. Once the application has
// gone, the next daemon's sweep deletes it.
TEST_F(ServiceApplyWithGui, an_application_without_ping_support_keeps_the_old_bundle) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  start_gui("silent");
  const RunResult ran = run_helper();
  EXPECT_EQ(ran.out,
            R"({"result":{"gui_handoff":"legacy_gui_preserved","previous_version":"2.3.4","version":"2.3.5"}})"
            "\n")
      << ran.err;
  EXPECT_NE(ran.err.find("Service shell update notice: a legacy Kestrune Service GUI holds gui.lock without ping "
                         "support; deferred old backup preserved until that GUI restarts"),
            std::string::npos)
      << ran.err;
  const fs::path kept = backup();
  ASSERT_FALSE(kept.empty()) << json(beside_bundle()).dump();
  EXPECT_NE(read_file(kept / "Contents" / "Info.plist").find("<string>2.3.4</string>"), std::string::npos);
  EXPECT_FALSE(fs::exists(queue())) << "an entry without a holder goes at the next clean-up pass";

  // A clean-up pass, this request's or the relaunched daemon's own at its
  // start-up, leaves it.
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_EQ(json::parse(ask(R"({"id":1,"method":"update.cleanup_backups"})"))["result"],
            json({{"removed", 0}, {"retained", 0}, {"warnings", json::array()}}));
  EXPECT_TRUE(fs::exists(kept));

  // So does the settle of a daemon started again while the application runs.
  (void)ask(R"({"id":2,"method":"service.detach"})", 240s);
  ASSERT_TRUE(wait_until([&] { return no_daemon_holds(root_.path()); }, step_bound));
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return !service_log_line(root_.path(), kept_for_silent_application(kept)).empty(); },
                         step_bound))
      << service_log_text(root_.path());
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(fs::exists(queue()));

  // The application ends: the next daemon's settle deletes the bundle.
  gui_->kill(SIGKILL);
  EXPECT_EQ(gui_->wait(), -1);
  (void)ask(R"({"id":3,"method":"service.detach"})", 240s);
  ASSERT_TRUE(wait_until([&] { return no_daemon_holds(root_.path()); }, step_bound));
  start_daemon();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(kept); }, step_bound)) << json(beside_bundle()).dump();
  EXPECT_EQ(beside_bundle().size(), 2u) << json(beside_bundle()).dump();
  EXPECT_EQ(ping_commit(), new_commit);
}

// An application that answered "ping" but did not hand over: the update
// stands, and the old bundle stays queued for the application that still
// runs from it.
struct UnfinishedHandover {
  std::string name;
  // The application's script (fake_gui.cpp lists them).
  std::string instruction;
  std::string warning_start;

  friend void PrintTo(const UnfinishedHandover& c, std::ostream* os) { *os << c.name; }
};

class ServiceApplyUnfinishedHandover : public ServiceApplyWithGui,
                                       public ::testing::WithParamInterface<UnfinishedHandover> {};

TEST_P(ServiceApplyUnfinishedHandover, keeps_the_update_and_the_old_bundle) {
  const UnfinishedHandover& c = GetParam();
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  start_gui(c.instruction);
  const RunResult ran = run_helper();
  EXPECT_EQ(ran.out, R"({"result":{"gui_handoff":")" + c.name + R"(","previous_version":"2.3.4","version":"2.3.5"}})"
                     "\n")
      << ran.err;
  const auto warning = ran.err.find(c.warning_start);
  ASSERT_NE(warning, std::string::npos) << ran.err;
  EXPECT_NE(ran.err.find("); old backup preserved", warning), std::string::npos) << ran.err;
  EXPECT_EQ(ping_commit(), new_commit);
  EXPECT_FALSE(gui_->wait_for(0ms).has_value()) << "the application still runs";
  ASSERT_FALSE(backup().empty()) << "the old bundle stays beside the new one";
  const json queued = json::parse(read_file(queue()));
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["backup_path"], backup().string());
  EXPECT_EQ(queued[0]["holder"]["pid"], gui_->pid());
}

INSTANTIATE_TEST_SUITE_P(
    EachOutcome, ServiceApplyUnfinishedHandover,
    ::testing::Values(
        // The running application closes the "relaunch" request unanswered.
        UnfinishedHandover{"relaunch_request_failed", "no-relaunch",
                           "Service shell update warning: failed to request running GUI relaunch ("},
        // It agrees to relaunch but goes on running: no other application
        // answers "ping" within the 10 s.
        UnfinishedHandover{"relaunch_timeout", "stay",
                           "Service shell update warning: replacement GUI did not confirm takeover ("}),
    [](const auto& outcome) { return outcome.param.name; });

// A row of the kill table with the desktop application running: the helper
// is killed with the old bundle moved aside while the application, started
// before the update, still answers "ping". The next daemon commits the
// update but keeps the old bundle queued for the application, which runs
// from it, until the application has gone.
class ServiceApplyKilledWithGui : public ServiceApplyGated {};

TEST_F(ServiceApplyKilledWithGui, a_dead_helpers_old_bundle_stays_queued_until_the_application_ends) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::size_t calls_a = agent_.calls("a").size();
  const std::size_t calls_b = agent_.calls("b").size();
  const std::unique_ptr<Child> gui = start_fake_gui(root_.path());
  auto helper_process = start_gated("register_bundle");
  helper_process->kill(SIGKILL);
  EXPECT_EQ(helper_process->wait(), -1);
  EXPECT_FALSE(listening(socket()));
  // The next start, as the desktop application or a login would.
  start_daemon();
  EXPECT_EQ(ping_commit(), new_commit);
  expect_agents_kept(calls_a, calls_b);
  const fs::path queue = layout::pending_backups(root_.path());
  ASSERT_TRUE(wait_until([&] { return fs::exists(queue); }, step_bound)) << service_log_text(root_.path());
  const fs::path backup = backup_beside(bundle());
  ASSERT_FALSE(backup.empty()) << json(beside_bundle()).dump();
  EXPECT_NE(read_file(backup / "Contents" / "Info.plist").find("<string>2.3.4</string>"), std::string::npos);
  const json queued = json::parse(read_file(queue));
  ASSERT_EQ(queued.size(), 1u) << queued;
  EXPECT_EQ(queued[0]["backup_path"], backup.string());
  EXPECT_EQ(queued[0]["holder"]["pid"], gui->pid());
  EXPECT_EQ(json::parse(read_file(layout::updates_dir(root_.path()) / "current.json"))["commit"], new_commit);
  EXPECT_EQ(beside_bundle().size(), 3u) << json(beside_bundle()).dump();

  // The application ends; the next clean-up pass deletes the old bundle.
  gui->kill(SIGKILL);
  EXPECT_EQ(gui->wait(), -1);
  EXPECT_EQ(json::parse(ask(R"({"id":1,"method":"update.cleanup_backups"})"))["result"],
            json({{"removed", 1}, {"retained", 0}, {"warnings", json::array()}}));
  EXPECT_EQ(beside_bundle().size(), 2u) << json(beside_bundle()).dump();
  EXPECT_FALSE(fs::exists(queue));
}

// The same row, with a second update before any daemon has started: the
// new transaction's own sweep meets the dead helper's backup, which the
// application still runs from. It stays, queued with the application as
// holder beside the second update's own backup, until the application ends.
TEST_F(ServiceApplyKilledWithGui, a_second_update_before_any_daemon_keeps_the_bundle_the_application_runs_from) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  const std::unique_ptr<Child> gui = start_fake_gui(root_.path());
  auto helper_process = start_gated("register_bundle");
  helper_process->kill(SIGKILL);
  EXPECT_EQ(helper_process->wait(), -1);
  EXPECT_FALSE(listening(socket()));
  const fs::path first_backup = backup_beside(bundle());
  ASSERT_FALSE(first_backup.empty()) << json(beside_bundle()).dump();

  const std::string next_commit = other_commit(4);
  publish_release("2.3.6", next_commit, next_commit);
  // The application asks for the update itself, so it stays as it is.
  const RunResult ran = run_helper({"KESTRUNE_SERVICE_UPDATE_CALLER=gui"});
  EXPECT_EQ(ran.out, R"({"result":{"gui_handoff":"caller_gui","previous_version":"2.3.5","version":"2.3.6"}})"
                     "\n")
      << ran.err;
  EXPECT_EQ(ping_commit(), next_commit);
  ASSERT_TRUE(fs::exists(first_backup)) << json(beside_bundle()).dump();
  EXPECT_NE(read_file(first_backup / "Contents" / "Info.plist").find("<string>2.3.4</string>"), std::string::npos);
  const json queued = json::parse(read_file(layout::pending_backups(root_.path())));
  ASSERT_EQ(queued.size(), 2u) << queued;
  for (const json& entry : queued) EXPECT_EQ(entry["holder"]["pid"], gui->pid()) << queued;
  EXPECT_NE(std::find_if(queued.begin(), queued.end(),
                         [&](const json& entry) { return entry["backup_path"] == first_backup.string(); }),
            queued.end())
      << queued;

  // Once the application has ended, a clean-up pass deletes both: this
  // request's, or one the relaunched daemon ran on its own before it.
  gui->kill(SIGKILL);
  EXPECT_EQ(gui->wait(), -1);
  const json cleaned = json::parse(ask(R"({"id":1,"method":"update.cleanup_backups"})"))["result"];
  EXPECT_EQ(cleaned["retained"], 0) << cleaned;
  EXPECT_EQ(cleaned["warnings"], json::array()) << cleaned;
  EXPECT_FALSE(fs::exists(layout::pending_backups(root_.path())));
  EXPECT_FALSE(fs::exists(first_backup));
  EXPECT_EQ(beside_bundle().size(), 2u) << json(beside_bundle()).dump();
}

// Two helpers killed one after the other with the old bundle moved aside,
// no daemon between them, beside an application that holds gui.lock but
// answers nothing: it may run from either older bundle. The next daemon
// commits the second update and keeps both in place, unqueued, until the
// application has gone.
TEST_F(ServiceApplyKilledWithGui, two_dead_helpers_leave_every_older_bundle_to_a_silent_application) {
  publish_release("2.3.5", new_commit, new_commit);
  start_installation();
  write_tree_file(root_ / "fake-gui.script", "silent");
  const std::unique_ptr<Child> gui = start_fake_gui(root_.path());
  auto first_helper = start_gated("register_bundle");
  first_helper->kill(SIGKILL);
  EXPECT_EQ(first_helper->wait(), -1);
  const fs::path first_backup = backup_beside(bundle());
  ASSERT_FALSE(first_backup.empty()) << json(beside_bundle()).dump();

  const std::string next_commit = other_commit(4);
  publish_release("2.3.6", next_commit, next_commit);
  fs::remove(gate());
  auto second_helper = start_gated("register_bundle");
  second_helper->kill(SIGKILL);
  EXPECT_EQ(second_helper->wait(), -1);
  EXPECT_FALSE(listening(socket()));
  fs::path second_backup;
  for (const auto& entry : fs::directory_iterator(bundle().parent_path()))
    if (entry.path().extension() == ".backup" && entry.path() != first_backup) second_backup = entry.path();
  ASSERT_FALSE(second_backup.empty()) << json(beside_bundle()).dump();
  ASSERT_TRUE(fs::exists(first_backup)) << "the second helper's sweep kept it";

  // The next start, as a login would.
  start_daemon();
  EXPECT_EQ(ping_commit(), next_commit);
  // The settle logs what it kept once it has removed everything else.
  ASSERT_TRUE(wait_until(
      [&] { return !service_log_line(root_.path(), kept_for_silent_application(second_backup)).empty(); },
      step_bound))
      << service_log_text(root_.path());
  EXPECT_EQ(json::parse(read_file(layout::updates_dir(root_.path()) / "current.json"))["commit"], next_commit);
  EXPECT_NE(read_file(first_backup / "Contents" / "Info.plist").find("<string>2.3.4</string>"), std::string::npos)
      << json(beside_bundle()).dump();
  EXPECT_NE(read_file(second_backup / "Contents" / "Info.plist").find("<string>2.3.5</string>"), std::string::npos)
      << json(beside_bundle()).dump();
  EXPECT_FALSE(fs::exists(layout::pending_backups(root_.path())));

  // The application ends: the next daemon's settle deletes both.
  gui->kill(SIGKILL);
  EXPECT_EQ(gui->wait(), -1);
  (void)ask(R"({"id":1,"method":"service.detach"})", 240s);
  ASSERT_TRUE(wait_until([&] { return no_daemon_holds(root_.path()); }, step_bound));
  start_daemon();
  EXPECT_TRUE(wait_until([&] { return !fs::exists(first_backup) && !fs::exists(second_backup); }, step_bound))
      << json(beside_bundle()).dump();
  EXPECT_EQ(beside_bundle().size(), 2u) << json(beside_bundle()).dump();
  EXPECT_EQ(ping_commit(), next_commit);
}
