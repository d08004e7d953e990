// The real daemon on a temporary data root, spoken to over hostd.sock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "channel/remote.hpp"
#include "foundation/build_settings.hpp"
#include "process/login_item.hpp"
#include "process/process_identity.hpp"
#include "support/line_client.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using testsupport::LineClient;

// The raw text of a ping result, so replies are compared byte for byte: commit, product, version,
// in that order and without spaces. The commit comes from the build settings compiled into this
// test, while the version is a literal that has to follow what the daemon reports.
const std::string ping_reply_body = std::string(R"({"commit":")") + std::string(build_settings::commit) +
                                    R"(","product":"kestrune-desktop-hostd","version":"2.3.4"})";

using testsupport::service_log_text;

class Daemon : public ::testing::Test {
 protected:
  // Entries with "=" give the daemon a value and the bare names carry none; the second-daemon test
  // counts on SSH_AUTH_SOCK being absent. HOME lies inside the root, so what the daemon looks up
  // under it stays in the temporary directory.
  std::vector<std::string> env() const {
    return {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(), "HOME=" + (root_ / "home").string(),
            "KESTRUNE_DESKTOP_APP_BUNDLE", "KESTRUNE_SERVICE_UPGRADE_OWNER", "SSH_AUTH_SOCK", "SSH_CLIENT",
            "SSH_CONNECTION", "SSH_TTY"};
  }
  void start(const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> all = env();
    all.insert(all.end(), extra_env.begin(), extra_env.end());
    // The new Child is built before the assignment destroys the one held until then. A test that
    // starts a second daemon on the same root therefore has to reset daemon_ first, or the two
    // would overlap.
    daemon_ = std::make_unique<testsupport::Child>(std::vector<std::string>{testsupport::hostd_program().string()},
                                                   all);
    // Returns once the socket listens, which is earlier than the end of start-up: the daemon's
    // start-up thread may still be busy with its audit and the Agent start. A failed assertion
    // here leaves only start(), and the calling test runs on.
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(socket()); }, 10s));
  }
  fs::path socket() const { return root_ / "hostd.sock"; }
  // Starts the daemon over a settings file that does not load: it serves,
  // stopping, and logs its start and "service.toml load failed: " with the
  // start of `failure`.
  std::optional<remote::HostClient> start_with_failing_settings(const std::string& failure) {
    start();
    auto client = remote::HostClient::connect_with_timeouts(root_.path(), 2s, 30s);
    // The message after << is evaluated only when the check fails, so error() is not called on a
    // client that holds a value. The same holds for the other checks written this way.
    EXPECT_TRUE(client.has_value()) << client.error();
    if (!client) return std::nullopt;
    // This refusal is how the stopping state shows from outside: a daemon whose settings loaded
    // answers the same call with {"queued":true}.
    EXPECT_EQ(client->call("agent.update", Value::object()),
              std::unexpected(std::string("Service is stopping; cannot update Agent right now")));
    // An answered call does not prove that the start line has reached the log, so the log is
    // polled for it before it is read once for both checks.
    EXPECT_TRUE(testsupport::wait_until(
        [&] { return service_log_text(root_.path()).find("background host started") != std::string::npos; }, 10s));
    const std::string log = service_log_text(root_.path());
    EXPECT_NE(log.find("service.toml load failed: " + failure), std::string::npos) << log;
    EXPECT_NE(log.find("Kestrune Service background host started"), std::string::npos) << log;
    // Hands over the open connection, so the caller can go on with it, as the FIFO test does to
    // send "quit".
    return std::move(*client);
  }

  // Members are destroyed in reverse order: daemon_, then ends_, then root_. The directory has to
  // be declared first so that it outlasts whatever still runs on it.
  testsupport::TempDir root_;
  testsupport::EndsWhatNames ends_{root_.path()};
  std::unique_ptr<testsupport::Child> daemon_;
};

TEST_F(Daemon, answers_ping_with_exact_bytes) {
  start();
  LineClient client(socket());
  ASSERT_TRUE(client.send("{\"id\":1,\"method\":\"ping\",\"params\":{}}\n"));
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":)" + ping_reply_body + "}");
}

TEST_F(Daemon, answers_pipelined_requests_in_order_and_refuses_bad_ones) {
  start();
  struct Case {
    std::string request;
    std::string reply;
  };
  // Text that does not parse gets "request is not valid JSON" with a null id. Text that parses but
  // names no known method gets "unknown control method" with the id it carried: "[1,2]" parses but
  // has no id, so null comes back. Method names are case-sensitive, an object used as id returns
  // with its keys sorted, and ping and agent.update accept params of the wrong type.
  const Case cases[] = {
      {"not json", R"({"error":"request is not valid JSON","id":null})"},
      {"", R"({"error":"request is not valid JSON","id":null})"},
      {"[1,2]", R"({"error":"unknown control method","id":null})"},
      {R"({"id":"x","method":"nope"})", R"({"error":"unknown control method","id":"x"})"},
      {R"({"id":{"b":[1],"a":null},"method":"PING"})", R"({"error":"unknown control method","id":{"a":null,"b":[1]}})"},
      {R"({"id":3,"method":7})", R"({"error":"unknown control method","id":3})"},
      {R"({"id":4})", R"({"error":"unknown control method","id":4})"},
      {R"({"method":"ping"})", R"({"id":null,"result":)" + ping_reply_body + "}"},
      {" \t {\"id\":5,\"method\":\"ping\",\"params\":\"text\"} \r", R"({"id":5,"result":)" + ping_reply_body + "}"},
      {R"({"id":6,"method":"agent.update","params":[1]})", R"({"id":6,"result":{"queued":true}})"},
      {R"({"id":7,"method":"update","params":null})",
       R"({"error":"not running from an app bundle; self-update is unavailable","id":7})"},
      {R"({"id":8,"method":"device.rename","params":{"name":1}})",
       R"({"error":"current Agent control channel is not connected","id":8})"},
      {R"({"id":9,"method":"update.apply_remote","params":{}})",
       R"({"error":"service_update_package_manager_managed","id":9})"},
      {R"({"id":-1.5,"method":"ping"})", R"({"id":-1.5,"result":)" + ping_reply_body + "}"},
  };
  // The whole batch goes out before any reply is read, so the daemon has to split the lines itself
  // and keep the order. Replies are matched by position, since several of them share the id null.
  std::string batch;
  for (const Case& c : cases) batch += c.request + "\n";
  LineClient client(socket());
  ASSERT_TRUE(client.send(batch));
  for (const Case& c : cases) EXPECT_EQ(client.read_line(), c.reply) << c.request;
}

TEST_F(Daemon, invalid_utf8_ends_the_connection_without_a_reply) {
  start();
  LineClient client(socket());
  // The escape \xff ends at the "n", which is no hex digit, and the byte 0xff occurs nowhere in
  // valid UTF-8. The request before it is still answered; the valid one after it gets no reply
  // because the connection is closed.
  ASSERT_TRUE(client.send("{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"p\xffng\"}\n{\"id\":3,\"method\":\"ping\"}\n"));
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":)" + ping_reply_body + "}");
  EXPECT_TRUE(client.closed_by_peer());
  LineClient other(socket());  // the daemon itself goes on serving
  ASSERT_TRUE(other.send("{\"id\":1,\"method\":\"ping\"}\n"));
  EXPECT_TRUE(other.read_line().has_value());
}

TEST_F(Daemon, a_request_line_over_one_mebibyte_is_refused_and_the_connection_closed) {
  start();
  // The total includes the newline: the request is padded with spaces to total - 1 bytes and the
  // newline makes up the last one. The bare request is 24 bytes, so total must be at least 25 or
  // the unsigned subtraction wraps.
  auto line_of = [](std::size_t total) {
    std::string line = R"({"id":1,"method":"ping"})";
    line.append(total - line.size() - 1, ' ');
    return line + "\n";
  };
  LineClient client(socket());
  // Exactly 1 MiB with its newline is still accepted. The longer line follows on the same
  // connection, which shows that the cap counts each line and not the bytes of the connection.
  ASSERT_TRUE(client.send(line_of(1'048'576)));
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":)" + ping_reply_body + "}");
  (void)client.send(line_of(1'048'577));  // the daemon may close before reading it all
  // The id is null although the refused line carries id 1.
  EXPECT_EQ(client.read_line(), R"({"error":"request too large","id":null})");
  EXPECT_TRUE(client.closed_by_peer());
}

TEST_F(Daemon, a_numeric_id_comes_back_exactly_as_written) {
  start();
  // Spellings that a round trip through a double would change: 1E2 could return as 100, 1.50 as
  // 1.5, and the thirty-digit integer would lose digits. The daemon has to echo the text of the
  // number, not its value.
  const std::string ids[] = {"1E2", "-0", "1.50", "123456789012345678901234567890", "7", "-2.5e-3"};
  std::string batch;
  for (const std::string& id : ids) batch += R"({"id":)" + id + R"(,"method":"ping"})" "\n";
  // The id also keeps its spelling when it follows the method, has spaces around it, and goes into
  // an error reply.
  batch += R"( {"method":"nope", "id" : 1E2 } )" "\n";
  LineClient client(socket());
  ASSERT_TRUE(client.send(batch));
  for (const std::string& id : ids) EXPECT_EQ(client.read_line(), R"({"id":)" + id + R"(,"result":)" + ping_reply_body + "}");
  EXPECT_EQ(client.read_line(), R"({"error":"unknown control method","id":1E2})");
}

// `depth` arrays inside each other.
std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `depth` objects inside each other around a number.
std::string objects(std::size_t depth) {
  std::string text;
  // Each round opens one object whose value is the next: a depth of 2 gives {"k":{"k":1}}.
  for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
  return text + "1" + std::string(depth, '}');
}

TEST_F(Daemon, a_request_nested_past_the_limit_is_not_valid_json_and_the_daemon_goes_on) {
  start();
  // The request object is one level of the 128 accepted.
  const std::string not_json = R"({"error":"request is not valid JSON","id":null})";
  // The common tail of the requests; its brace closes the request object that each line below
  // opens.
  const std::string ping = R"(,"method":"ping"})";
  LineClient client(socket());
  // With the request object as one level, 127 arrays reach exactly 128 and pass, while 128 arrays
  // or objects make 129 and fail. The limit covers params as well, although ping makes no use of
  // them. The very deep lines would exhaust the stack of a parser that recursed without a bound.
  ASSERT_TRUE(client.send(R"({"id":)" + arrays(127) + ping + "\n" +                 //
                          R"({"id":1,"params":)" + arrays(127) + ping + "\n" +      //
                          R"({"id":)" + arrays(128) + ping + "\n" +                 //
                          R"({"id":2,"params":)" + arrays(128) + ping + "\n" +      //
                          R"({"id":3,"params":)" + arrays(100'000) + ping + "\n" +  // 200 KB, under the line cap
                          R"({"id":)" + std::string(100'000, '{') + "\n" +           //
                          R"({"id":)" + objects(128) + ping + "\n" +                //
                          R"({"id":4)" + ping + "\n"));
  EXPECT_EQ(client.read_line(), R"({"id":)" + arrays(127) + R"(,"result":)" + ping_reply_body + "}");
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":)" + ping_reply_body + "}");
  // The five refused lines in the order sent: 128 arrays as id, 128 as params, 100,000 arrays,
  // 100,000 unclosed braces, and 128 objects. Each costs one error reply and leaves the connection
  // open, so the ping with id 4 is still answered.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(client.read_line(), not_json) << i;
  EXPECT_EQ(client.read_line(), R"({"id":4,"result":)" + ping_reply_body + "}");
  LineClient other(socket());
  ASSERT_TRUE(other.send(R"({"id":5)" + ping + "\n"));
  EXPECT_EQ(other.read_line(), R"({"id":5,"result":)" + ping_reply_body + "}");
}

TEST_F(Daemon, quit_is_answered_then_the_daemon_removes_its_socket_and_exits_0) {
  start();
  LineClient client(socket());
  // The ping sent behind "quit" in the same write must get no reply: after the answer to "quit"
  // the next thing on this connection is its end.
  ASSERT_TRUE(client.send("{\"id\":1,\"method\":\"quit\"}\n{\"id\":2,\"method\":\"ping\"}\n"));
  EXPECT_EQ(client.read_line(), R"({"id":1,"result":{"stop_error":null,"stopped":true}})");
  EXPECT_TRUE(client.closed_by_peer());
  // The reply to "quit" arrives before the shutdown is finished, so the socket file is checked
  // only after the process has exited.
  EXPECT_EQ(daemon_->wait_for(10s), 0);
  EXPECT_FALSE(fs::exists(socket()));
}

// The start-up thread's session audit is kept inside its first launchctl
// call, so shutdown cannot pass the start-up thread's join: a connection
// opened before "quit" must still be answered, not cut off.
TEST_F(Daemon, a_connection_open_before_quit_is_answered_service_is_reloading_until_the_daemon_exits) {
  const fs::path standins = root_ / "standins";
  const fs::path hold = standins / "launchctl" / "hold" / "managername";
  fs::create_directories(hold.parent_path());
  // The file has to exist before the daemon starts, or the first launchctl call could be over
  // before anything held it.
  testsupport::write_file(hold, "");
  start({"KESTRUNE_STANDIN_DIR=" + standins.string()});
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return testsupport::read_file(standins / "launchctl" / "calls.log").find("managername") != std::string::npos; },
      10s));
  LineClient open(socket());
  // The answered ping proves that the daemon has accepted this connection and is serving it. A
  // connection merely waiting in the listen backlog would not test what happens to open ones.
  ASSERT_TRUE(open.send("{\"id\":1,\"method\":\"ping\"}\n"));
  ASSERT_EQ(open.read_line(), R"({"id":1,"result":)" + ping_reply_body + "}");

  LineClient quitting(socket());
  ASSERT_TRUE(quitting.send("{\"id\":\"q\",\"method\":\"quit\"}\n"));
  ASSERT_EQ(quitting.read_line(), R"({"id":"q","result":{"stop_error":null,"stopped":true}})");
  EXPECT_TRUE(quitting.closed_by_peer());
  // Even ping, which needs nothing from the service, is refused in this state. The expected id is
  // taken from the request itself, so a further request can be added to the list alone.
  for (const char* request : {R"({"id":2,"method":"ping"})", R"({"id":3,"method":"start"})"}) {
    const std::string id = Value::parse(request)["id"].dump();
    ASSERT_TRUE(open.send(std::string(request) + "\n"));
    EXPECT_EQ(open.read_line(), R"({"error":"Service is reloading","id":)" + id + "}") << request;
  }

  // Lets the held launchctl call return. The start-up thread can then be joined and the daemon can
  // exit, which is what finally closes the open connection.
  fs::remove(hold);
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  EXPECT_TRUE(open.closed_by_peer());
  EXPECT_FALSE(fs::exists(socket()));
}

// A test build makes the connection thread of one chosen method panic.
TEST_F(Daemon, a_panic_in_a_connection_thread_ends_that_connection_alone_and_is_logged) {
  KESTRUNE_NEEDS_TEST_HOOKS();
  start({"KESTRUNE_TEST_PANIC_METHOD=test.panic"});
  // Idle, blocked in a read: shutdown must wake it.
  LineClient idle(socket());
  ASSERT_EQ(idle.send("{\"id\":0,\"method\":\"ping\"}\n"), true);
  ASSERT_EQ(idle.read_line(), R"({"id":0,"result":)" + ping_reply_body + "}");

  LineClient panicking(socket());
  ASSERT_TRUE(panicking.send("{\"id\":1,\"method\":\"test.panic\"}\n"));
  // The panicking request gets no reply at all, not even an error: its client sees only the end of
  // the connection.
  EXPECT_EQ(panicking.read_line(), std::nullopt);
  EXPECT_TRUE(panicking.closed_by_peer());
  ASSERT_TRUE(testsupport::wait_until(
      [&] { return service_log_text(root_.path()).find("Service panic: thread") != std::string::npos; }, 10s));
  const std::string log = service_log_text(root_.path());
  EXPECT_NE(log.find("Service panic: thread 'hostd-connection' panicked: test panic in a connection thread"),
            std::string::npos)
      << log;

  // A connection opened after the panic is served as usual, and the clean exit below shows that
  // the ended thread does not hold up shutdown.
  LineClient other(socket());
  ASSERT_TRUE(other.send("{\"id\":2,\"method\":\"ping\"}\n"));
  EXPECT_EQ(other.read_line(), R"({"id":2,"result":)" + ping_reply_body + "}");
  ASSERT_TRUE(other.send("{\"id\":3,\"method\":\"quit\"}\n"));
  EXPECT_EQ(other.read_line(), R"({"id":3,"result":{"stop_error":null,"stopped":true}})");
  EXPECT_EQ(daemon_->wait_for(10s), 0);
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_FALSE(fs::exists(socket()));
  // The instance lock is free once the daemon is gone.
  const int lock = ::open((root_ / "service.lock").c_str(), O_RDWR | O_CLOEXEC);
  // Opened without O_CREAT, so the lock file must still be there after the exit. LOCK_NB makes a
  // lock that is still held fail at once instead of blocking the test.
  ASSERT_GE(lock, 0);
  EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  ::close(lock);
}

TEST_F(Daemon, a_second_daemon_on_a_served_root_exits_0_touching_nothing) {
  start();
  LineClient first(socket());
  // The first daemon has finished its start-up once its session audit is in
  // the log (this test session lacks SSH_AUTH_SOCK, which the audit reports).
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        return service_log_text(root_.path()).find("self-check warning (macos_missing_ssh_auth_sock)") !=
               std::string::npos;
      },
      10s));
  // Its last step, the Agent start, has tried to fetch an Agent (there is
  // none) and left the failure in the status.
  ASSERT_TRUE(testsupport::wait_until(
      [&] {
        // Each poll opens a connection of its own. A missing reply becomes an empty text, which
        // counts as not yet rather than as a failure.
        LineClient status(socket());
        return status.send("{\"id\":2,\"method\":\"status\"}\n") &&
               status.read_line().value_or("").find("Agent download failed") != std::string::npos;
      },
      30s, 100ms));
  struct stat before {};
  ASSERT_EQ(::lstat(socket().c_str(), &before), 0);
  // Paths with file sizes, so a file created or removed by the second daemon shows, and so does a
  // line it appends to a log. It is comparable only because the waits above let the first daemon
  // finish its own writing.
  auto listing = [&] {
    std::string out;
    for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
      out += entry.path().string();
      if (entry.is_regular_file()) out += " " + std::to_string(entry.file_size());
      out += "\n";
    }
    return out;
  };
  const std::string files_before = listing();
  // Runs the second daemon to its end with the same environment and thus the same root. Afterwards
  // the inode shows whether the socket file was replaced, and the last ping whether the first
  // daemon still serves its old connection.
  auto second = testsupport::run_program({testsupport::hostd_program().string()}, env());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_EQ(second.err, "");
  struct stat after {};
  ASSERT_EQ(::lstat(socket().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(listing(), files_before);
  ASSERT_TRUE(first.send("{\"id\":1,\"method\":\"ping\"}\n"));
  EXPECT_TRUE(first.read_line().has_value());
}

TEST_F(Daemon, refuses_to_replace_something_that_is_not_a_socket) {
  testsupport::write_file(socket(), "keep me");
  auto run = testsupport::run_program({testsupport::hostd_program().string()}, env());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "kestrune-desktop-hostd: control socket path is not a socket; refusing to remove\n");
  EXPECT_EQ(testsupport::read_file(socket()), "keep me");
}

TEST_F(Daemon, replaces_a_socket_left_by_a_dead_daemon) {
  start();
  daemon_.reset();  // killed: its socket file stays behind
  ASSERT_TRUE(fs::exists(socket()));
  start();
  // Kept outside the lambda because each failed client is gone when its poll ends; the last reason
  // is then still there for the failure message.
  std::string last_error;
  EXPECT_TRUE(testsupport::wait_until(
      [&] {
        auto client = remote::HostClient::connect_with_timeouts(root_.path(), 2s, 30s);
        if (!client) last_error = client.error();
        return client.has_value();
      },
      10s))
      << last_error;
}

TEST_F(Daemon, a_lock_held_by_something_that_does_not_answer_is_an_error) {
  // This test process holds the lock, as a stuck or foreign process would.
  kestrune::UniqueFd holder(::open((root_ / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
  auto run = testsupport::run_program({testsupport::hostd_program().string()}, env());
  EXPECT_EQ(run.exit_code, 1);
  // Nothing listens on this root, so the check of who holds the lock fails on connecting. Only the
  // fixed start of the message is compared; the reason after it is left open.
  EXPECT_TRUE(run.err.starts_with("kestrune-desktop-hostd: Service lock is held and identity verification failed: "
                                  "failed to connect to background host: "))
      << run.err;
}

TEST_F(Daemon, logs_its_start_and_runs_stopping_with_an_invalid_settings_file) {
  // The line is well-formed TOML, but the value is a string where the daemon expects a boolean.
  testsupport::write_file(root_ / "service.toml", "launch_at_login = \"yes\"\n");
  (void)start_with_failing_settings("");
}

TEST_F(Daemon, a_fifo_for_a_settings_file_is_a_load_failure_not_a_hang) {
  // Opening a FIFO for reading normally blocks until a writer appears, and here none ever does.
  // The daemon has to notice the file type instead of waiting for content.
  ASSERT_EQ(::mkfifo((root_ / "service.toml").c_str(), 0600), 0);
  auto client = start_with_failing_settings("failed to read settings file: not a regular file");
  ASSERT_TRUE(client.has_value());
  // A daemon that is stopping over bad settings still obeys "quit" and exits with 0.
  EXPECT_TRUE(client->call("quit", Value::object()).has_value());
  EXPECT_EQ(daemon_->wait_for(10s), 0);
}

TEST_F(Daemon, migrates_an_older_login_item_only_when_launch_at_login_is_on) {
  const std::string old_item = "<key>ProgramArguments</key><array><string>/old/Kestrune</string></array>";
  for (const bool launch_at_login : {false, true}) {
    testsupport::TempDir root;
    // Set in this process too, so that plist_path() here resolves to the same file the daemon will
    // look at. Each round has its own root, and the environment is restored before that root is
    // removed.
    testsupport::ScopedEnv home("HOME", (root / "home").string());
    testsupport::ScopedEnv data_root("KESTRUNE_DESKTOP_DATA_ROOT", root.path().string());
    const auto plist = login_item::plist_path();
    ASSERT_TRUE(plist.has_value()) << plist.error();
    fs::create_directories(plist->parent_path());
    testsupport::write_file(*plist, old_item);
    // Only the "off" round writes a settings file. The other runs without one, so it also checks
    // that launch_at_login counts as on by default.
    if (!launch_at_login) testsupport::write_file(root / "service.toml", "launch_at_login = false\n");
    testsupport::Child daemon({testsupport::hostd_program().string()},
                              {"KESTRUNE_DESKTOP_DATA_ROOT=" + root.path().string(), "HOME=" + (root / "home").string(),
                               "SSH_AUTH_SOCK", "SSH_CLIENT", "SSH_CONNECTION", "SSH_TTY"});
    // The start-up thread's audit comes after the migration.
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return service_log_text(root.path()).find("self-check warning") != std::string::npos; }, 10s));
    // Because the audit line follows the migration, a log without any mention of the login item
    // proves that none took place, not that it is still to come.
    const std::string log = service_log_text(root.path());
    const std::string item = testsupport::read_file(*plist);
    if (launch_at_login) {
      EXPECT_NE(log.find("login item updated to menu-bar-only launch"), std::string::npos) << log;
      EXPECT_NE(item.find("<string>--background</string>"), std::string::npos) << item;
    } else {
      EXPECT_EQ(log.find("login item"), std::string::npos) << log;
      EXPECT_EQ(item, old_item);
    }
    // The item the daemon registered starts the desktop application at once,
    // which may start a daemon of its own in a session of its own: both run
    // on this root and end with it.
    daemon.kill(SIGKILL);
    (void)daemon.wait();
    // Has to come after the daemon is dead and before the root is removed at the end of the round,
    // or a process could go on working in a deleted directory.
    EXPECT_TRUE(testsupport::end_processes_naming(root.path(), 10s));
  }
}

TEST_F(Daemon, an_upgrade_owner_must_name_a_live_process) {
  auto self = process_identity::ProcessIdentity::observe(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value()) << self.error();
  process_identity::ProcessIdentity gone = *self;
  // The pid stays that of this live test process and only the start time differs, as when a pid
  // has been reused. The pid alone must not be taken for the owner.
  gone.started_at = "Mon Jan  1 00:00:00 2001";
  struct Case {
    std::string value;
    std::string error;  // empty: starts and serves
    bool warns_gone = false;
  };
  // An owner whose pid now names a process of another start time is gone:
  // the helper that started this daemon died, and the daemon must still come
  // up, as a plain one, rather than leave the Agents without a supervisor.
  const Case cases[] = {
      {"not json", "kestrune-desktop-hostd: "},
      {R"({"pid":1,"path":"/x"})", "kestrune-desktop-hostd: "},
      {*gone.to_json_text(), "", true},
      {*self->to_json_text(), ""},
  };
  for (const Case& c : cases) {
    testsupport::TempDir root;
    const testsupport::EndsWhatNames ends(root.path());
    std::vector<std::string> environment = {"KESTRUNE_DESKTOP_DATA_ROOT=" + root.path().string(),
                                            "HOME=" + (root / "home").string(),
                                            "KESTRUNE_SERVICE_UPGRADE_OWNER=" + c.value};
    if (c.error.empty()) {
      testsupport::Child daemon({testsupport::hostd_program().string()}, environment);
      LineClient client(root / "hostd.sock");
      ASSERT_TRUE(client.send("{\"id\":1,\"method\":\"ping\"}\n"));
      EXPECT_TRUE(client.read_line().has_value()) << c.value;
      // Read once without waiting, so the test relies on the warning being in the log before the
      // first ping is answered.
      const bool warned =
          service_log_text(root.path()).find("starting as a plain daemon") != std::string::npos;
      EXPECT_EQ(warned, c.warns_gone) << c.value;
      continue;
    }
    auto run = testsupport::run_program({testsupport::hostd_program().string()}, environment);
    EXPECT_EQ(run.exit_code, 1) << c.value;
    EXPECT_TRUE(run.err.starts_with(c.error)) << c.value << " -> " << run.err;
    // The first newline has to be the last character. For an empty text both sides would be npos
    // and match, so it is the check above that demands a message.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;  // one line
  }
}

TEST_F(Daemon, the_control_client_proves_the_peer_and_numbers_its_requests) {
  start();
  auto client = remote::HostClient::connect_with_timeouts(root_.path(), 10s, 30s);
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->call("agent.update", Value::object()), (Value{{"queued", true}}));
  // call_control keeps the failure as a typed value, and an error reply from the daemon arrives as
  // its message kind, holding the reply's text unchanged.
  auto unknown = client->call_control("no.such", nullptr);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), remote::ControlFailure::message("unknown control method"));
  EXPECT_EQ(client->call("quit", Value::object()), (Value{{"stop_error", nullptr}, {"stopped", true}}));
  // The daemon closes the connection after answering "quit"; depending on
  // timing the write or the read notices.
  EXPECT_FALSE(client->call("ping", Value::object()).has_value());
  EXPECT_EQ(daemon_->wait_for(10s), 0);
}

}  // namespace
