// The Agent JSON-RPC channel against the test Agent as a real child process.
#include "base/stop_token.hpp"
#include "channel/rpc.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/unix_socket.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
namespace fs = std::filesystem;

// Checks the client side of the Agent's line-based JSON-RPC: matching replies to calls, turning
// bad input into errors, queueing notifications, and ending calls by time-out, cancellation or a
// closed socket. Most tests script a child Agent, start it, open a channel and then compare the
// results with the ledger, the file in which the Agent writes down the requests it received. The
// ledger is how a test proves that something was not sent. Where the exact moment of a disconnect
// matters, `HandAgent` plays the Agent inside the test process. The last test needs no Agent and
// converts `RpcFailure` to and from JSON directly.
std::vector<Value> read_jsonl(const fs::path& path) {
  std::vector<Value> lines;
  std::istringstream in(testsupport::read_file(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(Value::parse(line));
  return lines;
}

// A test Agent in slot "a" of a fresh data root, scripted by `script`.
class AgentFixture : public ::testing::Test {
 protected:
  // The script has to be on disk before the child starts, and the wait for a listening socket lets
  // `open` connect at once without retrying.
  void start(const Value& script) {
    fs::create_directories(root_ / "test-agent");
    testsupport::write_file(root_ / "test-agent" / "script.json", script.dump());
    agent_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        testsupport::test_agent_program().string(), "--config", (root_ / "agent.toml").string(),
        "--managed-socket-slot", "a"});
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(socket()); }, 10s));
  }
  // Each call makes a new connection, so a test can carry on after an earlier one has failed.
  rpc::Channel open() {
    auto channel = rpc::Channel::connect(socket());
    EXPECT_TRUE(channel.has_value()) << channel.error();
    return std::move(*channel);
  }
  fs::path socket() const { return root_ / "run" / "agent-a.control.sock"; }
  std::vector<Value> ledger() const { return read_jsonl(root_ / "test-agent" / "ledger-a.jsonl"); }
  // The unparsed text, for checks on the exact bytes: key order, spacing and line ends.
  std::string ledger_text() const { return testsupport::read_file(root_ / "test-agent" / "ledger-a.jsonl"); }

  testsupport::TempDir root_;
  // Declared after `root_` and therefore destroyed first, so the child's handle goes before the
  // directory it works in.
  std::unique_ptr<testsupport::Child> agent_;
};

TEST_F(AgentFixture, ids_count_from_one_and_out_of_order_replies_reach_their_callers) {
  // The 300 ms delay lets the reply to the second request overtake the reply to the first.
  start({{"methods", {{"slow", {{"delay_ms", 300}, {"result", "slow"}}}, {"fast", {{"result", "fast"}}}}}});
  auto channel = open();
  rpc::CallResult slow_result;
  std::thread slow([&] { slow_result = channel.connection().call("slow", Value::object(), 10s); });
  // Once the ledger shows "slow", that request has taken id 1 and is waiting, so "fast" is sure to
  // get id 2.
  ASSERT_TRUE(testsupport::wait_until([&] { return ledger_text().find("slow") != std::string::npos; }, 5s));
  auto fast_result = channel.connection().call("fast", {{"k", 1}}, 10s);
  // `slow_result` is written by the other thread and may be read only after this join.
  slow.join();
  EXPECT_EQ(fast_result, Value("fast"));
  EXPECT_EQ(slow_result, Value("slow"));
  // The first request carries id 1; keys sorted, compact.
  EXPECT_EQ(ledger_text(),
            "{\"id\":1,\"jsonrpc\":\"2.0\",\"method\":\"slow\",\"params\":{}}\n"
            "{\"id\":2,\"jsonrpc\":\"2.0\",\"method\":\"fast\",\"params\":{\"k\":1}}\n");
}

TEST_F(AgentFixture, agent_errors_become_rpc_failures_with_defaults_for_odd_members) {
  Value methods = Value::object();
  methods["full"]["error"] = {{"code", 1005}, {"message", "busy"}, {"data", {{"slot", "b"}}}};
  methods["fractional_code"]["error"] = {{"code", 1.5}, {"message", "m"}};
  // The code is 2^63, one more than a signed 64-bit integer can hold.
  methods["huge_code"]["error"] = {{"code", 9223372036854775808ull}, {"message", "m"}};
  methods["no_message"]["error"] = {{"code", 7}};
  methods["string_error"]["error"] = "nope";
  methods["null_data"]["error"] = {{"code", 1}, {"message", "m"}, {"data", nullptr}};
  // The Agent puts the request's own id in place of `{id}`, so these hand-written lines still
  // reach the waiting call.
  methods["null_error"]["raw"] = {R"({"error":null,"id":{id},"jsonrpc":"2.0","result":5})"};
  methods["no_result"]["raw"] = {R"({"id":{id},"jsonrpc":"2.0"})"};
  start({{"methods", methods}});
  auto channel = open();
  auto call = [&](const char* method) { return channel.connection().call(method, Value::object(), 10s); };

  auto full = call("full");
  ASSERT_FALSE(full.has_value());
  // Tells an error the Agent answered with from a failure of the connection itself.
  ASSERT_TRUE(full.error().is_rpc());
  EXPECT_EQ(full.error().rpc_failure(), (rpc::RpcFailure{1005, "busy", Value{{"slot", "b"}}}));
  EXPECT_EQ(full.error().text(), "busy (code 1005)");

  struct Case {
    const char* method;
    std::int64_t code;
    std::string message;
    // Missing data and explicit null stay apart: an error without the member gives `nullopt`,
    // while "null_data" gives a JSON null.
    std::optional<Value> data;
  };
  // -32603, JSON-RPC's internal error, stands in for a code that is missing, fractional or too
  // large. Code and message are replaced independently: "no_message" keeps its 7 and only gets the
  // default text.
  for (const Case& c : {Case{"fractional_code", -32603, "m", std::nullopt}, Case{"huge_code", -32603, "m", std::nullopt},
                        Case{"no_message", 7, "Agent request failed", std::nullopt},
                        Case{"string_error", -32603, "Agent request failed", std::nullopt},
                        Case{"null_data", 1, "m", Value(nullptr)}}) {
    auto r = call(c.method);
    ASSERT_FALSE(r.has_value()) << c.method;
    ASSERT_TRUE(r.error().is_rpc()) << c.method;
    EXPECT_EQ(r.error().rpc_failure(), (rpc::RpcFailure{c.code, c.message, c.data})) << c.method;
  }
  // A null error counts as no error, so the result is used.
  EXPECT_EQ(call("null_error"), Value(5));
  EXPECT_EQ(call("no_result"), Value(nullptr));
  // All eight odd replies came over this one connection; an error in a reply ends its call only.
  EXPECT_FALSE(channel.connection().failed());
}

TEST_F(AgentFixture, a_line_of_exactly_one_mebibyte_passes_and_one_byte_more_fails_the_connection) {
  start({{"methods", {{"exact", {{"result_line_bytes", 1'048'576}}}, {"over", {{"result_line_bytes", 1'048'577}}}}}});
  auto channel = open();
  // Goes first for two reasons: the longer line breaks the connection, and the size sum below
  // counts on a one-digit id.
  auto exact = channel.connection().call("exact", Value::object(), 10s);
  ASSERT_TRUE(exact.has_value()) << exact.error().text();
  // The envelope is 36 bytes and the newline 1, so the string has 1,048,576 - 37 = 1,048,539
  // characters. The newline counts towards the limit.
  EXPECT_EQ(exact->get<std::string>().size() + std::string(R"({"id":1,"jsonrpc":"2.0","result":""})").size() + 1,
            1'048'576u);
  auto over = channel.connection().call("over", Value::object(), 10s);
  EXPECT_EQ(over, std::unexpected(rpc::ChannelError::failed("Agent control frame too large")));
  // The connection keeps the reason, beyond the call that ran into it.
  EXPECT_EQ(channel.connection().failure(), "Agent control frame too large");
}

TEST_F(AgentFixture, malformed_messages_fail_the_connection_with_their_texts) {
  struct Case {
    const char* line;
    std::string expected;  // empty: any parser message
  };
  // The first three rows fail on the version, even where the id is right. The id rows show that
  // only a non-negative integer will do: 1.0 is refused although it equals 1. The last row goes as
  // hex because the byte ff never occurs in UTF-8 and so cannot stand in the script's JSON text.
  const Case cases[] = {
      {R"({"id":{id},"jsonrpc":"1.0","result":1})", "Agent JSON-RPC version mismatch"},
      {R"({"id":{id},"result":1})", "Agent JSON-RPC version mismatch"},
      {R"([1,2])", "Agent JSON-RPC version mismatch"},
      {R"({"id":"x","jsonrpc":"2.0","result":1})", "invalid Agent response ID"},
      {R"({"id":-1,"jsonrpc":"2.0","result":1})", "invalid Agent response ID"},
      {R"({"id":1.0,"jsonrpc":"2.0","result":1})", "invalid Agent response ID"},
      {"{not json", ""},
      {"hex:22ff22", "stream did not contain valid UTF-8"},
  };
  Value methods = Value::object();
  for (std::size_t i = 0; i < std::size(cases); ++i)
    methods["m" + std::to_string(i)] = std::string_view(cases[i].line).starts_with("hex:")
                                           ? Value{{"raw_hex", {std::string(cases[i].line + 4)}}}
                                           : Value{{"raw", {cases[i].line}}};
  start({{"methods", methods}});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A new connection for each row, since every one of these lines ends the one it arrives on.
    auto channel = open();
    auto r = channel.connection().call("m" + std::to_string(i), Value::object(), 10s);
    // Several of these lines name no usable id, yet the waiting call must still end: it gets the
    // connection's failure, long before its 10 s are up.
    ASSERT_FALSE(r.has_value()) << cases[i].line;
    ASSERT_TRUE(r.error().is_failed()) << cases[i].line;
    // The parser's wording is not pinned down, only that there is some.
    if (cases[i].expected.empty()) EXPECT_FALSE(r.error().text().empty());
    else EXPECT_EQ(r.error().text(), cases[i].expected) << cases[i].line;
    EXPECT_TRUE(channel.connection().failed());
  }
}

TEST_F(AgentFixture, notifications_queue_up_to_256_and_one_more_fails_keeping_the_queue) {
  const Value note = {{"jsonrpc", "2.0"}, {"method", "status.changed"}, {"params", {{"n", 1}}}};
  const Value other = {{"id", "s"}, {"jsonrpc", "2.0"}, {"method", "session.started"}};
  // "flood" sends `other` once and `note` 255 times, which fills the queue to exactly 256.
  // "one_more" then brings the 257th.
  start({{"methods",
          {{"flood", {{"notify_repeat", {{"count", 255}, {"line", note}}}, {"before", {other}}, {"result", true}}},
           {"one_more", {{"before", {note}}, {"result", true}}}}}});
  auto channel = open();
  // The reply follows the notifications on the same stream, so once the call returns all 256 have
  // been taken in.
  ASSERT_EQ(channel.connection().call("flood", Value::object(), 10s), Value(true));
  // One less than the queue holds: `session.started` is queued but is no status change.
  EXPECT_EQ(channel.connection().status_changes(), 255u);
  EXPECT_FALSE(channel.connection().failed());
  // The scripted result is true, but the notification ahead of it overflows the queue and fails
  // the connection first.
  auto r = channel.connection().call("one_more", Value::object(), 10s);
  EXPECT_EQ(r, std::unexpected(rpc::ChannelError::failed(
                   "Agent notification queue full; management state resync required")));
  // The queue outlives the failure with its 256 entries; the one that did not fit is not among
  // them.
  auto queued = channel.take_notifications();
  ASSERT_EQ(queued.size(), 256u);
  EXPECT_EQ(queued.front(), other);  // a string id with a method is a notification
  EXPECT_EQ(queued.back(), note);
  EXPECT_TRUE(channel.take_notifications().empty());
}

TEST_F(AgentFixture, a_closed_socket_fails_waiting_and_later_calls_without_writing) {
  start({{"methods", {{"bye", {{"no_reply", true}, {"close", true}}}}}});
  auto channel = open();
  const auto closed = std::unexpected(rpc::ChannelError::failed("Agent control connection closed"));
  EXPECT_EQ(channel.connection().call("bye", Value::object(), 30s), closed);
  EXPECT_EQ(channel.connection().call("after", Value::object(), 30s), closed);
  // Only "bye" reached the Agent, so the second call was refused before anything was written.
  EXPECT_EQ(ledger().size(), 1u);
}

TEST_F(AgentFixture, a_late_reply_after_a_time_out_is_dropped) {
  // The late reply is released only once the call has given up, and the next
  // request goes out only once that reply is on the socket.
  const fs::path release = root_ / "release-late";
  const fs::path answered = root_ / "late-answered";
  // The Agent holds the reply to "late" until the release file exists, and creates the other file
  // once it has answered.
  start({{"methods",
          {{"late", {{"await_file", release.string()}, {"result", "late"}, {"answered_file", answered.string()}}},
           {"next", {{"result", "next"}}}}}});
  auto channel = open();
  // No reply can come within the 50 ms, because the release file is written only afterwards.
  EXPECT_EQ(channel.connection().call("late", Value::object(), 50ms), std::unexpected(rpc::ChannelError::timed_out()));
  testsupport::write_file(release, "");
  ASSERT_TRUE(testsupport::wait_until([&] { return fs::exists(answered); }, 10s));
  // The stale reply lies ahead of this one in the stream. It must be neither handed to this call
  // nor taken for a broken connection.
  EXPECT_EQ(channel.connection().call("next", Value::object(), 10s), Value("next"));
  EXPECT_FALSE(channel.connection().failed());
}

TEST_F(AgentFixture, a_cancel_flag_stops_waiting_and_a_set_flag_sends_nothing) {
  start({{"methods", {{"hang", {{"no_reply", true}}}}}});
  auto channel = open();
  kestrune::StopToken cancel;
  cancel.request_stop();
  const auto cancelled = std::unexpected(rpc::ChannelError::failed("Agent request cancelled"));
  EXPECT_EQ(channel.connection().call("never_sent", Value::object(), 40s, &cancel), cancelled);

  // Replaces the used token before the thread starts; the setter and the call below then share
  // this same object.
  cancel = kestrune::StopToken();
  std::thread setter([&] {
    // The refused call left no ledger line, so a count of one means "hang" has arrived and its
    // caller is waiting.
    testsupport::wait_until([&] { return ledger().size() == 1; }, 5s);
    cancel.request_stop();
  });
  EXPECT_EQ(channel.connection().call("hang", Value::object(), 40s, &cancel), cancelled);
  setter.join();
  ASSERT_EQ(ledger().size(), 1u);
  EXPECT_EQ(ledger()[0]["method"], "hang");
  EXPECT_EQ(ledger()[0]["id"], 1);  // the refused call took no id
}

TEST_F(AgentFixture, dropping_the_channel_fails_its_handles) {
  start(Value::object());
  // Optional, so that the channel can be destroyed at a chosen point while the two handles live
  // on.
  std::optional<rpc::Channel> channel = open();
  auto management = channel->management_connection();
  auto status = channel->status_connection();
  const Value ok = {{"ok", true}};
  EXPECT_EQ(status.read_with_activity(false, 60s), ok);
  EXPECT_EQ(status.read_with_activity(true, 60s), ok);
  channel.reset();
  // Both handles see the same cause, but the status handle returns plain text with its own prefix
  // in front.
  EXPECT_EQ(management.call("device.rename", Value::object()),
            std::unexpected(rpc::ChannelError::failed("Service control connection closed")));
  EXPECT_EQ(status.read_with_activity(true, 1s),
            std::unexpected(std::string("failed to read Agent status: Service control connection closed")));
  auto requests = ledger();
  // Two requests, both from before the reset: the calls on the orphaned handles sent nothing.
  ASSERT_EQ(requests.size(), 2u);
  // Only `false` is spelled out in the request; asking with activity sends empty parameters.
  EXPECT_EQ(requests[0]["params"], (Value{{"include_activity", false}}));
  EXPECT_EQ(requests[1]["params"], Value::object());
}

// An Agent of the test's own on a socket in `dir`: the test reads its
// requests and writes its lines itself, so it decides exactly when the
// Agent's end of the socket goes away.
class HandAgent {
 public:
  // Listening begins in the constructor, so a client can connect before `accept` runs. The test
  // depends on this, as it does both on one thread.
  explicit HandAgent(const fs::path& dir) : path_(dir / "agent.sock") {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the field, and the zeroed struct supplies the terminator.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0)
      throw std::runtime_error("cannot listen at " + path_.string());
  }
  ~HandAgent() {
    // The peer stays -1 until `accept` has run, so an object that never had a client closes only
    // its listener.
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }
  void accept() { peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); }
  // The next request the daemon wrote.
  Value request() {
    // One read may bring half a line or several. Complete lines already buffered are returned
    // without touching the socket, and anything after the newline stays in `input_` for the next
    // call.
    for (;;) {
      if (const auto nl = input_.find('\n'); nl != std::string::npos) {
        Value line = Value::parse(input_.substr(0, nl));
        input_.erase(0, nl + 1);
        return line;
      }
      char chunk[4096];
      const ssize_t n = ::read(peer_, chunk, sizeof chunk);
      // End of stream and a read error both throw, so a test cannot wait for a request that will
      // never come.
      if (n <= 0) throw std::runtime_error("the daemon closed the socket");
      input_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write(std::string_view bytes) const {
    if (!kestrune::unix_socket::write_all(peer_, bytes)) throw std::runtime_error("write to the daemon failed");
  }
  // The Agent's end goes away in both directions, as when it quits.
  void shut_down() const { ::shutdown(peer_, SHUT_RDWR); }

 private:
  fs::path path_;
  int listener_ = -1;
  int peer_ = -1;
  std::string input_;
};

TEST(RpcChannel, replies_sent_before_the_agent_went_away_reach_their_callers_when_a_later_write_fails) {
  testsupport::TempDir dir;
  HandAgent agent(dir.path());
  auto channel = rpc::Channel::connect(agent.path());
  ASSERT_TRUE(channel.has_value()) << channel.error();
  agent.accept();
  const rpc::Connection& connection = channel->connection();

  rpc::CallResult unanswered;
  rpc::CallResult answered;
  std::thread first([&] { unanswered = connection.call("unanswered", Value::object(), 60s); });
  // Reading the first request before the second thread starts fixes the order in which the two
  // arrive.
  EXPECT_EQ(agent.request()["method"], "unanswered");
  std::thread second([&] { answered = connection.call("answered", Value::object(), 60s); });
  const Value request = agent.request();
  EXPECT_EQ(request["method"], "answered");
  // A notification of almost a mebibyte keeps the daemon's reader busy while
  // the reply behind it is still unread when the next write fails.
  std::string bulk = R"({"jsonrpc":"2.0","method":"bulk","params":[)";
  while (bulk.size() < 1'000'000) bulk += "0,";
  // The last 0 closes the list after its trailing comma. The line ends just above 1,000,000 bytes,
  // still below the limit of 1,048,576 that would fail the connection.
  bulk += "0]}\n";
  // One write for both lines, so the reply comes directly behind the notification. It uses the id
  // read from the request, since only that reaches the waiting call.
  agent.write(bulk + Value{{"id", request["id"]}, {"jsonrpc", "2.0"}, {"result", "kept"}}.dump() + "\n");
  // Bytes already written stay readable at the other end after the shutdown, which is why the
  // reply can still arrive.
  agent.shut_down();

  // The Agent's end is gone, so this write fails; the reader, still busy
  // with the notification, has not reached the reply yet.
  const auto after = connection.call("after", Value::object(), 60s);
  second.join();
  first.join();
  // Outcomes as text, so that a failure shows what the call got.
  const auto text_of = [](const rpc::CallResult& r) { return r ? r->dump() : "failed: " + r.error().text(); };
  EXPECT_EQ(text_of(answered), "\"kept\"");
  // The call the Agent never answered fails once the reader has read
  // everything (not at its time-out), with the connection's failure, and so
  // does every later call.
  const std::string failed = "failed: " + connection.failure().value_or("(none)");
  // The expected text comes from the connection itself, so the test demands one shared reason
  // without fixing which one it is.
  EXPECT_EQ(text_of(after), failed);
  EXPECT_EQ(text_of(unanswered), failed);
  EXPECT_EQ(text_of(connection.call("later", Value::object(), 60s)), failed);
  // The large notification was processed too and can be fetched after the failure.
  EXPECT_EQ(channel->take_notifications().size(), 1u);
}

TEST(RpcChannel, connecting_to_a_missing_socket_names_the_system_error) {
  testsupport::TempDir dir;
  auto channel = rpc::Channel::connect(dir / "none.sock");
  ASSERT_FALSE(channel.has_value());
  // The expected text is built from the error number, so no system wording is written out here.
  EXPECT_EQ(channel.error(), kestrune::sys_failure("failed to connect to Agent", ENOENT));
}

TEST(RpcFailure, reads_objects_and_arrays_and_names_what_is_wrong) {
  using rpc::RpcFailure;
  // Unknown members are ignored, while `data` is kept as it is.
  EXPECT_EQ(RpcFailure::from_json(Value::parse(R"({"code":-1,"message":"m","data":[1],"extra":0})")),
            (RpcFailure{-1, "m", Value::parse("[1]")}));
  // Null data is read as no data here, unlike in a reply on a connection, where the null is kept.
  EXPECT_EQ(RpcFailure::from_json(Value::parse(R"({"code":2,"message":"m","data":null})")),
            (RpcFailure{2, "m", std::nullopt}));
  // The array form goes by position: code, message, then optional data.
  EXPECT_EQ(RpcFailure::from_json(Value::parse(R"([3,"m"])")), (RpcFailure{3, "m", std::nullopt}));
  EXPECT_EQ(RpcFailure::from_json(Value::parse(R"([3,"m",{"a":1}])")), (RpcFailure{3, "m", Value{{"a", 1}}}));
  // Nothing is filled in by default here: a missing or fractional code, a code of 2^63 or a
  // message that is not text is an error. Arrays of one or four elements are refused as well.
  for (const char* bad : {R"({"message":"m"})", R"({"code":1})", R"({"code":1.5,"message":"m"})",
                          R"({"code":1,"message":2})", R"([1])", R"([1,"m",null,4])", R"("text")",
                          R"({"code":9223372036854775808,"message":"m"})"}) {
    auto r = RpcFailure::from_json(Value::parse(bad));
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("RpcFailure: ")) << r.error();
  }
  // Missing data leaves the member out of the output altogether instead of writing null.
  EXPECT_EQ((RpcFailure{5, "x", Value(1)}).to_json().dump(), R"({"code":5,"data":1,"message":"x"})");
  EXPECT_EQ((RpcFailure{5, "x", std::nullopt}).to_json().dump(), R"({"code":5,"message":"x"})");
}

}  // namespace
