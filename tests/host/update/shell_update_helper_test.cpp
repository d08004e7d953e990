// The shell update helper's outputs: the outcome line and the result file,
// and which command lines it takes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "channel/remote.hpp"
#include "foundation/layout.hpp"
#include "process/process_identity.hpp"
#include "support/test_support.hpp"
#include "update/shell_update_helper.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using kestrune::json::Value;

kestrune::Result<service_update::AgentIdentities> no_agents(const fs::path&) {
  return service_update::AgentIdentities{};
}

TEST(ShellUpdateHelper, outcome_line_is_one_compact_object_with_result_or_error) {
  const Value result = {{"version", "2.3.5"}, {"gui_handoff", "no_gui"}, {"previous_version", "2.3.4"}};
  EXPECT_EQ(service_update::outcome_line(result),
            R"({"result":{"gui_handoff":"no_gui","previous_version":"2.3.4","version":"2.3.5"}})");
  EXPECT_EQ(service_update::outcome_line(kestrune::fail("bad \"archive\"")), R"({"error":"bad \"archive\""})");
}

TEST(ShellUpdateHelper, only_the_apply_flag_as_first_argument_runs_the_helper) {
  const std::vector<std::vector<std::string>> others = {
      {"kestrune-desktop-hostd"},
      {"kestrune-desktop-hostd", "--version", "--apply-service-update"},
      {"kestrune-desktop-hostd", "--apply-service-update=1"},
  };
  for (const auto& args : others) EXPECT_FALSE(service_update::run_if_requested(args, &no_agents)) << args.size();
}

TEST(ShellUpdateHelper, result_file_is_written_only_directly_in_run) {
  TempDir root;
  const fs::path run = layout::run_dir(root.path());
  struct Case {
    fs::path file;
    bool written;
  };
  const Case cases[] = {
      {run / "result.json", true},
      {run / "." / "dot.json", true},
      {run / "sub" / "result.json", false},
      {root / "result.json", false},
      {run / ".." / "run-sibling.json", false},
  };
  for (const Case& c : cases) {
    ScopedEnv named(std::string(service_update::result_file_variable), c.file.string());
    fs::create_directories(run / "sub");
    service_update::write_result_file(root.path(), R"({"error":"x"})");
    EXPECT_EQ(fs::exists(c.file), c.written) << c.file;
    if (!c.written) continue;
    EXPECT_EQ(read_file(c.file), R"({"error":"x"})");
    struct stat st {};
    ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Nothing but the results: no temporary file stays behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(run)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dot.json", "result.json", "sub"}));
}

// A `run` that is not a real directory of this user takes no result: not
// through a link to a directory elsewhere, nor into one someone else owns.
TEST(ShellUpdateHelper, result_file_is_written_only_into_a_run_directory_of_the_user) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& run, const fs::path& elsewhere)> arrange;
  };
  const Case cases[] = {
      {"a link to a directory", [](const fs::path& run, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, run);
       }},
      {"a directory of another user", [](const fs::path& run, const fs::path&) {
         fs::create_directory(run);
         ASSERT_EQ(::chown(run.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)), 0) << std::strerror(errno);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    TempDir elsewhere;
    const fs::path run = layout::run_dir(root.path());
    c.arrange(run, elsewhere.path());
    ScopedEnv named(std::string(service_update::result_file_variable), (run / "result.json").string());
    service_update::write_result_file(root.path(), R"({"error":"x"})");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(run, ec)) ADD_FAILURE() << entry.path();
  }
}

// A daemon of the previous bundle as far as the helper sees one: it answers
// "ping" with the product and the commit named in `fake-daemon.json` in the
// data root, and "service.resume" with the reply member written there; it
// ends after that call, or after half a minute.
class RestorePrevious : public ::testing::Test {
 protected:
  RestorePrevious() {
    const fs::path program = bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd";
    write_tree_file(program, "#!/bin/sh\nexec '" + python() + "' '" + stand_in_daemon_script() + "' scripted\n");
    fs::permissions(program, fs::perms(0755));
  }
  [[nodiscard]] fs::path bundle() const { return apps_ / "Kestrune Service.app"; }
  void script(const Value& resume_reply) const {
    write_tree_file(root_ / "fake-daemon.json", Value{{"commit", "aaaaaaa"}, {"resume", resume_reply}}.dump());
  }
  [[nodiscard]] std::string restore() const {
    return service_update::restore_previous(root_.path(), bundle(), {}, "aaaaaaa", "E");
  }

  TempDir root_;
  TempDir apps_;
};

// No daemon answers: the previous one is started again and told to resume;
// only a resume call that does not go through is reported, whatever its
// reply says.
TEST_F(RestorePrevious, with_no_daemon_the_previous_one_is_started_and_resumed) {
  struct Case {
    std::string name;
    Value resume_reply;
    std::string error;
  };
  const Case cases[] = {
      {"resumed", {{"result", {{"resumed", true}}}}, "E"},
      {"reply without resumed", {{"result", Value::object()}}, "E"},
      {"resume refused", {{"error", "refused"}}, "E; failed to release previous recovery state: refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.resume_reply);
    EXPECT_EQ(restore(), c.error);
    // The fake daemon leaves once told to resume: the call reached it.
    EXPECT_TRUE(wait_until([&] { return !fs::exists(layout::hostd_socket(root_.path())); }, std::chrono::seconds(10)));
  }
}

TEST_F(RestorePrevious, a_previous_daemon_that_cannot_start_is_reported) {
  fs::remove(bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd");
  EXPECT_TRUE(restore().starts_with("E; failed to restore previous Service: failed to reload Service: ")) << restore();
}

// The detached daemon still answers: it is only told to resume.
TEST_F(RestorePrevious, a_daemon_that_still_answers_is_only_resumed) {
  script({{"error", "refused"}});
  Child running({python(), stand_in_daemon_script(), "scripted"}, {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string()});
  ASSERT_TRUE(wait_until([&] { return fs::exists(layout::hostd_socket(root_.path())); }, std::chrono::seconds(10)));
  fs::remove(bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd");
  EXPECT_EQ(restore(), "E; failed to resume previous supervision: refused");
  EXPECT_EQ(running.wait_for(std::chrono::seconds(10)), 0);
}

// A relaunch that cannot work fails early with its reason, without waiting
// out the health check's five seconds.
TEST(ServiceRelaunch, fails_early_on_a_bad_log_directory_or_a_daemon_that_exits) {
  TempDir root;
  TempDir apps;
  const fs::path bundle = apps / "Kestrune Service.app";
  const fs::path program = bundle / "Contents" / "MacOS" / "kestrune-desktop-hostd";
  write_tree_file(program, "#!/bin/sh\nexit 3\n");
  fs::permissions(program, fs::perms(0755));
  const auto logs = layout::logs_dir(root.path());

  fs::create_directory_symlink(apps.path(), logs);
  EXPECT_EQ(error_of(service_update::launch(root.path(), bundle, {}, "aaaaaaa")),
            "invalid Service log directory ownership");
  fs::remove(logs);
  write_tree_file(logs, "");
  EXPECT_EQ(error_of(service_update::launch(root.path(), bundle, {}, "aaaaaaa")),
            "invalid Service log directory ownership");
  // Nothing was written through the link.
  EXPECT_EQ(std::distance(fs::directory_iterator(apps.path()), fs::directory_iterator()), 1);

  fs::remove(logs);
  const auto started = std::chrono::steady_clock::now();
  const std::string exited = error_of(service_update::launch(root.path(), bundle, {}, "aaaaaaa"));
  EXPECT_TRUE(exited.starts_with("Service exited after reload (exit status: 3): failed to connect to background host: "))
      << exited;
  EXPECT_LT(std::chrono::steady_clock::now() - started, service_update::health_window);
}

// The health check gives a relaunched daemon five seconds to answer with the
// expected commit: one that does so only a little later has failed it.
TEST(ServiceRelaunch, a_daemon_that_answers_with_the_expected_commit_only_after_five_seconds_fails_the_check) {
  TempDir root;
  TempDir apps;
  const fs::path bundle = apps / "Kestrune Service.app";
  const fs::path program = bundle / "Contents" / "MacOS" / "kestrune-desktop-hostd";
  // A daemon that answers "ping" with another commit until 5.2 s after the
  // first ping it got, and with the expected one from then on. The first
  // ping comes after the health check has begun, so the check has given up
  // before the switch.
  write_tree_file(program, "#!/bin/sh\nexec '" + python() + "' '" + stand_in_daemon_script() +
                               "' late bbbbbbb aaaaaaa 5.2\n");
  fs::permissions(program, fs::perms(0755));
  ScopedEnv data_root("KESTRUNE_DESKTOP_DATA_ROOT", root.path().string());
  EXPECT_EQ(error_of(service_update::launch(root.path(), bundle, {}, "aaaaaaa")),
            "running Service does not match update candidate");
  // The daemon did come to answer as expected: a longer check would have
  // passed.
  const auto ping = [&](const std::string& method) -> std::string {
    auto client = remote::HostClient::connect_with_timeouts(root.path(), std::chrono::seconds(5),
                                                            std::chrono::seconds(5));
    if (!client) return client.error();
    auto reply = client->call(method, Value::object());
    if (!reply) return reply.error();
    return reply->value("commit", "");
  };
  EXPECT_TRUE(wait_until([&] { return ping("ping") == "aaaaaaa"; }, std::chrono::seconds(30)));
  (void)ping("quit");
}

}  // namespace

namespace {

using namespace std::chrono_literals;

// A bundle whose daemon is the stand-in daemon script with `arguments`, in
// an installation of its own: data root, home and stand-ins directory.
class StandInRelaunch : public ::testing::Test {
 protected:
  void install(const std::string& arguments) const {
    const fs::path program = bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd";
    write_tree_file(program,
                    "#!/bin/sh\nexec '" + python() + "' '" + stand_in_daemon_script() + "' " + arguments + "\n");
    fs::permissions(program, fs::perms(0755));
  }
  [[nodiscard]] fs::path bundle() const { return apps_ / "Kestrune Service.app"; }
  // Ends the stand-in, which otherwise serves on for a minute.
  void quit() const {
    auto client = remote::HostClient::connect_with_timeouts(root_.path(), 5s, 5s);
    ASSERT_TRUE(client.has_value()) << client.error();
    (void)client->call("quit", Value::object());
  }

  TempDir root_;
  TempDir apps_;
  TempDir home_;
  ScopedEnv own_home_{"HOME", home_.path().string()};
  ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (home_ / "standins").string()};
  ScopedEnv data_root_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
};

// The other side of the window: a relaunched daemon that takes about four
// seconds to answer with the expected commit (a slow start on a busy
// machine) still passes, and the check did wait for it.
TEST_F(StandInRelaunch, a_daemon_that_answers_with_the_expected_commit_after_four_seconds_passes_the_check) {
  // Counted from before the launch, so that a slow start of the stand-in
  // itself does not push the switch closer to the end of the window.
  constexpr auto ready_after = 4s;
  const auto started = std::chrono::steady_clock::now();
  const auto ready_at = std::chrono::system_clock::now() + ready_after;
  install("until bbbbbbb aaaaaaa " + std::to_string(std::chrono::duration<double>(ready_at.time_since_epoch()).count()));
  EXPECT_THAT(service_update::launch(root_.path(), bundle(), {}, "aaaaaaa"), Succeeded());
  EXPECT_GE(std::chrono::steady_clock::now() - started, ready_after - 100ms) << "passed before the switch";
  quit();
}

// A detached Agent died during the update and its pid now names another
// process, started at another time. The daemon answers as expected, but that
// the pid runs proves nothing: the check fails on the whole identity, and
// the other process is left alone.
TEST_F(StandInRelaunch, an_agent_whose_pid_now_names_another_process_fails_the_check) {
  install("late bbbbbbb aaaaaaa 0");
  Child other({"/bin/sleep", "600"});
  auto seen = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(other.pid()));
  ASSERT_THAT(seen, Succeeded());
  process_identity::ProcessIdentity agent = *seen;
  agent.started_at = "Thu Jan  1 00:00:00 1970";
  EXPECT_EQ(error_of(service_update::launch(root_.path(), bundle(), {agent}, "aaaaaaa")),
            "PID, executable path, or start time mismatch");
  EXPECT_FALSE(other.wait_for(0ms).has_value());
  quit();
}

}  // namespace
