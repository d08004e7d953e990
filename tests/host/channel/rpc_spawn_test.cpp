// Starting the test Agent through the channel: the child's environment,
// session and streams, the launch record, the identity handshake and the
// process operations.
#include "base/stop_token.hpp"
#include "channel/rpc.hpp"

#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
using process_identity::ProcessIdentity;
namespace fs = std::filesystem;

// Starts the test Agent as a real child through `rpc::Channel` and checks both what the child saw
// of its start and what the channel can then do with it. A test first writes `script.json` under
// `root_`, then starts the Agent, then reads the files it left in that same root or calls through
// the channel. The fixture keeps the identity of each successfully started Agent in `started_`, so
// that teardown can stop those still running. The later tests cover refused, failed and cancelled
// starts, where no channel comes back and only the files and the error tell what happened.
class Spawn : public ::testing::Test {
 protected:
  void TearDown() override {
    // Reap nothing by pid here: every started Agent has a reaper thread in
    // this process; only make sure none outlives the test.
    for (const auto& identity : started_) (void)identity.force_stop();
  }
  void script(const Value& s) {
    fs::create_directories(root_ / "test-agent");
    testsupport::write_file(root_ / "test-agent" / "script.json", s.dump());
  }
  // The slot value shows up in the file names the tests read: slot "a" gives `agent-a.launch.json`
  // and `starts-a.jsonl`. Extra arguments go last, an order the argv check relies on.
  std::vector<std::string> args(std::vector<std::string> extra = {}) const {
    std::vector<std::string> a = {"--config", (root_ / "agent.toml").string(), "--managed-socket-slot", "a"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // `cancel` is only borrowed and may be null. A failed start has no identity to keep, so teardown
  // knows nothing of it.
  kestrune::Result<rpc::Channel> spawn(const std::vector<std::string>& arguments,
                                       const std::optional<std::string>& cloud = std::nullopt,
                                       const kestrune::StopToken* cancel = nullptr) {
    auto channel = rpc::Channel::spawn_cancellable_with_cloud_override(agent(), arguments, root_.path(), cancel, cloud);
    if (channel && channel->identity()) started_.push_back(*channel->identity());
    return channel;
  }
  // Takes the first line only, so it describes the first start in slot a, and it must run after a
  // successful start.
  Value start_record() const {
    std::istringstream in(testsupport::read_file(root_ / "test-agent" / "starts-a.jsonl"));
    std::string line;
    std::getline(in, line);
    return Value::parse(line);
  }
  // Symlinks are resolved here because the result is compared as text with the child's argv[0].
  static fs::path agent() { return fs::canonical(testsupport::test_agent_program()); }

  testsupport::TempDir root_;
  // Copies, so they stay usable after the test's channel has been destroyed.
  std::vector<ProcessIdentity> started_;
};

TEST_F(Spawn, the_agent_runs_in_its_own_session_with_null_streams_and_a_cleaned_environment) {
  // Four names that must vanish, one that is overridden, and one control that must pass through
  // untouched.
  script({{"record_env", {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "KESTRUNE_SERVICE_UPGRADE_OWNER",
                          "AGENT_CLOUD_BASE_URL", "KESTRUNE_TEST_KEPT"}}});
  // Set in this process before the start, so that a variable missing in the child was removed on
  // the way and not simply absent.
  testsupport::ScopedEnv ssh_client("SSH_CLIENT", "10.0.0.1 5 22");
  testsupport::ScopedEnv ssh_connection("SSH_CONNECTION", "x");
  testsupport::ScopedEnv ssh_tty("SSH_TTY", "/dev/pts/9");
  testsupport::ScopedEnv owner("KESTRUNE_SERVICE_UPGRADE_OWNER", "{}");
  testsupport::ScopedEnv cloud("AGENT_CLOUD_BASE_URL", "https://inherited.example");
  testsupport::ScopedEnv kept("KESTRUNE_TEST_KEPT", "yes");
  // The override carries surrounding blanks and a newline; the child must see it trimmed, and in
  // place of the inherited URL.
  auto channel = spawn(args({"--db-path", "x.db"}), "  https://override.example \n");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_TRUE(channel->spawned());

  const Value start = start_record();
  const Value& env = start["env"];
  for (const char* gone : {"SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY", "KESTRUNE_SERVICE_UPGRADE_OWNER"})
    EXPECT_FALSE(env.contains(gone)) << gone;
  EXPECT_EQ(env["AGENT_CLOUD_BASE_URL"], "https://override.example");
  EXPECT_EQ(env["KESTRUNE_TEST_KEPT"], "yes");
  // Six names were asked for and four are gone, which leaves two.
  EXPECT_EQ(env.size(), 2u) << "the test Agent records only the variables its script names: " << env.dump();
  EXPECT_EQ(start["pid"], channel->identity()->pid);
  EXPECT_EQ(start["sid"], start["pid"]);  // a session of its own
  for (const char* stream : {"stdin", "stdout", "stderr"}) EXPECT_EQ(start[stream], "/dev/null") << stream;
  // Canonical on the expected side, because a working directory is reported without symlinks while
  // the temporary path may contain some.
  EXPECT_EQ(fs::path(start["cwd"].get<std::string>()), fs::canonical(root_.path()));
  EXPECT_EQ(start["argv"], Value(std::vector<std::string>{agent().string(), "--config",
                                                          (root_ / "agent.toml").string(), "--managed-socket-slot",
                                                          "a", "--db-path", "x.db"}));
  EXPECT_EQ(channel->kill(), kestrune::Status{});
  EXPECT_EQ(channel->wait_timeout_interval(10s, 20ms), true);
}

TEST_F(Spawn, a_blank_cloud_override_removes_the_inherited_one) {
  script({{"record_env", {"AGENT_CLOUD_BASE_URL"}}});
  testsupport::ScopedEnv cloud("AGENT_CLOUD_BASE_URL", "https://inherited.example");
  // Space, tab, space trims to nothing. That means "remove the variable", which differs from
  // passing no override at all.
  auto channel = spawn(args(), " \t ");
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_FALSE(start_record()["env"].contains("AGENT_CLOUD_BASE_URL"));
}

TEST_F(Spawn, writes_the_launch_record_and_binds_the_handshake_identity) {
  script(Value::object());
  auto channel = spawn(args());
  ASSERT_TRUE(channel.has_value()) << channel.error();
  const fs::path record = root_ / "run" / "agent-a.launch.json";
  // Compared as whole text: the record holds the serialized identity and nothing around it.
  EXPECT_EQ(testsupport::read_file(record), *channel->identity()->to_json_text());
  // Exactly 0600 for the record and 0700 for its directory; the mask drops the special mode bits.
  EXPECT_EQ(fs::status(record).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(root_ / "run").permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(root_ / "run"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".agent-a-launch-")) << entry.path();

  // The reply to `initialize` is the input of `verify_identity`, so this call has to come first.
  auto init = channel->connection().call("initialize", {{"protocol_version", 2}}, 10s);
  ASSERT_TRUE(init.has_value()) << init.error().text();
  EXPECT_EQ(channel->verify_identity(*init, agent()), kestrune::Status{});

  // A copy, because the cases below still need the good reply. Only the start time changes: the
  // pid still names the running Agent, so a matching pid alone must not be enough.
  Value other = *init;
  other["process_started_at"] = "Mon Jan  1 00:00:00 2001";
  EXPECT_FALSE(channel->verify_identity(other, agent()).has_value());  // not a live process

  struct Case {
    const char* pointer;
    Value value;
    std::string error;
  };
  // 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold; -1 lies below the range,
  // and "12" is a string, not a number. All three count as no PID.
  const Case cases[] = {
      {"/agent/pid", Value(4'294'967'296ull), "Agent did not report a PID"},
      {"/agent/pid", Value(-1), "Agent did not report a PID"},
      {"/agent/pid", Value("12"), "Agent did not report a PID"},
      {"/program_path", Value(1), "Agent did not report a program path"},
      {"/process_started_at", Value(nullptr), "Agent did not report a process start time"},
  };
  for (const Case& c : cases) {
    // A fresh copy each round keeps exactly one member wrong, so the error can only come from that
    // one.
    Value bad = *init;
    bad[Value::json_pointer(c.pointer)] = c.value;
    EXPECT_EQ(channel->verify_identity(bad, agent()), std::unexpected(c.error)) << c.pointer;
  }
  EXPECT_EQ(channel->verify_identity(*init, "/usr/bin/env"), std::unexpected(std::string("Agent executable path mismatch")));
}

TEST_F(Spawn, an_identity_from_another_live_process_does_not_match_the_launch_record) {
  script(Value::object());
  auto first = spawn(args());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto init = first->connection().call("initialize", Value::object(), 10s);
  ASSERT_TRUE(init.has_value());
  // A second Agent in slot b: a live process of the same executable.
  auto second = spawn({"--config", (root_ / "agent.toml").string(), "--managed-socket-slot", "b"});
  ASSERT_TRUE(second.has_value()) << second.error();
  // Pid, start time and program in this reply all belong to a live process of the right
  // executable. Only the comparison with the second Agent's own record can refuse it.
  EXPECT_EQ(second->verify_identity(*init, agent()),
            std::unexpected(std::string("Agent identity does not match launch record")));
  // Without a bound identity the handshake's is taken.
  auto plain = rpc::Channel::connect(root_ / "run" / "agent-b.control.sock");
  ASSERT_TRUE(plain.has_value());
  // Connecting starts no process, so there is no identity yet, and asking for the exit state is an
  // error instead of "still running".
  EXPECT_FALSE(plain->spawned());
  EXPECT_EQ(plain->try_wait(), std::unexpected(std::string("missing Agent process identity")));
  // A successful check binds the identity it was given: this channel talks to slot b, yet now
  // holds the first Agent's pid.
  EXPECT_EQ(plain->verify_identity(*init, agent()), kestrune::Status{});
  EXPECT_EQ(plain->identity()->pid, first->identity()->pid);
}

TEST_F(Spawn, the_handshake_takes_the_agents_start_time_read_in_another_time_zone) {
  script(Value::object());
  auto channel = spawn(args());
  ASSERT_TRUE(channel.has_value()) << channel.error();
  auto init = channel->connection().call("initialize", Value::object(), 10s);
  ASSERT_TRUE(init.has_value()) << init.error().text();
  const std::uint32_t pid = channel->identity()->pid;
  // The launch record holds this side's reading of the start; an Agent in
  // another zone, or one asked after the zone changed, reports its own.
  for (const char* zone : {"UTC-5:45", "UTC+12", "UTC-14"}) {
    // The lambda limits the changed TZ to the observation, so `verify_identity` below runs in the
    // original zone again. Signs in TZ are reversed: "UTC-5:45" is 5 h 45 min ahead of UTC,
    // "UTC+12" is 12 hours behind.
    auto seen = [&] {
      testsupport::ScopedEnv tz("TZ", zone);
      return ProcessIdentity::observe(pid);
    }();
    ASSERT_TRUE(seen.has_value()) << seen.error();
    // If both texts were equal, the check below would pass without proving anything about zones.
    ASSERT_NE(seen->started_at, channel->identity()->started_at) << zone;
    Value reported = *init;
    reported["process_started_at"] = seen->started_at;
    EXPECT_EQ(channel->verify_identity(reported, agent()), kestrune::Status{}) << zone;
  }
  EXPECT_EQ(channel->try_wait(), kestrune::Result<bool>(false));
}

TEST_F(Spawn, refuses_without_a_slot_or_a_proper_run_directory) {
  // A slot flag without its value is treated like no flag at all.
  EXPECT_EQ(spawn({"--managed-socket-slot"}), std::unexpected(std::string("missing Agent slot")));
  EXPECT_EQ(spawn({}), std::unexpected(std::string("missing Agent slot")));
  kestrune::StopToken cancel;
  cancel.request_stop();
  EXPECT_EQ(spawn(args(), std::nullopt, &cancel), std::unexpected(std::string("Agent startup cancelled")));

  testsupport::write_file(root_ / "run", "file");
  EXPECT_EQ(spawn(args()), std::unexpected(std::string("Agent run directory is not a regular directory")));
  fs::remove(root_ / "run");
  fs::create_directories(root_ / "elsewhere");
  // The link leads to a real directory and is still refused, so the check must look at the entry
  // itself, not at its target.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "run");
  EXPECT_EQ(spawn(args()), std::unexpected(std::string("Agent run directory is not a regular directory")));
  EXPECT_FALSE(fs::exists(root_ / "test-agent" / "starts-a.jsonl"));  // nothing was started

  // Clears the link so that the start gets past the directory check and fails on the program
  // instead.
  fs::remove(root_ / "run");
  // Called directly, because the fixture's helper always passes the real test Agent.
  auto missing = rpc::Channel::spawn_cancellable_with_cloud_override(root_ / "no-agent", args(), root_.path(), nullptr,
                                                                     std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("failed to start Agent: ")) << missing.error();
}

TEST_F(Spawn, an_agent_that_exits_before_its_socket_fails_the_start_with_the_connect_error) {
  // Long enough that the start has pinned the Agent's identity before it
  // exits, even on a busy machine; the wait for its socket is far longer.
  script({{"socket_delay_ms", 2000}, {"exit_before_socket", 3}});
  auto channel = spawn(args());
  ASSERT_FALSE(channel.has_value());
  EXPECT_TRUE(channel.error().starts_with("failed to connect to Agent: ")) << channel.error();
  EXPECT_TRUE(fs::exists(root_ / "run" / "agent-a.launch.json"));  // the record stays
}

TEST_F(Spawn, cancelling_while_waiting_for_the_socket_stops_the_agent) {
  script({{"socket_delay_ms", 30000}, {"ignore_term", true}});
  kestrune::StopToken cancel;
  // The start blocks this thread, so the stop must come from another. Waiting for the launch
  // record puts it after the identity is known and well inside the 30 s socket delay.
  std::thread canceller([&] {
    testsupport::wait_until([&] { return fs::exists(root_ / "run" / "agent-a.launch.json"); }, 10s);
    cancel.request_stop();
  });
  auto channel = spawn(args(), std::nullopt, &cancel);
  canceller.join();
  EXPECT_EQ(channel, std::unexpected(std::string("Agent startup cancelled")));
  // No channel came back, so the record on disk is the way to the pid. Two checks are needed: the
  // read may fail, or succeed without finding a record.
  auto record = process_identity::AgentProcessRecord::read(root_ / "run" / "agent-a.launch.json", root_.path());
  ASSERT_TRUE(record.has_value() && record->has_value());
  EXPECT_EQ((*record)->identity.is_alive(), false);  // TERM ignored, so KILL followed
}

TEST_F(Spawn, process_operations_follow_the_bound_process) {
  script(Value::object());
  auto channel = spawn(args({"--standby"}));
  ASSERT_TRUE(channel.has_value()) << channel.error();
  EXPECT_EQ(channel->try_wait(), false);
  // A zero time limit still answers, with "not exited", and does not block.
  EXPECT_EQ(channel->wait_timeout_interval(0ms, 10ms), false);
  EXPECT_EQ(channel->kill(), kestrune::Status{});
  EXPECT_EQ(channel->wait_timeout_interval(10s, 20ms), true);
  EXPECT_EQ(channel->try_wait(), true);
  EXPECT_EQ(channel->kill(), kestrune::Status{});  // already gone: nothing sent, no error
  // The process is dead, so the call ends with the closed connection and not with its 5 s
  // time-out.
  auto call = channel->connection().call("status.get", Value::object(), 5s);
  EXPECT_EQ(call, std::unexpected(rpc::ChannelError::failed("Agent control connection closed")));
}

}  // namespace
