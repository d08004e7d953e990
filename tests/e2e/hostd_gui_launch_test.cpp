// "gui.launch" on the real daemon: starting the desktop application of its
// bundle through `open` or directly, and replacing a copy after it exits,
// with the stand-in application `fake_gui` in a fake bundle.
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"
#include "support/daemon_fixture.hpp"
#include "support/fake_app.hpp"
#include "update/pending_backups.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using process_identity::ProcessIdentity;

constexpr auto takeover_deadline = 20s;

// The threads of process `pid` whose name starts with `prefix`.
std::size_t threads_named(pid_t pid, std::string_view prefix) {
  // Reads the kernel's list of threads in /proc. With the error_code overload a pid that has no
  // task directory gives an empty range, so a process already gone counts as 0 threads instead of
  // throwing.
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    // Linux keeps at most 15 characters of a thread name in comm, so a longer prefix could never
    // match; "gui-relaunch" has 12. A thread that ends before its file is opened leaves the name
    // empty and is not counted.
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name.starts_with(prefix)) ++count;
  }
  return count;
}

// How many copies of the fake application have started with this data root.
std::size_t copies_started(const fs::path& root) {
  // Counts the start records, one file per pid, not live processes. A record stays after its copy
  // has quit, which is why a finished relaunch gives 2: the old copy and its replacement.
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("fake-gui-")) ++count;
  return count;
}

// Drives the daemon through "gui.launch" and checks the effect from the other side: new_copy asks
// gui.sock who answers, and start_record shows how that copy was started. Daemon and copies meet
// through the data root, so the daemon also finds a copy the test started itself.
class GuiLaunchRequest : public testsupport::DaemonFixture {
 protected:
  // This body runs before the base class is destroyed, so root_ is still there. One "quit" may not
  // be enough, because a relay waiting in the daemon starts a replacement when its copy exits. The
  // loop therefore asks again, at most five times, and ends as soon as nobody answers. An error
  // from is_gui_running counts as not running.
  ~GuiLaunchRequest() override {
    // Ends every copy still answering, so none outlives the test.
    for (int i = 0; i < 5 && gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout); ++i)
      (void)testsupport::wait_until([&] { return !gui_launch::is_gui_running(root_.path()).value_or(false); }, 10s);
  }

  // The daemon of `bundle_`, with `extra_env` on top.
  void launch_with_bundle(std::vector<std::string> extra_env) {
    // Inserted at the front, so the caller's entries follow these. In the direct tests
    // KESTRUNE_GUI_RELAUNCH_DIRECT thus appears first as a bare name and then as "=1".
    extra_env.insert(extra_env.begin(), {"KESTRUNE_DESKTOP_APP_BUNDLE=" + bundle_.string(),
                                         "KESTRUNE_GUI_RELAUNCH_DIRECT", "KESTRUNE_GUI_RELAUNCH_USE_OPEN",
                                         "KESTRUNE_DESKTOP_UPDATE_BASE", "KESTRUNE_DESKTOP_HOSTD_BINARY",
                                         "KESTRUNE_DESKTOP_EXPECTED_TEAM_ID"});
    launch_daemon(extra_env);
  }

  // The reply line of "gui.launch" with these params.
  std::string gui_launch(const std::string& params) {
    // The text is pasted in unparsed, which lets a test send null or a wrongly typed member. The
    // id is fixed at 1, as in reply and refusal.
    return ask(R"({"id":1,"method":"gui.launch","params":)" + params + "}");
  }

  // The copy answering on gui.sock once one other than `previous` does.
  std::optional<gui_launch::GuiPing> new_copy(std::uint32_t previous = 0) {
    std::optional<gui_launch::GuiPing> found;
    (void)testsupport::wait_until(
        [&] {
          auto ping = gui_launch::ping_gui(root_.path());
          // While an old copy is still answering, its pid equals `previous` and the poll goes on.
          // The default 0 accepts the first copy that answers, so a test that starts several in
          // turn must see the earlier one gone first.
          if (ping && ping->pid != previous) found = *ping;
          return found.has_value();
        },
        takeover_deadline);
    return found;
  }

  // How the copy with this pid was started, as it recorded it.
  nlohmann::json start_record(std::uint32_t pid) {
    // Read once without polling, so call it with a pid that new_copy returned: the record has to
    // be on disk by the time the copy answers on gui.sock.
    return nlohmann::json::parse(testsupport::read_file(root_ / ("fake-gui-" + std::to_string(pid) + ".json")));
  }

  // A copy of the bundle's application started by the test itself.
  std::unique_ptr<testsupport::Child> start_old_copy() {
    // The test, not the daemon, is the parent here, so only the test can collect the exit status.
    // The data root is passed on so that the copy answers on the same gui.sock the daemon looks
    // at.
    auto old = std::make_unique<testsupport::Child>(
        std::vector<std::string>{(bundle_ / "Contents/MacOS/Kestrune").string()},
        std::vector<std::string>{"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string()});
    EXPECT_TRUE(new_copy().has_value());
    return old;
  }

  // Replies are compared as whole text, so member order counts: keys come sorted, "id" before
  // "result" but "error" before "id". refusal dumps its text through JSON to escape the quotes in
  // messages such as missing key "started_at".
  static std::string reply(const std::string& result) { return R"({"id":1,"result":)" + result + "}"; }
  static std::string refusal(const std::string& text) {
    return R"({"error":)" + nlohmann::json(text).dump() + R"(,"id":1})";
  }

  const fs::path bundle_ = testsupport::make_fake_app(root_ / "apps", "Kestrune");
};

TEST_F(GuiLaunchRequest, without_a_bundle_it_is_refused) {
  launch_daemon();
  EXPECT_EQ(gui_launch(R"({"background":true})"),
            refusal("not running from an app bundle; GUI launch is unavailable"));
  EXPECT_FALSE(fs::exists(root_ / "gui.sock"));
}

TEST_F(GuiLaunchRequest, starts_a_direct_child_in_its_own_session_and_reaps_it) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_DIRECT=1"});
  ASSERT_EQ(gui_launch(R"({"background":true})"), reply(R"({"launched":true,"mode":"direct"})"));
  const auto first = new_copy();
  ASSERT_TRUE(first.has_value());
  const auto record = start_record(first->pid);
  EXPECT_EQ(record["args"], nlohmann::json::array({"--background"}));
  EXPECT_EQ(record["ppid"], daemon_->pid());
  EXPECT_EQ(record["sid"], record["pid"]);
  EXPECT_EQ(record["stdout"], "/dev/null");

  // The daemon reaps the copy it started once it quits: no zombie remains.
  ASSERT_EQ(gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(static_cast<pid_t>(first->pid)); }, 10s));

  // `after_process` null launches at once; `background` other than the
  // boolean true starts the application in the foreground.
  for (const std::string params : {R"({"after_process":null,"background":"true"})", R"(null)"}) {
    ASSERT_EQ(gui_launch(params), reply(R"({"launched":true,"mode":"direct"})")) << params;
    const auto copy = new_copy();
    ASSERT_TRUE(copy.has_value()) << params;
    EXPECT_EQ(start_record(copy->pid)["args"], nlohmann::json::array()) << params;
    ASSERT_EQ(gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
    // Waiting here matters for the next round: new_copy() is given no pid to skip and would accept
    // the copy that is just quitting.
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(static_cast<pid_t>(copy->pid)); }, 10s));
  }
}

TEST_F(GuiLaunchRequest, goes_through_open_with_the_forwarded_environment) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_USE_OPEN=1"});
  ASSERT_EQ(gui_launch(R"({"background":true})"), reply(R"({"launched":true,"mode":"launch_services"})"));
  const auto copy = new_copy();
  ASSERT_TRUE(copy.has_value());
  EXPECT_NE(start_record(copy->pid)["ppid"], daemon_->pid());
  const nlohmann::json logged = nlohmann::json::parse(testsupport::read_file(root_ / "standins/open.log"));
  // An application started through LaunchServices does not inherit the caller's environment, so
  // the data root and the Agent program travel as --env pairs. What follows --args goes to the
  // application; -g is for `open` itself and keeps the application from coming to the front.
  EXPECT_EQ(logged, nlohmann::json::array({"-g", "-a", bundle_.string(), "--env",
                                           "KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(), "--env",
                                           "KESTRUNE_DESKTOP_AGENT_BINARY=" + testsupport::test_agent_program().string(),
                                           "--args", "--background"}));

  // With the executable gone `open` exits with status 1, and the request must report that status
  // and its message instead of answering "launched".
  fs::remove(bundle_ / "Contents/MacOS/Kestrune");
  EXPECT_EQ(gui_launch("{}"),
            refusal("failed to launch Kestrune Service GUI: LaunchServices open 失败（exit status: 1）：The application "
                    "cannot be opened because its executable is missing."));
}

TEST_F(GuiLaunchRequest, refuses_a_bad_exiting_identity_or_a_bundle_without_executable) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_DIRECT=1"});
  const std::string prefix = "invalid exiting GUI process identity: ";
  struct Case {
    std::string after_process;
    std::string error;
  };
  // The cases fail at successive points: neither object nor array, an array of the wrong length,
  // an object lacking a key, and a pid below the unsigned range.
  const Case cases[] = {
      {R"("1234")", prefix + "invalid process identity: expected a JSON object or array"},
      {R"([1234,"/bin/x"])", prefix + "invalid length 2, expected an array of 3 elements"},
      {R"({"pid":1234,"path":"/bin/x"})", prefix + R"(missing key "started_at")"},
      {R"({"pid":-1,"path":"/bin/x","started_at":"Mon Jan  1 00:00:00 2024"})",
       prefix + R"(invalid value for "pid": expected an unsigned 32-bit integer)"},
  };
  for (const Case& c : cases) {
    const std::string got = gui_launch(R"({"after_process":)" + c.after_process + "}");
    EXPECT_EQ(got, refusal(c.error)) << c.after_process;
  }
  EXPECT_FALSE(fs::exists(root_ / "gui.sock"));

  fs::remove(bundle_ / "Contents/Info.plist");
  // Well formed, so it passes the identity check and the request fails at the bundle. The
  // executable is looked up before the relay is answered; otherwise the caller would hear
  // "launched":true for a start that cannot happen.
  const std::string previous = R"({"pid":1234,"path":"/bin/x","started_at":"Mon Jan  1 00:00:00 2024"})";
  EXPECT_EQ(gui_launch(R"({"after_process":)" + previous + "}"),
            refusal("cannot resolve management window executable from bundle: " + bundle_.string()));
  EXPECT_EQ(gui_launch("{}"), refusal("failed to launch Kestrune Service GUI: 无法从应用包解析管理窗口可执行文件：" +
                                      bundle_.string()));
}

TEST_F(GuiLaunchRequest, relaunches_after_the_old_copy_exits_and_then_cleans_its_backups) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_DIRECT=1"});
  const auto old = start_old_copy();
  const auto previous = ProcessIdentity::observe(static_cast<std::uint32_t>(old->pid()));
  ASSERT_TRUE(previous.has_value()) << previous.error();
  // The old bundle the update left behind, kept while the old copy runs.
  const fs::path backup = fs::canonical(root_ / "apps") / ".Kestrune.update-old.backup";
  fs::create_directories(backup / "Contents");
  // Recorded with the old copy as holder, so the backup may go only after that process has exited.
  ASSERT_TRUE(pending_backups::record(root_.path(), backup, bundle_, *previous).has_value());

  // The array form of the identity, as a desktop application may send it.
  const nlohmann::json identity = {previous->pid, previous->path.string(), previous->started_at};
  ASSERT_EQ(gui_launch(R"({"after_process":)" + identity.dump() + R"(,"background":true})"),
            reply(R"({"launched":true,"mode":"relay_after_exit"})"));
  // Answered while the old copy still runs: nothing is started beside it.
  EXPECT_EQ(gui_launch::ping_gui(root_.path())->pid, previous->pid);
  EXPECT_TRUE(fs::exists(backup));

  ASSERT_EQ(gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  // The test is the parent, so the exited copy stays a zombie and keeps its pid until this wait.
  EXPECT_EQ(old->wait(), 0);
  const auto replacement = new_copy(previous->pid);
  ASSERT_TRUE(replacement.has_value());
  const auto record = start_record(replacement->pid);
  EXPECT_EQ(record["args"], nlohmann::json::array({"--background"}));
  EXPECT_EQ(record["ppid"], daemon_->pid());
  EXPECT_TRUE(testsupport::wait_until([&] { return !fs::exists(backup); }, 10s));
}

TEST_F(GuiLaunchRequest, repeated_requests_share_one_waiting_relay_and_the_last_one_decides) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_DIRECT=1"});
  const auto old = start_old_copy();
  const auto previous = ProcessIdentity::observe(static_cast<std::uint32_t>(old->pid()));
  ASSERT_TRUE(previous.has_value()) << previous.error();
  // Left without its closing brace, so each request can end it or add "background" first.
  const std::string after = R"({"after_process":)" + previous->to_json_value()->dump();
  const std::string relayed = reply(R"({"launched":true,"mode":"relay_after_exit"})");

  // Forty equal requests at once join one relay.
  constexpr int request_count = 40;
  std::atomic<int> accepted{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < request_count; ++i)
    senders.emplace_back([&] {
      if (gui_launch(after + "}") == relayed) ++accepted;
    });
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(accepted.load(), request_count);
  // A different one takes the waiting relay's place.
  ASSERT_EQ(gui_launch(after + R"(,"background":true})"), relayed);
  EXPECT_EQ(threads_named(daemon_->pid(), "gui-relaunch"), 1u);
  EXPECT_EQ(copies_started(root_.path()), 1u);

  ASSERT_EQ(gui_launch::exchange_word(root_.path(), "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  EXPECT_EQ(old->wait(), 0);
  const auto replacement = new_copy(previous->pid);
  ASSERT_TRUE(replacement.has_value());
  // The forty equal requests left "background" out and would have given an empty list.
  // "--background" shows that the last request's arguments were used.
  EXPECT_EQ(start_record(replacement->pid)["args"], nlohmann::json::array({"--background"}));
  // Once the relay has ended, the old copy and its one replacement are all
  // that ever started.
  EXPECT_TRUE(testsupport::wait_until([&] { return threads_named(daemon_->pid(), "gui-relaunch") == 0; }, 20s));
  // Counted only after the relay thread is gone; before that a second replacement could still be
  // on its way.
  EXPECT_EQ(copies_started(root_.path()), 2u);
  // The relay that gave way logged nothing.
  EXPECT_EQ(testsupport::service_log_text(root_.path()).find("relaunch failed"), std::string::npos);
}

TEST_F(GuiLaunchRequest, a_copy_that_does_not_exit_is_left_alone_and_the_failure_logged) {
  launch_with_bundle({"KESTRUNE_GUI_RELAUNCH_DIRECT=1"});
  const auto old = start_old_copy();
  const auto previous = ProcessIdentity::observe(static_cast<std::uint32_t>(old->pid()));
  ASSERT_TRUE(previous.has_value()) << previous.error();
  ASSERT_EQ(gui_launch(R"({"after_process":)" + previous->to_json_value()->dump() + "}"),
            reply(R"({"launched":true,"mode":"relay_after_exit"})"));
  // alive and locked are both true because the test never asks the old copy to quit.
  const std::string failure = "host-relayed management window relaunch failed: timed out waiting for previous "
                              "management window (PID " + std::to_string(old->pid()) +
                              ") to exit (alive=true, locked=true)";
  // These 30 seconds must outlast the relay's own waiting time, since the line appears only when
  // that runs out.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return testsupport::service_log_text(root_.path()).find(failure) != std::string::npos; }, 30s));
  const std::string line = testsupport::service_log_line(root_.path(), failure);
  EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("source":"gui_relaunch")"), std::string::npos) << line;
  EXPECT_EQ(gui_launch::ping_gui(root_.path())->pid, previous->pid);
}

}  // namespace
