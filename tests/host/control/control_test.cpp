// The per-connection loop of the control server over real socket pairs.
#include "control/server.hpp"

#include "control/methods.hpp"

#include <sys/socket.h>

#include <thread>

#include "support/line_client.hpp"
#include "support/test_support.hpp"

namespace {

using namespace std::chrono_literals;
namespace us = kestrune::unix_socket;

// One side of a socket pair served by handle_connection on its own thread.
class Served {
 public:
  // Splits the pair: client_ keeps fds[0] for the test, while fds[1] moves into the thread as a
  // UniqueFd, so handle_connection owns its end and the test must not touch that number again.
  Served(std::shared_ptr<control::HostdState> state, std::shared_ptr<control::ReloadingFlag> reloading) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    // Reads on the client side get a 10 s timeout, so a server that doesn't answer makes a test
    // fail instead of blocking it.
    client_ = us::Fd(fds[0]);
    (void)us::set_read_timeout(client_, 10s);
    // The reader is built from the raw descriptor, so it can be made only once client_ holds one;
    // that is why the member is optional.
    reader_.emplace(client_.get());
    thread_ = std::thread(control::handle_connection, kestrune::UniqueFd(fds[1]), std::move(state),
                          std::move(reloading));
  }
  // The shutdown must come before the join: it gives handle_connection the end of its input, and
  // without it the join could wait on a thread still reading for the next request.
  ~Served() {
    ::shutdown(client_.get(), SHUT_RDWR);
    thread_.join();
  }
  // Sends one request and waits for one reply line. A failed write and any read outcome other than
  // a whole line both give nullopt; the line's closing newline is removed, so replies compare as
  // bare JSON.
  std::optional<std::string> ask(const std::string& line) {
    if (!us::write_all(client_, line + "\n")) return std::nullopt;
    auto read = reader_->read_line(control::max_request_bytes);
    if (read.outcome != us::LineReader::Outcome::line) return std::nullopt;
    read.line.pop_back();
    return read.line;
  }
  bool ended() { return reader_->read_line(control::max_request_bytes).outcome == us::LineReader::Outcome::end; }

 private:
  us::Fd client_;
  std::optional<us::LineReader> reader_;
  std::thread thread_;
};

// Two connections share one state and one flag. A quit on the second must change what the first,
// already open, is told.
TEST(ControlConnection, connections_open_before_quit_are_answered_service_is_reloading) {
  testsupport::TempDir root;
  testsupport::ScopedEnv standins("KESTRUNE_STANDIN_DIR", (root.path() / "standins").string());
  control::DaemonConfig config;
  config.data_root = root.path();
  config.host_version = "2.3.4";
  auto state = std::make_shared<control::HostdState>(config, std::nullopt);
  auto reloading = *control::ReloadingFlag::create();
  Served before(state, reloading);
  // The answered ping proves that this connection is being served before the quit arrives; a
  // connection merely opened might not have reached its loop yet.
  ASSERT_TRUE(before.ask(R"({"id":1,"method":"ping"})").has_value());
  {
    Served quitting(state, reloading);
    // The quitting client still gets its own reply, and after it the end of the stream.
    EXPECT_EQ(quitting.ask(R"({"id":"q","method":"quit"})"), R"({"id":"q","result":{"stop_error":null,"stopped":true}})");
    EXPECT_TRUE(quitting.ended());
  }
  EXPECT_TRUE(reloading->is_set());
  EXPECT_EQ(state->exit_state.load(), control::ExitState::quitting);
  EXPECT_TRUE(state->stopping.load());
  EXPECT_TRUE(state->host.cancel->is_set());
  for (const char* request : {R"({"id":2,"method":"ping"})", R"({"id":3,"method":"quit"})",
                              R"({"id":4,"method":"no.such"})", R"({"id":5,"method":"device.rename"})"}) {
    // The id is taken back out of the request, so request 2 expects {"error":"Service is
    // reloading","id":2}. The unknown method and the device.rename without params get the same
    // answer, so neither the method name nor the params matter any more.
    const auto id = kestrune::json::Value::parse(request)["id"].dump();
    EXPECT_EQ(before.ask(request), R"({"error":"Service is reloading","id":)" + id + "}") << request;
  }
}

// A settings error handed to the state's constructor sets stopping from the start, yet connections
// are still answered.
TEST(ControlConnection, a_settings_failure_starts_the_daemon_stopping_and_refuses_agent_updates) {
  testsupport::TempDir root;
  testsupport::ScopedEnv standins("KESTRUNE_STANDIN_DIR", (root.path() / "standins").string());
  control::DaemonConfig config;
  config.data_root = root.path();
  config.host_version = "2.3.4";
  auto state = std::make_shared<control::HostdState>(config, "invalid service.toml");
  EXPECT_TRUE(state->stopping.load());
  EXPECT_EQ(**state->startup_error.lock(), "invalid service.toml");
  Served served(state, *control::ReloadingFlag::create());
  EXPECT_EQ(served.ask(R"({"id":1,"method":"agent.update"})"),
            R"({"error":"Service is stopping; cannot update Agent right now","id":1})");
  // A refused request must leave no event behind, or the coordinator would find an update nobody
  // was promised.
  EXPECT_FALSE(state->upgrades.inbox.pending(upgrade::Event::agent_update_requested));
}

// Calls the method table directly, with no socket. The reply says just that the request was
// queued; the event in the inbox is the actual effect, and take returns true because it was
// posted.
TEST(ControlConnection, agent_update_posts_a_release_check_for_the_upgrade_coordinator) {
  testsupport::TempDir root;
  testsupport::ScopedEnv standins("KESTRUNE_STANDIN_DIR", (root.path() / "standins").string());
  control::DaemonConfig config;
  config.data_root = root.path();
  control::HostdState state(config, std::nullopt);
  EXPECT_EQ(control::dispatch_local(state, "agent.update", nullptr), (kestrune::json::Value{{"queued", true}}));
  EXPECT_TRUE(state.upgrades.inbox.take(upgrade::Event::agent_update_requested));
}

}  // namespace
