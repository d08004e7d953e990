// scripts/run as CI can run it, with no display, on this build tree: it
// starts a desktop session of its own, the daemon from a bundle, the test
// Agent and the tray application; an Agent update and a Service update are
// found and applied; Ctrl-C ends everything and leaves nothing but the data
// root, which holds nothing of the environment the run was started in that
// the run did not need, and whose start-daemon then refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/line_client.hpp"
#include "support/service_release.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// The first run on a build tree makes and seals the update base's bundles;
// a whole update of sanitized programs on a loaded machine of two cores
// takes minutes. Each bound only guards against a hang.
constexpr std::chrono::seconds start_bound{600};
constexpr std::chrono::seconds update_bound{240};
// scripts/run gives each stage of its stop a minute before it ends what is left.
constexpr std::chrono::seconds stop_bound{420};

// The processes whose environment mentions `text`, apart from this one.
std::vector<std::string> processes_mentioning(const std::string& text) {
  std::vector<std::string> found;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || !std::isdigit(static_cast<unsigned char>(pid[0])) || pid == self) continue;
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (env.find(text) == std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    std::ifstream cmd(entry.path() / "cmdline", std::ios::binary);
    std::string argv((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    std::replace(argv.begin(), argv.end(), '\0', ' ');
    found.push_back(pid + " " + argv);
  }
  return found;
}

// A variable of the shell the run is started from, which nothing of the run
// needs: no file of the data root may hold it, as a user hands that folder on.
const std::string planted_name = "RUN_TEST_PLANTED_VARIABLE";
const std::string planted_value = "planted-in-the-shell-" + std::to_string(::getpid());

// The files of `dir`, at any depth, whose bytes hold `text`.
std::vector<std::string> files_holding(const fs::path& dir, const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    if (read_file(entry.path()).find(text) != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

class RunCommand : public ::testing::Test {
 protected:
  ~RunCommand() override {
    if (run_ && !reaped(run_->pid())) {
      ::kill(-run_->pid(), SIGINT);
      (void)run_->wait_for(stop_bound);
    }
  }

  // Starts scripts/run in a process group of its own, as a terminal would,
  // with `extra_env` on top of an environment without a display or a bus,
  // and reads what it prints until it says everything runs.
  void start(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {
        "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY", "XDG_RUNTIME_DIR",
        "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "KESTRUNE_DESKTOP_DATA_ROOT",
        "KESTRUNE_DESKTOP_AGENT_BINARY", "KESTRUNE_DESKTOP_APP_BUNDLE", "KESTRUNE_STANDIN_DIR",
        "KESTRUNE_DESKTOP_UPDATE_BASE", "CURL_CA_BUNDLE", "KESTRUNE_TEST_AGENT_DIR",
        "HOME=" + home_.path().string(), "TMPDIR=" + tmp_.path().string(),
        "KESTRUNE_RUN_BUILD_DIR=" + build_dir().string(), "KESTRUNE_RUN_PREBUILT=1", planted_name + "=" + planted_value,
        "LSAN_OPTIONS=suppressions=" + std::string(KESTRUNE_SOURCE_DIR) + "/tests/gui/lsan.supp:print_suppressions=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    run_ = std::make_unique<Child>(
        std::vector<std::string>{"setsid", "/bin/sh", std::string(KESTRUNE_SOURCE_DIR) + "/scripts/run"}, env);
    const auto deadline = std::chrono::steady_clock::now() + start_bound;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = run_->read_line(start_bound);
      if (!line) break;
      printed_ += *line + "\n";
      if (line->starts_with("  data root:")) root_ = line->substr(line->find('/'), line->find(" (") - line->find('/'));
      if (line->starts_with("  its session:    export ")) shell_env_ = line->substr(line->find("export ") + 7);
      if (line->starts_with("  start a daemon: ")) start_daemon_ = line->substr(18, line->find("  (") - 18);
      if (line->starts_with("Press Ctrl-C")) return;
    }
    FAIL() << "scripts/run did not start: " << printed_;
  }

  [[nodiscard]] std::vector<std::string> session_env() const {
    std::vector<std::string> env;
    std::ifstream in(root_ / "session.env");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) env.push_back(line);
    env.push_back("HOME=" + (root_ / "home").string());
    // The application runs from its bundle, under the bundle's program name.
    env.push_back("KESTRUNE_PROBE_APP=Kestrune");
    return env;
  }
  // The environment the run prints for driving its session from a shell:
  // NAME=VALUE entries, a value perhaps in single quotes.
  [[nodiscard]] std::vector<std::string> printed_env() const {
    std::vector<std::string> env;
    std::istringstream words(shell_env_);
    for (std::string word; words >> word;) {
      const auto eq = word.find('=');
      if (eq != std::string::npos && word.size() > eq + 1 && word[eq + 1] == '\'' && word.back() == '\'')
        word = word.substr(0, eq + 1) + word.substr(eq + 2, word.size() - eq - 3);
      env.push_back(word);
    }
    env.push_back("HOME=" + (root_ / "home").string());
    return env;
  }
  // Runs tests/gui/probe.py as the run tells a user to, with what it printed.
  bool probe_ok(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(KESTRUNE_SOURCE_DIR) + "/tests/gui/probe.py"};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult result = run_program(argv, printed_env());
    if (result.exit_code != 0) ADD_FAILURE() << "probe " << args.at(0) << ": " << result.err;
    return result.exit_code == 0;
  }

  json call(const std::string& method) const {
    LineClient client(root_ / "hostd.sock");
    EXPECT_TRUE(client.send(json{{"id", 1}, {"method", method}, {"params", json::object()}}.dump() + "\n"));
    const auto line = client.read_line();
    return line ? json::parse(*line, nullptr, false) : json();
  }
  // Reads what the run prints until a line that holds `text`: what it says
  // as an update begins or ends.
  bool prints(const std::string& text, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto line = run_->read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()));
      if (!line) return false;
      printed_ += *line + "\n";
      if (line->find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Ctrl-C to the whole process group, as from a terminal: the run ends
  // with status 0 and leaves nothing of its own running.
  void interrupt_and_expect_clean_end() {
    ASSERT_EQ(::kill(-run_->pid(), SIGINT), 0);
    const auto status = run_->wait_for(stop_bound);
    if (!status) {
      std::string said;
      while (const auto line = run_->read_line(std::chrono::seconds(1))) said += *line + "\n";
      std::string running;
      for (const std::string& process : processes_mentioning(root_.string())) running += process + "\n";
      FAIL() << "scripts/run did not end; it said after Ctrl-C:\n" << said << "still running:\n" << running;
    }
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(processes_mentioning(root_.string()), std::vector<std::string>{});
    // Nothing outside the data root: the home and the temporary directory the
    // command was given hold nothing else.
    EXPECT_EQ(entries(home_.path()), std::vector<std::string>{});
    EXPECT_EQ(entries(tmp_.path()), std::vector<std::string>{root_.filename().string()});
    // And nothing in it of the shell's environment that the run did not need;
    // the test Agent, asked for none, recorded none of its own.
    EXPECT_EQ(files_holding(root_, planted_value), std::vector<std::string>{});
    EXPECT_EQ(files_holding(root_, planted_name), std::vector<std::string>{});
    std::size_t starts = 0;
    for (const std::string& name : entries(root_ / "test-agent")) {
      if (!name.starts_with("starts-")) continue;
      std::istringstream lines(read_file(root_ / "test-agent" / name));
      for (std::string line; std::getline(lines, line); ++starts)
        EXPECT_EQ(json::parse(line).value("env", json()), json::object()) << name << ": " << line;
    }
    EXPECT_GT(starts, 0u) << "no start of the test Agent recorded";
  }

  // The environment of the one daemon of the run, NUL before each entry.
  [[nodiscard]] std::string daemon_environment() const {
    std::vector<std::string> daemons;
    for (const std::string& process : processes_mentioning(root_.string()))
      if (process.find("/kestrune-desktop-hostd") != std::string::npos)
        daemons.push_back(process.substr(0, process.find(' ')));
    EXPECT_EQ(daemons.size(), 1u) << testing::PrintToString(daemons);
    return daemons.size() == 1 ? std::string(1, '\0') + read_file("/proc/" + daemons[0] + "/environ") : std::string();
  }

  [[nodiscard]] std::string ping_commit() const {
    if (!listening(root_ / "hostd.sock")) return {};
    const json reply = call("ping");
    return reply.is_object() && reply.contains("result") ? reply["result"].value("commit", "") : "";
  }

  TempDir home_;
  TempDir tmp_;
  std::unique_ptr<Child> run_;
  std::string printed_;
  std::string shell_env_;
  std::string start_daemon_;  // the command the run prints that starts a daemon again
  fs::path root_;
};

TEST_F(RunCommand, without_a_display_shows_tray_and_window_applies_both_updates_and_ctrl_c_leaves_only_the_data_root) {
  start();
  ASSERT_FALSE(root_.empty()) << printed_;
  ASSERT_EQ(root_.parent_path(), tmp_.path()) << printed_;
  ASSERT_FALSE(shell_env_.empty()) << "no commands to drive the session: " << printed_;

  // The tray registered with the run's own watcher, and the window's page
  // runs.
  EXPECT_TRUE(probe_ok({"tray", "--wait-title", "Uptime", "--timeout", "120"}));
  EXPECT_TRUE(probe_ok({"find", "heading", "Overview", "--timeout", "120"}));
  std::filesystem::create_directories(build_dir() / "gui-screenshots");
  EXPECT_TRUE(probe_ok({"screenshot", (build_dir() / "gui-screenshots" / "run-command.png").string()}));

  // The newer test Agent appears once the first one serves; a check finds
  // it and the hand-over moves the Agent to the other slot.
  ASSERT_TRUE(wait_until([&] { return read_file(root_ / "update-base.env").size() > 0 &&
                                      read_file(root_ / "logs" / "update-base.log").find("offers the test Agent") !=
                                          std::string::npos; },
                         update_bound, 100ms))
      << read_file(root_ / "logs" / "update-base.log");
  EXPECT_TRUE(call("agent.update").contains("result"));
  EXPECT_TRUE(wait_until([&] { return read_file(root_ / "agent" / "current") == "b\n"; }, update_bound, 200ms))
      << "the Agent was not handed over";
  // The run told as the hand-over began, with both Agents, and as it ended.
  EXPECT_TRUE(prints("Agent update began: the old Agent (slot a, pid ", update_bound)) << printed_;
  EXPECT_TRUE(prints("Agent update ended: the Agent in slot b (pid ", update_bound)) << printed_;

  // The Service finds the newer bundle and replaces itself with it.
  const json found = call("update.check");
  ASSERT_EQ(found["result"].value("phase", ""), "available") << found.dump();
  EXPECT_TRUE(call("update.apply_remote").contains("result"));
  EXPECT_TRUE(wait_until([&] { return ping_commit() == other_commit(1); }, update_bound, 200ms))
      << "the Service did not update: " << read_file(root_ / "logs" / "service.log");
  // The Agent kept running across it.
  EXPECT_EQ(read_file(root_ / "agent" / "current"), "b\n");
  // The new bundle reports the release its Info.plist names, in the ping and
  // in the relaunched window, and the run told as the update began and ended.
  EXPECT_EQ(call("ping")["result"].value("version", ""), next_version());
  EXPECT_TRUE(prints("Service update began: the daemon (pid ", update_bound)) << printed_;
  EXPECT_TRUE(prints("Service update ended: the daemon now runs version " + next_version() + " (commit " +
                         other_commit(1),
                     update_bound))
      << printed_;
  EXPECT_NE(printed_.rfind("the Agent kept its pid (slot b pid "), std::string::npos) << printed_;
  EXPECT_TRUE(probe_ok({"find-text", "v" + next_version(), "--timeout", "120"}));

  interrupt_and_expect_clean_end();
  // The session's X server and bus removed their sockets.
  std::string display;
  std::string bus_socket;
  for (const std::string& entry : session_env()) {
    if (entry.starts_with("DISPLAY=:")) display = entry.substr(9);
    const auto path = entry.find("unix:path=");
    if (entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") && path != std::string::npos)
      bus_socket = entry.substr(path + 10, entry.find(',', path) - path - 10);
  }
  ASSERT_FALSE(display.empty());
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + display));
  EXPECT_FALSE(fs::exists("/tmp/.X" + display + "-lock"));
  if (!bus_socket.empty()) {
    EXPECT_FALSE(fs::exists(bus_socket)) << bus_socket;
  }
}

// A display without a session bus: the run starts a bus of its own, so that
// the tray registers, says so, prints the commands that drive the session
// and the one that starts a daemon again, and Ctrl-C ends that bus with the
// rest while the display stays.
TEST_F(RunCommand, with_a_display_but_no_session_bus_gives_the_tray_a_bus_of_its_own) {
  // An X server of the test's own stands for the user's display; it names
  // its display on its standard output.
  Child display({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  const auto number = display.read_line(std::chrono::seconds(60));
  ASSERT_TRUE(number && !number->empty()) << "Xvfb named no display";
  start({"DISPLAY=:" + *number});
  ASSERT_FALSE(root_.empty()) << printed_;
  EXPECT_NE(printed_.find("on a session bus of the run's own (the display had none)"), std::string::npos) << printed_;
  ASSERT_NE(shell_env_.find("DBUS_SESSION_BUS_ADDRESS='unix:path=" + (root_ / "session-bus").string()),
            std::string::npos)
      << printed_;

  EXPECT_TRUE(probe_ok({"tray", "--wait-title", "Uptime", "--timeout", "120"}));
  // The window is reached with the commands the run printed. Its frame is
  // enough here: the page inside it is the other run test's subject, and in
  // one loaded run in three its accessible tree, which the web process adds,
  // had not appeared on this run's own bus within two minutes.
  EXPECT_TRUE(probe_ok({"find", "frame", "Kestrune Service", "--timeout", "120"}));
  EXPECT_EQ(read_file(root_ / "logs" / "watcher.err"), "");

  // A daemon that detached is started again with the command the run
  // printed, from a shell of the user's own: it adopts the Agent that ran
  // on, and Ctrl-C ends it with the rest.
  ASSERT_EQ(start_daemon_, (root_ / "start-daemon").string()) << printed_;
  // The daemon the run started has only what it needs of the run's
  // environment, not the shell's whole one.
  EXPECT_EQ(daemon_environment().find(planted_value), std::string::npos);
  const json detached = call("service.detach");
  ASSERT_EQ(detached["result"]["agents"].size(), 1u) << detached.dump();
  const auto agent = detached["result"]["agents"][0].value("pid", std::int64_t{0});
  ASSERT_TRUE(wait_until([&] { return !listening(root_ / "hostd.sock"); }, update_bound, 100ms));
  const RunResult started = run_program({start_daemon_}, {"HOME=" + home_.path().string()});
  ASSERT_EQ(started.exit_code, 0) << started.err;
  json status;
  EXPECT_TRUE(wait_until([&] {
    if (!listening(root_ / "hostd.sock")) return false;
    status = call("status")["result"];
    const json generations = status.value("generations", json::array());
    return !generations.empty() && generations[0].contains("pid") && generations[0]["pid"].is_number();
  }, update_bound, 200ms)) << read_file(root_ / "logs" / "hostd.err") << status.dump();
  ASSERT_FALSE(status.value("generations", json::array()).empty());
  EXPECT_EQ(status["generations"][0]["pid"], agent) << status.dump();
  // In the run's environment, not the shell's: its home is the run's own.
  const std::string environ = daemon_environment();
  EXPECT_NE(environ.find(std::string(1, '\0') + "HOME=" + (root_ / "home").string() + '\0'), std::string::npos);

  interrupt_and_expect_clean_end();
  EXPECT_FALSE(fs::exists(root_ / "session-bus"));

  // Once the run has ended, the command refuses, saying why, and starts
  // nothing that no run would end; so too after a run that was killed and
  // left no mark of its end, as its process is gone.
  for (const bool marked : {true, false}) {
    if (!marked) {
      ASSERT_TRUE(fs::remove(root_ / "run-ended"));
    }
    const RunResult refused = run_program({start_daemon_}, {"HOME=" + home_.path().string()});
    EXPECT_EQ(refused.exit_code, 1) << marked;
    EXPECT_EQ(refused.err, "start-daemon: the run on " + root_.string() +
                               " has ended, and nothing would end a daemon started now; start a new run with "
                               "scripts/run\n")
        << marked;
    EXPECT_EQ(processes_mentioning(root_.string()), std::vector<std::string>{}) << marked;
    EXPECT_FALSE(listening(root_ / "hostd.sock")) << marked;
    // What a command that did not refuse started ends here, not with the
    // machine.
    for (const std::string& process : processes_mentioning(root_.string()))
      ::kill(std::stoi(process.substr(0, process.find(' '))), SIGKILL);
  }
  EXPECT_FALSE(display.wait_for(0ms).has_value()) << "the display is the user's: it stays";
  ::kill(display.pid(), SIGTERM);
  EXPECT_TRUE(display.wait_for(stop_bound).has_value());
}

}  // namespace
