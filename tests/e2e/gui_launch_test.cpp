// Starting, replacing and waiting for the desktop application, with a
// compiled stand-in application in a fake bundle and the `open` stand-in.
#include "process/gui_launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "platform/tool_paths.hpp"
#include "process/child_reaper.hpp"
#include "process/plist_value.hpp"
#include "support/fake_app.hpp"
#include "support/test_support.hpp"
#include "update/pending_backups.hpp"
#include "update/relaunch_relay.hpp"

namespace fs = std::filesystem;
using process_identity::ProcessIdentity;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {

// Runs the launch, take-over and exit-wait functions against real processes. From the first direct
// launch on, each test builds a LaunchEnv, starts a copy that takes its data root from its own
// environment, and learns from a ping which pid serves there. A copy leaves a JSON start record
// named after its pid in that root, which shows the arguments, session, streams and variables it
// really got. Copies are ended by the word "quit", at the latest in the LaunchEnv destructor.
// Waits meant to succeed get long limits such as this one, while most waits meant to time out get
// milliseconds.
constexpr std::chrono::seconds takeover_timeout{10};

// A test's data root, `open` stand-in state and launch environment.
struct LaunchEnv {
  // Must stay the first member: root, standins and the variables below are built from it in this
  // order. Destruction runs backwards, so the environment is restored before the folder is
  // deleted.
  TempDir dir;
  fs::path root = dir / "root";
  fs::path standins = dir / "standins";
  ScopedEnv set_standins{"KESTRUNE_STANDIN_DIR", standins.string()};
  // Cleared so that a copy can't pick up a data root from the environment of whoever runs the
  // tests. A test that wants a direct child to inherit one sets it itself.
  ScopedEnv no_root{"KESTRUNE_DESKTOP_DATA_ROOT", std::nullopt};
  // With both switches cleared a launch starts a direct child. The LaunchServices tests set the
  // second one to go through `open`.
  ScopedEnv no_direct{"KESTRUNE_GUI_RELAUNCH_DIRECT", std::nullopt};
  ScopedEnv no_open{"KESTRUNE_GUI_RELAUNCH_USE_OPEN", std::nullopt};
  // This and the next variable are planted so that the tests can see that a launch does not pass
  // them on.
  ScopedEnv ssh{"SSH_CONNECTION", "10.0.0.1 22 10.0.0.2 22"};
  ScopedEnv xpc{"XPC_SERVICE_NAME", "com.example.job"};
  LaunchEnv() { fs::create_directories(root); }
  ~LaunchEnv() {
    // Ends every copy still answering, so none outlives the test.
    for (int i = 0; i < 5 && gui_launch::exchange_word(root, "quit", gui_launch::ping_io_timeout); ++i) {
      testsupport::wait_until([&] { return !gui_launch::is_gui_running(root).value_or(false); },
                              std::chrono::seconds(5));
    }
    // A copy started through `open` is no child of the test and may not have
    // read its data root yet: were the folder gone by then, it would make
    // the root again and serve there. What the test started ends before the
    // folder goes; one left running is a fault of the test, and is ended.
    EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::processes_naming(dir.path()).empty(); },
                                        std::chrono::seconds(20)))
        << "a copy the test started still runs";
    (void)testsupport::end_processes_naming(dir.path(), std::chrono::seconds(10));
  }
};

// The pid of the one copy that has recorded its start in `root`.
std::optional<std::uint32_t> recorded_copy(const fs::path& root) {
  // Gives nullopt both for no record and for a second one, since with two copies the answer would
  // be ambiguous. An unreadable root sets ec and yields an empty loop instead of an exception.
  std::optional<std::uint32_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("fake-gui-") || !name.ends_with(".json")) continue;
    if (found) return std::nullopt;
    found = nlohmann::json::parse(testsupport::read_file(entry.path()))["pid"].get<std::uint32_t>();
  }
  return found;
}

// The pid is part of the file name: pid 812 reads fake-gui-812.json. A missing record makes the
// parse throw, so callers take the pid from a ping first.
nlohmann::json start_record(const fs::path& root, std::uint32_t pid) {
  return nlohmann::json::parse(testsupport::read_file(root / ("fake-gui-" + std::to_string(pid) + ".json")));
}

// The added "=" makes this a match on the whole name: SSH_CONNECTION does not match an entry
// SSH_CONNECTION_X=1.
bool env_has_name(const nlohmann::json& record, const std::string& name) {
  for (const auto& entry : record["env"])
    if (entry.get<std::string>().starts_with(name + "=")) return true;
  return false;
}

}  // namespace

// The executable's name comes from Info.plist and is joined to a path, so a name with a slash,
// "..", or an empty one must give nothing instead of a path outside Contents/MacOS.
TEST(BundleExecutable, takes_only_a_plain_file_name) {
  TempDir dir;
  const fs::path bundle = dir / "K.app";
  fs::create_directories(bundle / "Contents");
  struct Case {
    std::optional<std::string> name;  // nullopt: no Info.plist at all
    std::optional<std::string> found;
  };
  const std::vector<Case> cases = {
      {"Kestrune", "Kestrune"}, {"K K", "K K"}, {"../escape", std::nullopt}, {"sub/exe", std::nullopt},
      {"..", std::nullopt},     {"", std::nullopt}, {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Removed on each round, or the case without a list would read the one written for the case
    // before it.
    fs::remove(bundle / "Contents/Info.plist");
    if (c.name) testsupport::write_file(bundle / "Contents/Info.plist", testsupport::info_plist(*c.name));
    const auto found = gui_launch::bundle_executable(bundle);
    // Contents/MacOS is never created here, so the result is a path built from the name and says
    // nothing about whether the program exists.
    if (c.found)
      EXPECT_EQ(found, bundle / "Contents/MacOS" / *c.found);
    else
      EXPECT_EQ(found, std::nullopt) << c.name.value_or("(none)");
  }
}

TEST(PlistValue, reads_keys_through_plistbuddy) {
  TempDir dir;
  testsupport::write_file(dir / "Info.plist", testsupport::info_plist("Kestrune"));
  EXPECT_EQ(update::plist_value(dir / "Info.plist", "CFBundleIdentifier"), "com.kestrune.example.desktop");
  // A missing key and, below, a missing file give the same kind of error, which names the key and
  // not the file.
  EXPECT_EQ(testsupport::error_of(update::plist_value(dir / "Info.plist", "KestruneCommit")),
            "update archive is missing KestruneCommit");
  EXPECT_EQ(testsupport::error_of(update::plist_value(dir / "none.plist", "CFBundleExecutable")),
            "update archive is missing CFBundleExecutable");
}

TEST(GuiLaunchDirect, starts_a_child_in_its_own_session_with_null_streams) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  // A direct child inherits the caller's environment, data root included.
  ScopedEnv root("KESTRUNE_DESKTOP_DATA_ROOT", env.root.string());
  auto outcome = gui_launch::launch_bundle_gui(bundle, true, env.root);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_EQ(outcome->kind, gui_launch::LaunchOutcome::Kind::direct);
  ASSERT_TRUE(outcome->child.has_value());
  // 0 stands for no earlier copy, so whichever pid answers counts as the take-over. The child is
  // passed along so that the wait can notice its death.
  const auto ping = gui_launch::wait_for_gui_takeover(env.root, 0, &*outcome->child, takeover_timeout);
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_EQ(ping->pid, static_cast<std::uint32_t>(outcome->child->id()));
  const auto record = start_record(env.root, ping->pid);
  EXPECT_EQ(record["args"], nlohmann::json::array({"--background"}));
  // A process whose session id equals its own pid leads a session, so it is cut off from the
  // test's terminal and signals to its session.
  EXPECT_EQ(record["sid"], record["pid"]);
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(record[stream], "/dev/null") << stream;
  EXPECT_FALSE(env_has_name(record, "SSH_CONNECTION"));
  EXPECT_FALSE(env_has_name(record, "XPC_SERVICE_NAME"));
  EXPECT_TRUE(env_has_name(record, "KESTRUNE_STANDIN_DIR"));
  // No `open` was involved.
  EXPECT_FALSE(fs::exists(env.standins / "open.log"));

  // The reaper thread owns the child from here and reaps it when it quits.
  const pid_t pid = outcome->child->id();
  // From here the test may not wait for the child itself, because two waiters would compete for
  // one exit status.
  ASSERT_TRUE(child_reaper::adopt(std::move(*outcome->child)).has_value());
  ASSERT_EQ(gui_launch::exchange_word(env.root, "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  EXPECT_TRUE(testsupport::wait_until([&] { return testsupport::reaped(pid); }, std::chrono::seconds(10)));
}

TEST(GuiLaunchDirect, foreground_start_has_no_arguments) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  ScopedEnv root("KESTRUNE_DESKTOP_DATA_ROOT", env.root.string());
  // No data root is handed over here; the copy finds it through the variable set above, as a
  // direct child inherits it.
  auto outcome = gui_launch::launch_bundle_gui(bundle, false, std::nullopt);
  ASSERT_TRUE(outcome.has_value() && outcome->child);
  const auto ping = gui_launch::wait_for_gui_takeover(env.root, 0, &*outcome->child, takeover_timeout);
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_EQ(start_record(env.root, ping->pid)["args"], nlohmann::json::array());
}

TEST(GuiLaunchDirect, copy_that_exits_at_once_ends_the_wait_early) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  // The copy reads this script from its data root when it starts, so it has to be there before the
  // launch.
  testsupport::write_file(env.root / "fake-gui.script", "exit 7\n");
  ScopedEnv root("KESTRUNE_DESKTOP_DATA_ROOT", env.root.string());
  auto outcome = gui_launch::launch_bundle_gui(bundle, true, env.root);
  ASSERT_TRUE(outcome.has_value() && outcome->child);
  // The deadline is far away: only the early exit can end this wait.
  EXPECT_EQ(testsupport::error_of(
                gui_launch::wait_for_gui_takeover(env.root, 0, &*outcome->child, std::chrono::minutes(5))),
            "新版管理窗口启动后提前退出（exit status: 7），未完成接管");
}

TEST(GuiLaunchServices, passes_data_root_and_forwarded_variables_through_open) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  ScopedEnv use_open("KESTRUNE_GUI_RELAUNCH_USE_OPEN", "1");
  ScopedEnv hostd("KESTRUNE_DESKTOP_HOSTD_BINARY", "/opt/k/hostd");
  ScopedEnv update_base("KESTRUNE_DESKTOP_UPDATE_BASE", "https://u.example/x");
  // The line break makes this value unfit to forward. It must be left out without failing the
  // launch, as the log and the record below show.
  ScopedEnv team("KESTRUNE_DESKTOP_EXPECTED_TEAM_ID", "bad\nvalue");
  auto outcome = gui_launch::launch_bundle_gui(bundle, true, env.root);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->kind, gui_launch::LaunchOutcome::Kind::launch_services);
  // `open` starts the application, so there is no child handle, and the wait below has only the
  // ping to go by.
  EXPECT_FALSE(outcome->child.has_value());
  const auto ping = gui_launch::wait_for_gui_takeover(env.root, 0, nullptr, takeover_timeout);
  ASSERT_TRUE(ping.has_value()) << ping.error();

  const nlohmann::json logged = nlohmann::json::parse(testsupport::read_file(env.standins / "open.log"));
  // The whole call is compared, order included. A background start shows up twice: as -g for
  // `open` and as --background for the application. Everything after --args belongs to the
  // application, so the variables must come before it.
  EXPECT_EQ(logged, nlohmann::json::array({"-g", "-a", bundle.string(), "--env",
                                           "KESTRUNE_DESKTOP_UPDATE_BASE=https://u.example/x", "--env",
                                           "KESTRUNE_DESKTOP_HOSTD_BINARY=/opt/k/hostd", "--env",
                                           "KESTRUNE_DESKTOP_DATA_ROOT=" + env.root.string(), "--args",
                                           "--background"}));
  // The application is not the caller's child and got the variables from
  // `open`, not from the caller's environment.
  const auto record = start_record(env.root, ping->pid);
  // The variables and this parent check belong together: a direct child would have inherited the
  // settings anyway and proved nothing about --env.
  EXPECT_NE(record["ppid"], ::getpid());
  EXPECT_EQ(record["args"], nlohmann::json::array({"--background"}));
  EXPECT_TRUE(env_has_name(record, "KESTRUNE_DESKTOP_HOSTD_BINARY"));
  EXPECT_FALSE(env_has_name(record, "KESTRUNE_DESKTOP_EXPECTED_TEAM_ID"));
  EXPECT_FALSE(env_has_name(record, "SSH_CONNECTION"));
}

TEST(GuiLaunchServices, failures) {
  LaunchEnv env;
  ScopedEnv use_open("KESTRUNE_GUI_RELAUNCH_USE_OPEN", "1");
  // Info.plist names an executable that is not there.
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  // Info.plist still names Fake, so the name resolves and it is `open` that fails; its exit status
  // and message become part of the error.
  fs::remove(bundle / "Contents/MacOS/Fake");
  EXPECT_EQ(testsupport::error_of(gui_launch::launch_bundle_gui(bundle, false, env.root)),
            "LaunchServices open 失败（exit status: 1）：The application cannot be opened because its executable is "
            "missing.");
  // Without the list no executable name can be found, and the error is about the bundle instead of
  // `open`.
  fs::remove(bundle / "Contents/Info.plist");
  EXPECT_EQ(testsupport::error_of(gui_launch::launch_bundle_gui(bundle, false, env.root)),
            "无法从应用包解析管理窗口可执行文件：" + bundle.string());
  // A copy started through LaunchServices that dies can only fail by the deadline.
  const fs::path quitter = testsupport::make_fake_app(env.dir.path(), "Quitter");
  testsupport::write_file(env.root / "fake-gui.script", "exit 0\n");
  // The launch itself succeeds, since `open` has done its work even if the copy exits at once.
  ASSERT_TRUE(gui_launch::launch_bundle_gui(quitter, true, env.root).has_value());
  // `open` returns once the copy runs, before it has read its script: the
  // wait begins once the copy has died.
  std::optional<std::uint32_t> copy;
  // The assignment inside the condition keeps the pid for the next wait.
  ASSERT_TRUE(testsupport::wait_until([&] { return (copy = recorded_copy(env.root)).has_value(); },
                                      std::chrono::seconds(10)));
  ASSERT_TRUE(testsupport::wait_until([&] { return process_identity::exited_process(*copy); },
                                      std::chrono::seconds(10)));
  // An exit status of the copy is out of reach without a child handle, so the error is the plain
  // timeout and not the early-exit text of the direct case.
  EXPECT_EQ(testsupport::error_of(gui_launch::wait_for_gui_takeover(env.root, 0, nullptr, std::chrono::milliseconds(300))),
            "等待新版管理窗口完成启动并接管实例锁超时");
}

TEST(GuiTakeover, relaunch_request_hands_over_to_another_copy) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  // Started straight from the bundle's executable and with its data root given explicitly, so the
  // test holds the handle and can collect its exit status at the end.
  testsupport::Child old({(bundle / "Contents/MacOS/Fake").string()},
                         {"KESTRUNE_DESKTOP_DATA_ROOT=" + env.root.string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return gui_launch::ping_gui(env.root).has_value(); },
                                      std::chrono::seconds(10)));
  const auto old_pid = static_cast<std::uint32_t>(old.pid());
  // Only the old copy answers: that is no take-over.
  EXPECT_EQ(testsupport::error_of(
                gui_launch::wait_for_gui_takeover(env.root, old_pid, nullptr, std::chrono::milliseconds(200))),
            "等待新版管理窗口完成启动并接管实例锁超时");
  ASSERT_EQ(testsupport::error_of(gui_launch::request_gui_relaunch(env.root)), "");
  // old_pid is excluded again: the old copy may still answer for a moment after the request, and
  // its ping must not pass for the new one.
  const auto ping = gui_launch::wait_for_gui_takeover(env.root, old_pid, nullptr, takeover_timeout);
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_NE(ping->pid, old_pid);
  EXPECT_EQ(old.wait(), 0);
}

TEST(GuiExitWait, waits_for_process_and_lock) {
  LaunchEnv env;
  testsupport::Child old({testsupport::test_program("fake_gui").string()},
                         {"KESTRUNE_DESKTOP_DATA_ROOT=" + env.root.string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return gui_launch::ping_gui(env.root).has_value(); },
                                      std::chrono::seconds(10)));
  // Observed while the process lives. The same identity is used again below, after the process has
  // exited and been reaped.
  const auto identity = ProcessIdentity::observe(static_cast<std::uint32_t>(old.pid()));
  ASSERT_TRUE(identity.has_value()) << identity.error();
  EXPECT_EQ(testsupport::error_of(gui_launch::wait_for_gui_exit(*identity, env.root, std::chrono::milliseconds(50))),
            "timed out waiting for previous management window (PID " + std::to_string(old.pid()) +
                ") to exit (alive=true, locked=true)");
  // Quit, but stay unreaped: an exited process counts as gone.
  ASSERT_EQ(gui_launch::exchange_word(env.root, "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  // The old copy is still a zombie here, as the test reaps it only on the next line. A check that
  // took any existing pid for a live process would time out.
  EXPECT_EQ(testsupport::error_of(gui_launch::wait_for_gui_exit(*identity, env.root, takeover_timeout)), "");
  EXPECT_EQ(old.wait(), 0);

  // Another process holding the lock keeps the wait going.
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), (env.root / "gui.lock").string()});
  // Waiting for this line ensures that the lock is really taken; otherwise the next check could
  // find it free and succeed.
  ASSERT_EQ(holder.read_line(), "held");
  // The mirror of the first timeout: the process is gone but the lock is held, and either one
  // alone must prolong the wait.
  EXPECT_EQ(testsupport::error_of(gui_launch::wait_for_gui_exit(*identity, env.root, std::chrono::milliseconds(50))),
            "timed out waiting for previous management window (PID " + std::to_string(old.pid()) +
                ") to exit (alive=false, locked=true)");
}

TEST(GuiRelay, replaces_the_exited_copy_and_cleans_backups_after_takeover) {
  LaunchEnv env;
  const fs::path bundle = testsupport::make_fake_app(env.dir.path(), "Fake");
  // The canonical form resolves symbolic links in the temporary folder's path before the backup's
  // path is recorded.
  const fs::path backup = fs::canonical(env.dir.path()) / ".Kestrune.update-old.backup";
  fs::create_directories(backup / "Contents");
  testsupport::Child old({(bundle / "Contents/MacOS/Fake").string()},
                         {"KESTRUNE_DESKTOP_DATA_ROOT=" + env.root.string()});
  ASSERT_TRUE(testsupport::wait_until([&] { return gui_launch::ping_gui(env.root).has_value(); },
                                      std::chrono::seconds(10)));
  const auto previous = ProcessIdentity::observe(static_cast<std::uint32_t>(old.pid()));
  ASSERT_TRUE(previous.has_value()) << previous.error();
  // Ties the backup to the old process as its holder, which is why it has to survive until that
  // process has gone.
  ASSERT_TRUE(pending_backups::record(env.root, backup, bundle, *previous).has_value());
  // Set for the copy that the relay starts as a child of this test; the old one got its root at
  // its own start.
  ScopedEnv root_for_children("KESTRUNE_DESKTOP_DATA_ROOT", env.root.string());

  // The relay refuses to start a second copy while the old one still runs.
  EXPECT_TRUE(testsupport::error_of(gui_launch::relay_launch_after_exit(bundle, true, env.root, *previous,
                                                                        std::chrono::milliseconds(50), takeover_timeout))
                  .starts_with("timed out waiting for previous management window"));
  // The failed relay must leave the backup alone, since its holder still runs from the bundle
  // being replaced.
  EXPECT_TRUE(fs::exists(backup));

  ASSERT_EQ(gui_launch::exchange_word(env.root, "quit", gui_launch::ping_io_timeout), "kestrune-service-gui");
  // Two separate limits: five seconds for the old copy to go, then takeover_timeout for the new
  // one to answer.
  auto ping = gui_launch::relay_launch_after_exit(bundle, true, env.root, *previous, std::chrono::seconds(5),
                                                  takeover_timeout);
  ASSERT_TRUE(ping.has_value()) << ping.error();
  EXPECT_NE(ping->pid, previous->pid);
  EXPECT_FALSE(fs::exists(backup));  // its holder is gone and the new copy took over
  // Reaped only now, so the relay also had to accept an exited but unreaped process as gone.
  EXPECT_EQ(old.wait(), 0);
}
