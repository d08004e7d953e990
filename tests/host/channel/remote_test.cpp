// The control client against a scripted peer on a real hostd.sock.
#include "channel/remote.hpp"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
using kestrune::json::Value;
namespace us = kestrune::unix_socket;

// The reply that lets a connect succeed: it answers the opening ping and names the expected
// product.
const std::string good_pong = R"({"id":{id},"result":{"product":"kestrune-desktop-hostd"}})";

// Answers each request line of one connection with the next scripted line
// ({id} replaced by the request's id); an empty line means no answer.
class ScriptedPeer {
 public:
  // The socket is listening before the constructor returns, so a client can connect right away,
  // even if the thread has not reached accept yet.
  ScriptedPeer(const std::filesystem::path& root, std::vector<std::string> replies) : replies_(std::move(replies)) {
    const std::string path = (root / "hostd.sock").string();
    listener_ = us::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_.get(), 4) != 0)
      throw std::runtime_error("listen failed");
    thread_ = std::thread([this] { serve(); });
  }
  // The thread may be blocked in accept or in a read, and shutting down both sockets wakes it from
  // either. Joining first would hang.
  ~ScriptedPeer() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    {
      std::lock_guard guard(lock_);
      if (connection_.valid()) ::shutdown(connection_.get(), SHUT_RDWR);
    }
    thread_.join();
  }
  // Hands out a copy under the lock, since the peer's thread may be adding to the list.
  std::vector<std::string> requests() {
    std::lock_guard guard(lock_);
    return requests_;
  }

 private:
  // Serves a single connection and then ends; a test that needs another client needs another peer.
  void serve() {
    us::Fd fd(::accept(listener_.get(), nullptr, nullptr));
    if (!fd.valid()) return;
    {
      std::lock_guard guard(lock_);
      // The duplicate gives the destructor a descriptor it can use under the lock, while the
      // original stays with this thread. Both refer to one connection, so a shutdown through the
      // duplicate also ends a read on the original.
      connection_ = us::Fd(::dup(fd.get()));
    }
    answer(fd);
    std::lock_guard guard(lock_);
    // The duplicate has to go too: the client sees the connection close only once both descriptors
    // are closed.
    connection_ = us::Fd();
  }
  void answer(const us::Fd& fd) {
    us::LineReader reader(fd.get());
    // Counts requests, not replies sent, so an empty script line uses up its request and the next
    // request gets the next line.
    for (std::size_t i = 0;; ++i) {
      auto read = reader.read_line(std::numeric_limits<std::size_t>::max());
      if (read.outcome != us::LineReader::Outcome::line) return;
      // The line arrives with its newline, which is dropped so that tests compare the bare JSON.
      read.line.pop_back();
      {
        std::lock_guard guard(lock_);
        // Recorded before the answer is sent, so a test that has received a reply finds its
        // request in the list.
        requests_.push_back(read.line);
      }
      if (i >= replies_.size()) return;  // script exhausted: close
      std::string reply = replies_[i];
      if (reply.empty()) continue;
      // The id is copied as JSON, so a number stays a number in the reply.
      const std::string id = Value::parse(read.line)["id"].dump();
      for (auto at = reply.find("{id}"); at != std::string::npos; at = reply.find("{id}")) reply.replace(at, 4, id);
      (void)us::write_all(fd, reply + "\n");
    }
  }

  std::vector<std::string> replies_;
  us::Fd listener_;
  // Guards connection_ and requests_, which the peer's thread and the test's thread both touch.
  // The script is not changed once the thread runs.
  std::mutex lock_;
  us::Fd connection_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

TEST(HostClient, connects_after_a_ping_naming_the_daemon_and_numbers_requests_from_one) {
  testsupport::TempDir root;
  ScriptedPeer peer(root.path(), {good_pong, R"({"id":{id},"result":[1]})"});
  auto client = remote::HostClient::connect_with_timeouts(root.path(), 2s, 30s);
  ASSERT_TRUE(client.has_value()) << client.error();
  // The ping made while connecting took id 1, so the first call of the test carries 2.
  EXPECT_EQ(client->call("status", Value{{"include_activity", false}}), Value::parse("[1]"));
  EXPECT_EQ(peer.requests(), (std::vector<std::string>{R"({"id":1,"method":"ping","params":{}})",
                                                         R"({"id":2,"method":"status","params":{"include_activity":false}})"}));
}

TEST(HostClient, refuses_a_peer_that_is_not_the_daemon) {
  struct Case {
    std::string pong;
    std::string error;
  };
  // The product must match in full, so a name that is merely its beginning, an empty object and a
  // null result all count as a different host. The ping has id 1, which neither the number 2 nor
  // the string "1" answers.
  const Case cases[] = {
      {R"({"id":{id},"result":{"product":"kestrune-desktop"}})", "background host product identity mismatch"},
      {R"({"id":{id},"result":{}})", "background host product identity mismatch"},
      {R"({"id":{id},"result":null})", "background host product identity mismatch"},
      {R"({"id":2,"result":{"product":"kestrune-desktop-hostd"}})",
       "background host did not respond: control response ID mismatch"},
      {R"({"id":"1","result":{"product":"kestrune-desktop-hostd"}})",
       "background host did not respond: control response ID mismatch"},
      {R"(not json)", "background host did not respond: control response is not valid JSON: "},
  };
  for (const Case& c : cases) {
    testsupport::TempDir root;
    ScriptedPeer peer(root.path(), {c.pong});
    auto client = remote::HostClient::connect_with_timeouts(root.path(), 2s, 30s);
    ASSERT_FALSE(client.has_value()) << c.pong;
    // Compares only the beginning, because the JSON error ends in the parser's own words.
    EXPECT_TRUE(client.error().starts_with(c.error)) << c.pong << " -> " << client.error();
  }
}

TEST(HostClient, reads_text_and_rpc_errors_and_a_missing_result_as_null) {
  testsupport::TempDir root;
  // The script answers the ping and the calls "a" to "f" in order. For "g" nothing is left, so the
  // peer closes the connection.
  ScriptedPeer peer(root.path(), {good_pong, R"({"error":"refused","id":{id}})",
                                  R"({"error":{"code":1005,"data":{"x":1},"message":"busy"},"id":{id}})",
                                  R"({"error":{"code":1},"id":{id}})", R"({"id":{id}})",
                                  R"({"error":null,"id":{id},"result":7})", R"({"error":[4,"arr"],"id":{id}})"});
  auto client = remote::HostClient::connect_with_timeouts(root.path(), 2s, 30s);
  ASSERT_TRUE(client.has_value()) << client.error();
  // call_control keeps a failure's structure, text or code with data, whereas call reduces it to
  // one string.
  EXPECT_EQ(client->call_control("a", nullptr), std::unexpected(remote::ControlFailure::message("refused")));
  auto rpc_error = client->call_control("b", nullptr);
  EXPECT_EQ(rpc_error, std::unexpected(remote::ControlFailure::rpc({1005, "busy", Value{{"x", 1}}})));
  // An error object with a code but no message is refused. The 46 characters compared are the
  // fixed prefix. The connection stays usable, as the next calls show.
  EXPECT_EQ(client->call("c", nullptr).error().substr(0, 46), "invalid background host error response format:");
  EXPECT_EQ(client->call("d", nullptr), Value(nullptr));
  // A null error counts as no error, so the result is used.
  EXPECT_EQ(client->call("e", nullptr), Value(7));
  // An error given as an array is read by position, the code first and then the message.
  EXPECT_EQ(client->call("f", nullptr), std::unexpected(std::string("arr (code 4)")));
  EXPECT_EQ(client->call("g", nullptr), std::unexpected(std::string("background host channel closed")));
}

TEST(HostClient, a_silent_peer_times_out_and_a_late_reply_is_an_id_mismatch) {
  testsupport::TempDir root;
  // The ping has id 1 and the unanswered call id 2. The next call is number 3, but its scripted
  // reply still says 2, as an answer arriving after the timeout would.
  ScriptedPeer peer(root.path(), {good_pong, "", R"({"id":2,"result":"late"})"});
  auto client = remote::HostClient::connect_with_timeouts(root.path(), 2s, 200ms);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto silent = client->call("status", nullptr);
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(silent.error().starts_with("status timed out (failed to read control response): ")) << silent.error();
  // The answer to the third request names the second one's id.
  EXPECT_EQ(client->call("status", nullptr), std::unexpected(std::string("control response ID mismatch")));
}

// The desktop application's calls send exactly these requests.
TEST(HostClient, desktop_calls_send_their_parameters_in_sorted_order) {
  testsupport::TempDir root;
  const std::string ok = R"({"id":{id},"result":{"ok":true}})";
  ScriptedPeer peer(root.path(), {good_pong, ok, ok, ok, ok, ok, ok, ok});
  auto client = remote::HostClient::connect(root.path());
  ASSERT_TRUE(client.has_value()) << client.error();
  // Without a value the reauthorize_confirmed key is left out of the request, while an explicit
  // false is sent, as requests 1 and 2 below show.
  EXPECT_TRUE(client->bind_with_confirmation("tok", std::nullopt).has_value());
  EXPECT_TRUE(client->bind_with_confirmation("tok", false).has_value());
  EXPECT_EQ(client->agent_update_force_apply("abc"), Value({{"ok", true}}));
  EXPECT_EQ(client->update_check(), Value({{"ok", true}}));
  EXPECT_EQ(client->gui_launch(true), Value({{"ok", true}}));
  const process_identity::ProcessIdentity me{42, "/Applications/K.app/Contents/MacOS/Kestrune", "Mon Jan  1 00:00:00 2030"};
  EXPECT_EQ(client->gui_launch_after_exit(false, me), Value({{"ok", true}}));
  const auto requests = peer.requests();
  // Six calls plus the ping. The ping sits at index 0, so the checks start at 1, and each id is
  // its index plus 1.
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[1], R"({"id":2,"method":"bind","params":{"token":"tok"}})");
  EXPECT_EQ(requests[2], R"({"id":3,"method":"bind","params":{"reauthorize_confirmed":false,"token":"tok"}})");
  EXPECT_EQ(requests[3], R"({"id":4,"method":"agent.update.force_apply","params":{"confirmed":true,"target_commit":"abc"}})");
  EXPECT_EQ(requests[4], R"({"id":5,"method":"update.check","params":{}})");
  EXPECT_EQ(requests[5], R"({"id":6,"method":"gui.launch","params":{"background":true}})");
  EXPECT_EQ(requests[6],
            R"({"id":7,"method":"gui.launch","params":{"after_process":{"path":"/Applications/K.app/Contents/MacOS/Kestrune",)"
            R"("pid":42,"started_at":"Mon Jan  1 00:00:00 2030"},"background":false}})");
}

TEST(HostClient, a_status_reply_that_is_no_document_is_named_as_such) {
  testsupport::TempDir root;
  ScriptedPeer peer(root.path(), {good_pong, R"({"id":{id},"result":{"service":"running"}})", R"({"error":"busy","id":{id}})"});
  auto client = remote::HostClient::connect(root.path());
  ASSERT_TRUE(client.has_value()) << client.error();
  // The reply is sound JSON but lacks a field the status record needs, so the failure carries the
  // status prefix. An error sent by the host, as in the next reply, keeps its own text.
  EXPECT_EQ(testsupport::error_of(client->tray_snapshot()),
            "failed to parse background host status: missing field `binding`");
  EXPECT_EQ(testsupport::error_of(client->snapshot()), "busy");
  EXPECT_EQ(peer.requests()[1], R"({"id":2,"method":"status.tray","params":{}})");
}

// A key given twice in a status document or an update-check reply is the
// record reader's failure, named under the status call's prefix; other
// replies are refused as a whole.
TEST(HostClient, a_status_or_update_reply_holding_a_key_twice_fails_naming_the_key) {
  const std::string fields = R"("binding":"b","account_scope":"","cloud":"c","providers":[])";
  testsupport::TempDir root;
  // The first reply repeats a key at the top level and the second inside a nested record. The
  // third is sound, and the last two repeat a key in an update check and in an ordinary call.
  ScriptedPeer peer(root.path(), {good_pong, R"({"id":{id},"result":{"service":"a","service":"b",)" + fields + "}}",
                                  R"({"id":{id},"result":{"service":"a",)" + fields +
                                      R"(,"service_update":{"phase":"idle","phase":"failed"}}})",
                                  R"({"id":{id},"result":{"service":"running",)" + fields + "}}",
                                  R"({"id":{id},"result":{"phase":"idle","phase":"failed"}})",
                                  R"({"id":{id},"result":{"stopped":true,"stopped":false}})"});
  auto client = remote::HostClient::connect(root.path());
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(testsupport::error_of(client->snapshot()), R"(failed to parse background host status: duplicate key "service")");
  EXPECT_EQ(testsupport::error_of(client->tray_snapshot()),
            R"(failed to parse background host status: duplicate key "phase")");
  // The next sound document reads: nothing of the last failure sticks.
  auto sound = client->snapshot();
  ASSERT_TRUE(sound.has_value()) << sound.error();
  EXPECT_EQ(sound->service, "running");
  // The update check's reply is read as a record too, its text unprefixed.
  EXPECT_EQ(testsupport::error_of(client->update_check()), R"(duplicate key "phase")");
  // A generic call has no record to read, so the repeated key already fails the reply line as
  // JSON, and the message says so.
  EXPECT_EQ(testsupport::error_of(client->call("quit", Value::object())),
            R"(control response is not valid JSON: duplicate key "stopped")");
}

TEST(HostClient, quit_reports_the_stop_once_service_lock_is_free) {
  struct Case {
    std::string reply;
    bool hold_lock_briefly;
    remote::QuitOutcome outcome;
  };
  // A null and an empty stop_error both mean no error, and a missing stopped reads as false. An
  // error reply becomes the stop error with stopped false, so quitting yields an outcome in every
  // case here.
  const Case cases[] = {
      {R"({"id":{id},"result":{"stop_error":"Agent a: stop timed out","stopped":true}})", true,
       {"Agent a: stop timed out", true}},
      {R"({"id":{id},"result":{"stop_error":null,"stopped":true}})", false, {std::nullopt, true}},
      {R"({"id":{id},"result":{"stop_error":"","stopped":true}})", false, {std::nullopt, true}},
      // Without a confirmed stop nothing is waited for.
      {R"({"id":{id},"result":{"stop_error":null,"stopped":false}})", false, {std::nullopt, false}},
      {R"({"id":{id},"result":{}})", false, {std::nullopt, false}},
      {R"({"error":"background host management state is unavailable","id":{id}})", false,
       {"background host management state is unavailable", false}},
  };
  for (const Case& c : cases) {
    testsupport::TempDir root;
    ScriptedPeer peer(root.path(), {good_pong, c.reply});
    auto client = remote::HostClient::connect(root.path());
    ASSERT_TRUE(client.has_value()) << client.error();
    // A daemon on its way out still holds the lock for a moment.
    auto held = instance::InstanceLock::acquire(layout::service_lock(root.path()));
    // Two layers are checked: that the attempt raised no error, and that it really got the lock.
    ASSERT_TRUE(held.has_value() && held->has_value());
    std::thread release([&] {
      std::this_thread::sleep_for(c.hold_lock_briefly ? 300ms : 0ms);
      held->reset();
    });
    // Joining here frees the lock before the quit is sent. In the first case the thread keeps
    // running, so the quit begins while the lock is still held for about 300 ms.
    if (!c.hold_lock_briefly) release.join();
    EXPECT_EQ(client->quit_outcome(), c.outcome) << c.reply;
    // A thread that is still joinable when destroyed ends the program, and the other cases have
    // joined it already.
    if (release.joinable()) release.join();
    EXPECT_EQ(peer.requests().back(), R"({"id":2,"method":"quit","params":{}})");
  }
}

TEST(ControlFailure, converts_channel_errors) {
  using remote::ControlFailure;
  // A timeout carries no text of its own and gets a fixed one. A failure's text and an RPC error
  // pass through unchanged.
  EXPECT_EQ(ControlFailure::from_channel_error(rpc::ChannelError::timed_out()),
            ControlFailure::message("Agent request timed out"));
  EXPECT_EQ(ControlFailure::from_channel_error(rpc::ChannelError::failed("gone")), ControlFailure::message("gone"));
  EXPECT_EQ(ControlFailure::from_channel_error(rpc::ChannelError::rpc({3, "m", std::nullopt})),
            ControlFailure::rpc({3, "m", std::nullopt}));
  // The same form in which HostClient's call reports an RPC failure: the message, then the code in
  // brackets.
  EXPECT_EQ(ControlFailure::rpc({3, "m", std::nullopt}).text(), "m (code 3)");
}

}  // namespace
