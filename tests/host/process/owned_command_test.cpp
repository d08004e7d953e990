/*
 * Runs small child programs to check how helpers are spawned, waited for, limited in time and
 * output, cancelled and stopped. The steps passed to proc_child choose the child's behaviour, and
 * files in a TempDir bring its pid and its progress back to the test. Where a run is cut short,
 * tests look up that pid to see that the child was reaped and not just abandoned. Time checks use
 * wide bounds: they only need to tell the expected way of ending from the next slower one.
 */
#include "base/stop_token.hpp"
#include "process/owned_command.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "process/launchd_host.hpp"
#include "support/test_support.hpp"

using namespace owned_command;
using testsupport::TempDir;
using namespace std::chrono_literals;

namespace {

Command child_command(const std::vector<std::string>& steps) {
  return Command(testsupport::test_program("proc_child")).args(steps);
}

// The pid a child wrote with --sid-to, once the file is there.
pid_t written_pid(const std::filesystem::path& file) {
  // An EXPECT, since the function returns a value. If the file does not appear or holds no number,
  // pid stays 0. The session id follows the pid in the file and is left unread here.
  EXPECT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(file); }, 5000ms));
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

}  // namespace

TEST(OwnedCommand, pins_the_identity_of_the_executed_program) {
  auto owned = OwnedCommand::spawn(child_command({"--stay"}));
  ASSERT_TRUE(owned.has_value()) << owned.error();
  ASSERT_TRUE(owned->identity().has_value());
  EXPECT_EQ(owned->identity()->pid, static_cast<std::uint32_t>(owned->child().id()));
  // The identity holds the resolved path of the running program, so the expected path has to be
  // made canonical as well.
  EXPECT_EQ(owned->identity()->path, std::filesystem::canonical(testsupport::test_program("proc_child")));
  ASSERT_EQ(owned->stop(), kestrune::Status());
  // stop() has already reaped the child, yet its status can still be asked for. The outer value
  // tells that the query worked, the inner one that the child has ended. SIGTERM shows that no
  // kill was needed.
  auto status = owned->child().try_wait();
  ASSERT_TRUE(status.has_value() && status->has_value());
  EXPECT_EQ((*status)->signal(), SIGTERM);
}

// A program that cannot be executed is an error of spawn itself, not a child that starts and then
// exits with a failure code.
TEST(OwnedCommand, reports_a_program_that_cannot_be_spawned) {
  auto owned = OwnedCommand::spawn(Command("/nonexistent/tool"));
  ASSERT_FALSE(owned.has_value());
  EXPECT_EQ(owned.error(), "failed to spawn helper process: No such file or directory (os error 2)");
}

TEST(OwnedCommand, kills_a_child_ignoring_term_and_remembers_its_status) {
  TempDir tmp;
  auto owned = OwnedCommand::spawn(child_command({"--ignore-term", "--ready", (tmp / "r").string(), "--stay"}));
  ASSERT_TRUE(owned.has_value()) << owned.error();
  // The ready file shows that the child has got past its first step. Stopping it earlier could let
  // TERM end it, and the kill would not be exercised.
  ASSERT_TRUE(testsupport::wait_until([&] { return std::filesystem::exists(tmp / "r"); }, 5000ms));
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(owned->stop(), kestrune::Status());
  // stop() sends TERM first and gives the child time to leave before it sends KILL. The lower
  // bound shows that this pause is kept.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 250ms);
  // Reaped once: later stops and waits see the remembered status.
  EXPECT_EQ(owned->stop(), kestrune::Status());
  // The deadline has passed by the time it is checked, so only a remembered status can give a
  // result instead of a timeout.
  auto status = owned->wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(status->signal(), SIGKILL);
}

// At the deadline the child is stopped and reaped as well as reported, so the caller has nothing
// left to clean up.
TEST(OwnedCommand, wait_until_stops_the_child_at_the_deadline) {
  auto owned = OwnedCommand::spawn(child_command({"--stay"}));
  ASSERT_TRUE(owned.has_value()) << owned.error();
  // Taken before the wait, while the child is certainly still there to be asked.
  const pid_t pid = owned->child().id();
  auto status = owned->wait_until(std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "helper process execution timed out");
  EXPECT_TRUE(testsupport::reaped(pid));

  auto quick = OwnedCommand::spawn(child_command({"--exit", "4"}));
  ASSERT_TRUE(quick.has_value()) << quick.error();
  auto code = quick->wait_until(std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(code.has_value()) << code.error();
  EXPECT_EQ(code->code(), 4);
}

// A nonzero exit code is a result and not an error: the call succeeds and hands back code 7 with
// both outputs kept apart.
TEST(OutputCancellable, returns_status_and_both_outputs_of_a_quick_tool) {
  auto out = output_cancellable(child_command({"--out", "5", "--err", "3", "--exit", "7"}), 5s, 1024);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->status.code(), 7);
  EXPECT_EQ(out->out, "xxxxx");
  EXPECT_EQ(out->err, "xxx");
}

// The cap is inclusive: 20000 bytes under a cap of 20000 are returned in full, and one more ends
// the run.
TEST(OutputCancellable, keeps_exactly_the_cap_and_stops_a_tool_printing_more) {
  auto exact = output_cancellable(child_command({"--out", "20000"}), 5s, 20000);
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->out.size(), 20000u);

  TempDir tmp;
  // With --stay the child would not end by itself, so the error must come from the cap and the
  // child has to be stopped for it.
  auto over = output_cancellable(child_command({"--sid-to", (tmp / "pid").string(), "--out", "20001", "--stay"}), 5s,
                                 20000);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "helper process output exceeded limit");
  EXPECT_TRUE(testsupport::reaped(written_pid(tmp / "pid")));

  // Standard error is limited as well: too much there ends the run even though standard output
  // stays empty.
  auto err_over = output_cancellable(child_command({"--err", "65537", "--stay"}), 5s, 10);
  ASSERT_FALSE(err_over.has_value());
  EXPECT_EQ(err_over.error(), "helper process output exceeded limit");
}

TEST(OutputCancellable, times_out_and_kills_a_tool_ignoring_term) {
  TempDir tmp;
  // Long enough for a loaded machine to start the child and let it ignore
  // TERM before the time is up; else TERM alone ends it and the kill that
  // follows is never needed.
  auto out = output_cancellable(child_command({"--ignore-term", "--sid-to", (tmp / "pid").string(), "--stay"}), 2s,
                                1024);
  ASSERT_FALSE(out.has_value());
  // The flags describe the moment when time ran out: the child was still running and held both
  // pipes open.
  EXPECT_EQ(out.error(),
            "helper process execution or output read timed out (exited: false, stdout_eof: false, stderr_eof: false)");
  EXPECT_TRUE(testsupport::reaped(written_pid(tmp / "pid")));
}

// The child exits at once, but the grandchild has inherited its pipes, so neither reaches its end.
// After the exit the readers get only a short grace period, and the message says "exited: true"
// with both ends still open.
TEST(OutputCancellable, gives_a_grandchild_holding_the_pipes_250ms_after_the_exit) {
  const auto begin = std::chrono::steady_clock::now();
  auto out = output_cancellable(child_command({"--grandchild", "--exit", "0"}), 10s, 1024);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(),
            "helper process execution or output read timed out (exited: true, stdout_eof: false, stderr_eof: false)");
  // The grandchild holds the pipes for 20 s: waiting for it would end only
  // at the 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
}

TEST(OutputCancellable, a_cancel_ends_the_run_and_a_set_flag_starts_nothing) {
  TempDir tmp;
  kestrune::StopToken cancel;
  cancel.request_stop();
  auto none = output_cancellable(child_command({"--sid-to", (tmp / "never").string()}), 5s, 1024, &cancel);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "helper process execution cancelled");
  // Gives a child started by mistake the time to write its file; checking at once could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(tmp / "never"));

  // A token that was stopped stays stopped, so a new one is needed. It is assigned before the
  // thread starts, because the thread uses the variable by reference.
  cancel = kestrune::StopToken();
  // Cancels only once the pid file exists, so the request meets a running child and the pid can be
  // read afterwards.
  std::thread canceller([&] {
    testsupport::wait_until([&] { return std::filesystem::exists(tmp / "pid"); }, 5000ms);
    cancel.request_stop();
  });
  const auto begin = std::chrono::steady_clock::now();
  auto out = output_cancellable(child_command({"--sid-to", (tmp / "pid").string(), "--stay"}), 30s, 1024, &cancel);
  // Joined before the first ASSERT, which would return from the test on failure. Destroying a
  // thread that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), "helper process execution cancelled");
  // Well below the 30 s limit, so the run ended through the token and not through its timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(testsupport::reaped(written_pid(tmp / "pid")));
}

// The 100000 bytes on standard output are far above the cap of 100 and still do no harm, since
// they are discarded and not counted. On standard error 5 bytes pass and 101 are too many.
TEST(StatusWithStderr, discards_standard_output_and_caps_standard_error) {
  auto run = status_with_stderr(child_command({"--out", "100000", "--err", "5", "--exit", "2"}), 5s, 100);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->status.code(), 2);
  EXPECT_EQ(run->err, "xxxxx");

  auto over = status_with_stderr(child_command({"--err", "101", "--stay"}), 5s, 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error(), "helper process output exceeded limit");

  auto slow = status_with_stderr(child_command({"--stay"}), 200ms, 100);
  ASSERT_FALSE(slow.has_value());
  // The message has no flag for standard output because that stream is not read here.
  EXPECT_EQ(slow.error(), "helper process execution or stderr read timed out (exited: false, stderr_eof: false)");
}

TEST(Command, sets_environment_working_directory_and_session) {
  TempDir tmp;
  // Set in the test's own environment, from which the child would inherit them; only the call to
  // strip_transient_ssh_env keeps them out.
  testsupport::ScopedEnv ssh("SSH_CLIENT", "10.0.0.1 22 22");
  testsupport::ScopedEnv tty("SSH_TTY", "/dev/pts/9");
  Command command = child_command({"--env-to", (tmp / "env").string(), "--sid-to", (tmp / "sid").string()});
  command.env("KESTRUNE_TEST_VALUE", " spaced ").current_dir(tmp.path()).new_session();
  launchd_host::strip_transient_ssh_env(command);
  auto out = command.output();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->status.success());
  const std::string env = testsupport::read_file(tmp / "env");
  EXPECT_NE(env.find("KESTRUNE_TEST_VALUE= spaced \n"), std::string::npos);
  EXPECT_EQ(env.find("SSH_CLIENT="), std::string::npos);
  EXPECT_EQ(env.find("SSH_TTY="), std::string::npos);
  std::ifstream sid(tmp / "sid");
  pid_t pid = 0, session = 0;
  sid >> pid >> session;
  // A session leader's pid equals its session id.
  EXPECT_EQ(pid, session) << "the child leads a session of its own";

  // Without new_session the child stays in the session of the test process, so the two numbers
  // differ. This shows that the equality above was not there by default.
  auto plain = child_command({"--sid-to", (tmp / "sid2").string()}).output();
  ASSERT_TRUE(plain.has_value());
  std::ifstream sid2(tmp / "sid2");
  sid2 >> pid >> session;
  EXPECT_NE(pid, session);
}

TEST(Command, writes_input_and_survives_a_child_that_closed_it) {
  auto child = Command("/usr/bin/shasum")
                   .args({"-a", "256"})
                   .set_stdin(Stdio::piped)
                   .set_stdout(Stdio::piped)
                   .set_stderr(Stdio::piped)
                   .spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  // shasum prints its digest only at the end of its input, so the pipe must be closed by the time
  // wait_with_output waits for it.
  ASSERT_EQ(child->write_input("abc"), kestrune::Status());
  auto out = child->wait_with_output();
  ASSERT_TRUE(out.has_value()) << out.error();
  // The digest is 256 bits, or 64 hexadecimal digits. The file name column after it is cut off.
  EXPECT_EQ(out->out.substr(0, 64), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto closer = child_command({"--exit", "0"}).set_stdin(Stdio::piped).spawn();
  ASSERT_TRUE(closer.has_value());
  // Waiting first makes sure that the reading end is closed before anything is written. The write
  // must then come back as an error; a SIGPIPE with its default action would end the test process.
  ASSERT_TRUE(closer->wait().has_value());
  auto written = closer->write_input(std::string(1 << 20, 'x'));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

TEST(Command, appends_standard_error_to_a_file_and_never_through_a_link) {
  TempDir dir;
  const auto log = dir / "reload.log";
  testsupport::write_file(log, "notice\n");
  // The shell writes to both streams, and only "err" may reach the log. It must follow the line
  // already there, so the file is neither truncated nor overwritten.
  auto child =
      Command("/bin/sh").args({"-c", "echo out; echo err >&2"}).set_stdout(Stdio::null).stderr_to_file(log).spawn();
  ASSERT_TRUE(child.has_value()) << child.error();
  ASSERT_TRUE(child->wait().has_value());
  EXPECT_EQ(testsupport::read_file(log), "notice\nerr\n");

  // The link leads to the log that has just been accepted, so the refusal is due to the link
  // itself. A missing log is not created either. In both cases spawn fails instead of running the
  // program without its log.
  std::filesystem::create_symlink(log, dir / "link.log");
  EXPECT_FALSE(Command("/bin/true").stderr_to_file(dir / "link.log").spawn().has_value());
  EXPECT_FALSE(Command("/bin/true").stderr_to_file(dir / "missing.log").spawn().has_value());
}
