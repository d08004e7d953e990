// The desktop application's backend against the real daemon and the test
// Agent: attaching, launching (as a launchd job through the stand-in, or as
// a child in a session of its own), reading the status document back, and
// quitting through the daemon or, with no daemon, stopping the Agents here.
#include <csignal>
#include <fstream>
#include <unistd.h>

#include "backend.hpp"
#include "desktop/web_engine.hpp"
#include "notice_log.hpp"
#include "base/json_record.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/layout.hpp"
#include "process/launchd_host.hpp"
#include "process/process_identity.hpp"
#include "support/desktop_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using remote::Backend;
using remote::QuitOutcome;
using remote::ServiceLockCheck;
using testsupport::ScopedEnv;

using testsupport::gone;
using testsupport::lock_free;

using DesktopBackend = testsupport::DesktopFixture;

// The result member of a reply line exactly as the daemon wrote it.
std::string result_text(const std::string& reply) {
  const std::string head = R"({"id":1,"result":)";
  EXPECT_TRUE(reply.starts_with(head)) << reply;
  return reply.substr(head.size(), reply.size() - head.size() - 1);
}

TEST_F(DesktopBackend, reads_the_daemons_own_documents_back_byte_for_byte) {
  agent_.script("a", Value{{"methods",
                            {{"status.get",
                              {{"result",
                                {{"activity", {{"own", 2}, {"external", 1}}},
                                 {"summary", {{"network_tx_bytes", 10}, {"network_rx_bytes", 20}}},
                                 {"providers", Value::array({Value{{"name", "opencode"}, {"label", "OpenCode"},
                                                                   {"status", "ready"}, {"available", true},
                                                                   {"detail", "v1"}}})}}}}}}}});
  launch_daemon();
  Backend backend(root_.path());
  await_running(backend);
  for (const std::string method : {"status", "status.tray"}) {
    const std::string text = result_text(ask(R"({"id":1,"method":")" + method + R"("})"));
    auto read = kestrune::json::read_record_text<supervisor::HostSnapshot>(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(kestrune::json::dump(read->to_json()), text);
    ASSERT_EQ(read->generations.size(), 1u) << text;
  }
  auto document = backend.snapshot();
  ASSERT_TRUE(document.has_value()) << document.error();
  EXPECT_EQ(document->generations.at(0).own_sessions, 2u);
  EXPECT_EQ(document->providers.at(0).label, "OpenCode");
  ASSERT_TRUE(document->network_traffic.has_value());
  EXPECT_EQ(document->network_traffic->tx_bytes, 10u);
}

TEST_F(DesktopBackend, launch_attaches_to_a_running_daemon_and_starts_nothing) {
  launch_daemon();
  ScopedEnv use_launchd("KESTRUNE_HOSTD_USE_LAUNCHD", "1");
  Backend backend(root_.path());
  ASSERT_TRUE(backend.launch().has_value());
  EXPECT_TRUE(backend.attached());
  EXPECT_EQ(launchctl_calls().find("bootstrap"), std::string::npos) << launchctl_calls();
  EXPECT_FALSE(fs::exists(layout::launchd_plist(root_.path(), launchd_host::label_for_root(root_.path()))));
}

TEST_F(DesktopBackend, launch_as_a_launchd_job_and_quit_frees_the_lock_and_boots_the_job_out) {
  ScopedEnv use_launchd("KESTRUNE_HOSTD_USE_LAUNCHD", "1");
  Backend backend(root_.path());
  ASSERT_TRUE(backend.launch().has_value());
  EXPECT_TRUE(backend.attached());
  const std::string target = testsupport::LaunchctlStandin::target(launchd_host::label_for_root(root_.path()));
  EXPECT_NE(launchctl_calls().find("bootstrap\t"), std::string::npos) << launchctl_calls();
  await_running(backend);
  const std::uint32_t agent = agent_pid();

  EXPECT_EQ(backend.quit_outcome(), (QuitOutcome{std::nullopt, true}));
  EXPECT_FALSE(backend.attached());
  EXPECT_TRUE(lock_free(root_.path()));
  EXPECT_TRUE(gone(agent));
  EXPECT_NE(launchctl_calls().find("bootout\t" + target + "\n"), std::string::npos) << launchctl_calls();
}

TEST_F(DesktopBackend, without_a_graphical_session_the_daemon_starts_as_a_child_in_its_own_session) {
  ScopedEnv use_launchd("KESTRUNE_HOSTD_USE_LAUNCHD", "1");
  standin_.script("no-gui-domain", "");
  // The daemon's program records what it was started with, then becomes the
  // real daemon in the same process.
  const fs::path wrapper = root_ / "hostd-wrapper";
  testsupport::write_file(wrapper, "#!/bin/sh\nenv > \"" + (root_ / "hostd.env").string() + "\"\necho $$ $(ps -o sid= -p $$) > \"" +
                                       (root_ / "hostd.sid").string() + "\"\nexec \"" +
                                       testsupport::hostd_program().string() + "\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  ScopedEnv hostd("KESTRUNE_DESKTOP_HOSTD_BINARY", wrapper.string());
  ScopedEnv ssh_client("SSH_CLIENT", "10.0.0.1 1 22");
  ScopedEnv ssh_connection("SSH_CONNECTION", "10.0.0.1 1 10.0.0.2 22");
  ScopedEnv ssh_tty("SSH_TTY", "/dev/pts/9");
  ScopedEnv owner("KESTRUNE_SERVICE_UPGRADE_OWNER", R"({"pid":1,"path":"/x","started_at":"y"})");

  Backend backend(root_.path());
  testing::internal::CaptureStderr();
  const auto launched = backend.launch();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(launched.has_value()) << launched.error();
  EXPECT_EQ(err,
            "Service startup notice: no active macOS Aqua graphical session detected; falling back to direct "
            "background host launch (transient SSH environment variables stripped)\n");
  EXPECT_EQ(launchctl_calls().find("bootstrap"), std::string::npos);
  // The same notice in the application's own log, where a user finds it.
  const auto logged = Value::parse(testsupport::read_file(notice_log::path(root_.path())));
  EXPECT_EQ(logged["level"], "warn");
  EXPECT_EQ(logged["source"], "launch");
  EXPECT_EQ(logged["message"], err.substr(0, err.size() - 1));

  const std::string env = testsupport::read_file(root_ / "hostd.env");
  for (const std::string name : {"SSH_CLIENT=", "SSH_CONNECTION=", "SSH_TTY=", "KESTRUNE_SERVICE_UPGRADE_OWNER="})
    EXPECT_EQ(env.find("\n" + name), std::string::npos) << name;
  EXPECT_NE(env.find("KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string() + "\n"), std::string::npos);
  std::istringstream sid(testsupport::read_file(root_ / "hostd.sid"));
  pid_t pid = 0;
  pid_t session = -1;
  sid >> pid >> session;
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, ::getsid(0));
  // Its Agent starts, which an inherited upgrade owner would have prevented.
  await_running(backend);
}

// A process's environment entries as the kernel holds them.
std::vector<std::string> environment_of(std::uint32_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "environ", std::ios::binary);
  std::vector<std::string> entries;
  for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
  return entries;
}

// The daemon serving `root`: the hostd program whose environment names it.
std::optional<std::uint32_t> daemon_serving(const fs::path& root) {
  const fs::path program = fs::canonical(testsupport::hostd_program());
  const std::string root_entry = "KESTRUNE_DESKTOP_DATA_ROOT=" + root.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) != program || ec) continue;
    const auto pid = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
    const auto env = environment_of(pid);
    if (std::ranges::find(env, root_entry) != env.end()) return pid;
  }
  return std::nullopt;
}

// The application sets its window's script-engine options in its own
// environment first thing; the daemon it starts, and the Agent that daemon
// starts, run without them. A value the user set reaches both.
TEST_F(DesktopBackend, a_daemon_the_application_starts_and_its_agent_run_without_the_windows_engine_options) {
  for (const auto& option : desktop::light_engine_options) ::unsetenv(std::string(option.name).c_str());
  ScopedEnv users_own("JSC_useDFGJIT", "true");
  desktop::prefer_light_script_engine();
  struct Restore {
    ~Restore() {
      for (const auto& option : desktop::light_engine_options)
        if (option.name != "JSC_useDFGJIT") ::unsetenv(std::string(option.name).c_str());
      owned_command::keep_from_children({});
    }
  } restore;
  ASSERT_STREQ(std::getenv("JSC_useFTLJIT"), "false");

  // A data root that is not the default one: the daemon starts as a child.
  Backend backend(root_.path());
  const auto launched = backend.launch();
  ASSERT_TRUE(launched.has_value()) << launched.error();
  await_running(backend);
  EXPECT_EQ(launchctl_calls().find("bootstrap"), std::string::npos) << launchctl_calls();
  const auto daemon = daemon_serving(root_.path());
  ASSERT_TRUE(daemon.has_value());
  const std::vector<std::pair<std::string, std::uint32_t>> programs = {{"daemon", *daemon}, {"Agent", agent_pid()}};
  for (const auto& [name, pid] : programs) {
    const auto env = environment_of(pid);
    ASSERT_FALSE(env.empty()) << name;
    for (const auto& option : desktop::light_engine_options) {
      const bool present = std::ranges::any_of(
          env, [&](const std::string& entry) { return entry.starts_with(std::string(option.name) + "="); });
      EXPECT_EQ(present, option.name == "JSC_useDFGJIT") << name << " " << option.name;
    }
    EXPECT_NE(std::ranges::find(env, std::string("JSC_useDFGJIT=true")), env.end()) << name;
  }
}

TEST_F(DesktopBackend, launch_failures) {
  // A data root reached through a link is refused before anything starts.
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  Backend linked(root_ / "link");
  EXPECT_EQ(testsupport::error_of(linked.launch()),
            "background host data root is not a regular directory owned by the current user");
  EXPECT_TRUE(fs::is_empty(root_ / "real"));

  // A started daemon that finds service.lock held by a process that is no
  // daemon exits; the launch says so with the last attach failure.
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), layout::service_lock(root_.path()).string()});
  ASSERT_EQ(holder.read_line(), "held");
  Backend backend(root_.path());
  const std::string error = testsupport::error_of(backend.launch());
  EXPECT_TRUE(error.starts_with("background host exited (exit status: 1): failed to connect to background host: "))
      << error;
  EXPECT_FALSE(backend.attached());
}

// With no daemon answering, the quit stops the Agents itself.
TEST_F(DesktopBackend, quit_without_a_daemon_stops_the_agents_here) {
  launch_daemon();
  Backend backend(root_.path());
  await_running(backend);
  const std::uint32_t agent = agent_pid();
  daemon_->kill(SIGKILL);
  (void)daemon_->wait();
  daemon_.reset();
  ASSERT_FALSE(gone(agent));

  Backend fresh(root_.path());
  EXPECT_EQ(fresh.quit_outcome(), (QuitOutcome{std::nullopt, true}));
  EXPECT_TRUE(gone(agent));
  EXPECT_FALSE(fs::exists(root_ / "run" / "agent-a.json"));
  EXPECT_EQ(agent_.methods("a").back(), "service.stop");
}

TEST_F(DesktopBackend, a_local_quit_that_meets_a_held_lock_or_an_unknown_agent_is_not_stopped) {
  const std::string unreachable = testsupport::error_of(remote::HostClient::connect(root_.path()));
  ASSERT_FALSE(unreachable.empty());
  testsupport::Child holder({testsupport::test_program("hold_lock").string(), layout::service_lock(root_.path()).string()});
  ASSERT_EQ(holder.read_line(), "held");

  // The stop completed (there was nothing to stop), but the lock is held.
  Backend backend(root_.path());
  EXPECT_EQ(backend.quit_outcome(),
            (QuitOutcome{"Agent stop completed, but background host still holds lock: " + unreachable, false}));

  // The Agent cannot even be found: that failure stands alone, with the lock
  // held or free.
  ScopedEnv no_agent("KESTRUNE_DESKTOP_AGENT_BINARY", std::nullopt);
  fs::create_directories(root_ / "agent");
  testsupport::write_file(root_ / "agent" / "current", "\xff\xfe not a slot");
  const std::string unknown = testsupport::error_of(config_paths::agent_binary_for_root(root_.path()));
  ASSERT_FALSE(unknown.empty());
  EXPECT_EQ(backend.quit_outcome(), (QuitOutcome{unknown, false}));
  holder.close_stdin();
  (void)holder.wait();
  EXPECT_EQ(backend.quit_outcome(), (QuitOutcome{unknown, false}));
}

}  // namespace
