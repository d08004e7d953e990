// The real daemon under floods of clients: idle connections past the cap,
// a descriptor limit that runs out, partial lines past the shared budget,
// clients that never read their replies; and the files a killed writer
// leaves.
#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "foundation/layout.hpp"
#include "support/daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;
using testsupport::LineClient;

// The daemon's own bounds, as a client meets them.
constexpr std::size_t max_connections = 256;
constexpr std::size_t max_held_request_bytes = 64 * 1'048'576;

const std::string over_cap_warning = "too many control connections; closing new ones until some end";
const std::string evicting_warning = "too many control connections; closing the longest idle ones";

std::string ping(int id) { return R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n"; }

std::string pings(int count) {
  std::string batch;
  for (int i = 0; i < count; ++i) batch += ping(i);
  return batch;
}

bool is_ping_reply(const std::optional<std::string>& line, int id) {
  return line && line->starts_with(R"({"id":)" + std::to_string(id) + R"(,"result":{"commit":)");
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Whether the daemon has closed this client's connection.
bool hung_up(const LineClient& client) {
  pollfd hangup{.fd = client.fd().get(), .events = POLLRDHUP, .revents = 0};
  return ::poll(&hangup, 1, 0) == 1;
}

// How many of the daemon's connection threads sleep in a send: each waits
// for its client to read the replies that fill its socket.
std::size_t connections_waiting_to_send(pid_t daemon) {
  std::size_t waiting = 0;
  std::error_code gone;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(daemon) / "task", gone)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (!name.starts_with("hostd-connectio")) continue;  // the name as the kernel shortens it
    // "tid (name) state ...": sleeping, not merely preempted inside the call.
    std::string stat;
    std::getline(std::ifstream(task.path() / "stat"), stat);
    const auto name_end = stat.rfind(") ");
    if (name_end == std::string::npos || stat.compare(name_end + 2, 1, "S") != 0) continue;
    long call = -1;
    if (std::ifstream(task.path() / "syscall") >> call && call == SYS_sendto) ++waiting;
  }
  return waiting;
}

class Floods : public testsupport::DaemonFixture {
 protected:
  // Starts the daemon under the descriptor limits a shell sets first.
  void launch_with_limits(const std::string& ulimit_args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit " + ulimit_args + " && exec \"$0\"",
                                     testsupport::hostd_program().string()};
    std::vector<std::string> env = daemon_env();
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    daemon_ = std::make_unique<testsupport::Child>(argv, env);
    ASSERT_TRUE(testsupport::wait_until([&] { return testsupport::listening(socket()); }, 10s));
  }

  // The soft and hard limits of open files of the daemon process.
  std::pair<std::string, std::string> descriptor_limits() const {
    std::ifstream limits("/proc/" + std::to_string(daemon_->pid()) + "/limits");
    for (std::string line; std::getline(limits, line);) {
      std::smatch match;
      if (std::regex_search(line, match, std::regex("^Max open files +(\\S+) +(\\S+)"))) return {match[1], match[2]};
    }
    return {};
  }

  std::string service_log() const {
    std::string all;
    for (const auto& entry : fs::directory_iterator(root_ / "logs"))
      if (!entry.is_symlink() && entry.is_regular_file()) all += testsupport::read_file(entry.path());
    return all;
  }

  // Pings on fresh connections until one is answered.
  bool answers_a_new_client() const {
    return testsupport::wait_until(
        [&] {
          LineClient client(socket());
          return client.send(ping(99)) && is_ping_reply(client.read_line(), 99);
        },
        10s, 20ms);
  }

  void quit_and_expect_exit_0() {
    LineClient client(socket());
    ASSERT_TRUE(client.send(R"({"id":"q","method":"quit"})" "\n"));
    EXPECT_EQ(client.read_line(), R"({"id":"q","result":{"stop_error":null,"stopped":true}})") << service_log();
    EXPECT_EQ(daemon_->wait_for(15s), 0);
    daemon_.reset();
  }
};

TEST_F(Floods, idle_connections_past_the_cap_give_way_to_new_ones_longest_idle_first) {
  // A soft limit far below what 300 clients need: the daemon raises it.
  launch_with_limits("-S -n 128");
  const auto [soft, hard] = descriptor_limits();
  EXPECT_NE(hard, "");
  EXPECT_EQ(soft, hard);

  // 300 clients that say nothing, accepted in the order they connected:
  // each past the cap closes the one idle the longest, the first ones.
  constexpr std::size_t clients = 300;
  constexpr std::size_t evicted = clients - max_connections;
  std::vector<std::unique_ptr<LineClient>> idle;
  for (std::size_t i = 0; i < clients; ++i) idle.push_back(std::make_unique<LineClient>(socket()));
  for (std::size_t i = 0; i < evicted; ++i) EXPECT_TRUE(idle[i]->closed_by_peer()) << i;
  for (std::size_t i = evicted; i < clients; ++i) {
    ASSERT_TRUE(idle[i]->send(ping(static_cast<int>(i))));
    ASSERT_TRUE(is_ping_reply(idle[i]->read_line(), static_cast<int>(i))) << i;
  }
  ASSERT_TRUE(testsupport::wait_until([&] { return service_log().find(evicting_warning) != std::string::npos; }, 10s));

  // At the full cap a new client is served, and so is "quit", each in place
  // of the connection that spoke longest ago.
  EXPECT_TRUE(answers_a_new_client());
  EXPECT_TRUE(idle[evicted]->closed_by_peer());
  idle.push_back(std::make_unique<LineClient>(socket()));  // full again
  quit_and_expect_exit_0();
  EXPECT_TRUE(idle[evicted + 1]->closed_by_peer());
  EXPECT_EQ(count_of(service_log(), over_cap_warning), 0u) << service_log();
}

TEST_F(Floods, running_out_of_descriptors_is_waited_out_not_fatal) {
  constexpr std::string_view descriptors_short_warning =
      "failed to accept control connection; retrying: Too many open files";
  // Room for a few connections only. A sanitized
  // build's vptr check needs a pipe and misreports once none is left, so its
  // reports are not fatal here; every other check still is.
  launch_with_limits("-n 48", {"UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=0"});
  std::vector<std::unique_ptr<LineClient>> idle;
  for (int i = 0; i < 60; ++i) idle.push_back(std::make_unique<LineClient>(socket()));
  for (auto& client : idle) (void)client->send(ping(1));
  // Those that got a descriptor are answered; the daemon keeps running.
  EXPECT_TRUE(is_ping_reply(idle.front()->read_line(), 1));
  EXPECT_FALSE(daemon_->wait_for(200ms).has_value());
  // The clients hold on until the daemon has met the limit: released
  // earlier, on a busy machine the accept loop could drain the rest without
  // ever running short, and the test would show nothing.
  EXPECT_TRUE(testsupport::wait_until(
      [&] { return service_log().find(descriptors_short_warning) != std::string::npos; }, 30s))
      << service_log();
  idle.clear();
  EXPECT_TRUE(answers_a_new_client());
  quit_and_expect_exit_0();
}

TEST_F(Floods, partial_lines_past_the_shared_budget_close_their_connections) {
  launch_daemon();
  // Lines of 1,000,000 bytes without their newline: the budget holds 67.
  constexpr int clients = 70;
  constexpr std::size_t line_bytes = 1'000'000;
  const std::size_t fit = max_held_request_bytes / line_bytes;
  std::vector<std::unique_ptr<LineClient>> holders;
  for (int i = 0; i < clients; ++i) {
    holders.push_back(std::make_unique<LineClient>(socket()));
    std::string partial = R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})";
    partial.resize(line_bytes, ' ');
    (void)holders.back()->send(partial);  // the daemon may close it midway
  }
  std::size_t answered = 0;
  for (int i = 0; i < clients; ++i) {
    if (holders[static_cast<std::size_t>(i)]->send("\n") && is_ping_reply(holders[static_cast<std::size_t>(i)]->read_line(), i))
      ++answered;
  }
  EXPECT_GT(answered, 0u);
  EXPECT_LE(answered, fit);
  EXPECT_TRUE(answers_a_new_client());
  quit_and_expect_exit_0();
}

TEST_F(Floods, unfinished_lines_that_fill_the_budget_give_way_to_a_new_client_and_quit) {
  launch_daemon();
  // Each line, 960,000 bytes without its newline, takes a 1 MiB buffer: 64 of
  // them fill the shared budget to the last byte.
  constexpr std::size_t holders_count = max_held_request_bytes / 1'048'576;
  constexpr std::size_t line_bytes = 960'000;
  std::vector<std::unique_ptr<LineClient>> holders;
  for (std::size_t i = 0; i < holders_count; ++i) {
    holders.push_back(std::make_unique<LineClient>(socket()));
    std::string partial = R"({"id":)" + std::to_string(i) + R"(,"method":"ping"})";
    partial.resize(line_bytes, ' ');
    ASSERT_TRUE(holders.back()->send(partial)) << i;
  }
  // Every byte is in the daemon's buffers before anyone else speaks.
  for (const auto& holder : holders) {
    int queued = -1;
    ASSERT_TRUE(testsupport::wait_until(
        [&] { return ::ioctl(holder->fd().get(), SIOCOUTQ, &queued) == 0 && queued == 0; }, 20s))
        << queued;
  }
  // A small request gets its answer at the first try, "quit" too.
  {
    LineClient client(socket());
    (void)us::set_read_timeout(client.fd(), 30s);
    ASSERT_TRUE(client.send(ping(900)));
    EXPECT_TRUE(is_ping_reply(client.read_line(), 900));
  }
  // The room came from holders closed without an answer, not from all.
  std::vector<bool> ended(holders.size(), false);
  std::size_t gave_way = 0;
  const auto look = [&] {
    for (std::size_t i = 0; i < holders.size(); ++i) {
      pollfd ready{.fd = holders[i]->fd().get(), .events = POLLIN, .revents = 0};
      if (ended[i] || ::poll(&ready, 1, 0) != 1) continue;
      EXPECT_TRUE(holders[i]->closed_by_peer()) << "a cut line was answered";
      ended[i] = true;
      ++gave_way;
    }
    return gave_way > 0;
  };
  EXPECT_TRUE(testsupport::wait_until(look, 10s));
  EXPECT_LT(gave_way, holders_count);
  LineClient quitting(socket());
  ASSERT_TRUE(quitting.send(R"({"id":"q","method":"quit"})" "\n"));
  EXPECT_EQ(quitting.read_line(), R"({"id":"q","result":{"stop_error":null,"stopped":true}})");
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  daemon_.reset();
}

TEST_F(Floods, a_client_that_never_reads_its_replies_does_not_hold_quit_up) {
  launch_daemon();
  // Each "service.resume" holds the exit lock until its reply is written;
  // this client never reads, so the replies back up.
  LineClient stuck(socket());
  ASSERT_TRUE(us::set_write_timeout(stuck.fd(), 1s));
  std::string batch;
  for (int i = 0; i < 100'000; ++i) batch += R"({"id":)" + std::to_string(i) + R"(,"method":"service.resume"})" "\n";
  (void)stuck.send(batch);  // stops once the daemon stops reading
  quit_and_expect_exit_0();
}

TEST_F(Floods, clients_that_never_read_their_replies_and_reconnect_give_way_to_new_clients_and_quit) {
  KESTRUNE_NEEDS_TEST_HOOKS();
  // A stalled reply holds its connection for as long as the test needs.
  launch_daemon({"KESTRUNE_TEST_REPLY_SEND_TIMEOUT_MS=600000"});
  // More clients than the cap each pipeline far more pings than a socket
  // holds replies for, and never read: each serving thread answers until
  // the replies fill the socket and then waits to write the next. A client
  // closed to make room connects again at once and does the same, so the
  // cap stays full of them.
  constexpr std::size_t clients = max_connections + 4;
  const std::string batch = pings(1'000);
  std::vector<std::unique_ptr<LineClient>> flood(clients);
  const auto reconnect_the_closed = [&] {
    for (auto& client : flood) {
      if (client != nullptr && !hung_up(*client)) continue;
      client = std::make_unique<LineClient>(socket());
      // What does not fit the client's own buffer is dropped: the daemon
      // stops reading once it stalls, and this client must not wait for it.
      (void)::send(client->fd().get(), batch.data(), batch.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  };
  // Every client still connected has its serving thread waiting to write.
  const auto all_stalled = [&] {
    const auto connected = std::ranges::count_if(flood, [](const auto& client) { return !hung_up(*client); });
    return connections_waiting_to_send(daemon_->pid()) >= static_cast<std::size_t>(connected);
  };

  // Each new client is answered at its first try, though the clients it
  // pushed out are back before the next one comes.
  constexpr int newcomers = 12;
  for (int i = 0; i < newcomers; ++i) {
    reconnect_the_closed();
    ASSERT_TRUE(testsupport::wait_until(all_stalled, 120s)) << i;
    LineClient client(socket());
    (void)us::set_read_timeout(client.fd(), 30s);
    ASSERT_TRUE(client.send(ping(900 + i)));
    EXPECT_TRUE(is_ping_reply(client.read_line(), 900 + i)) << i << service_log();
  }
  // "quit" too; the stalled replies do not hold the daemon's exit up.
  reconnect_the_closed();
  LineClient quitting(socket());
  (void)us::set_read_timeout(quitting.fd(), 30s);
  ASSERT_TRUE(quitting.send(R"({"id":"q","method":"quit"})" "\n"));
  EXPECT_EQ(quitting.read_line(), R"({"id":"q","result":{"stop_error":null,"stopped":true}})") << service_log();
  EXPECT_EQ(daemon_->wait_for(15s), 0);
  daemon_.reset();
  EXPECT_NE(service_log().find(evicting_warning), std::string::npos);
  EXPECT_EQ(count_of(service_log(), over_cap_warning), 0u);
}

TEST_F(Floods, a_client_that_reads_its_backed_up_replies_at_last_counts_by_when_it_last_spoke_again) {
  KESTRUNE_NEEDS_TEST_HOOKS();
  launch_daemon({"KESTRUNE_TEST_REPLY_SEND_TIMEOUT_MS=600000"});
  // A client pipelines more pings than its socket holds replies for and
  // reads none until the daemon waits to write the next; then it reads them
  // all.
  constexpr int pipelined = 2'000;
  LineClient reader(socket());
  ASSERT_TRUE(reader.send(pings(pipelined)));
  ASSERT_TRUE(testsupport::wait_until([&] { return connections_waiting_to_send(daemon_->pid()) == 1; }, 60s));
  for (int i = 0; i < pipelined; ++i) ASSERT_TRUE(is_ping_reply(reader.read_line(), i)) << i;

  // Silent clients fill the cap; the last one's answer shows all were
  // accepted before the reader speaks again.
  std::vector<std::unique_ptr<LineClient>> silent;
  for (std::size_t i = 1; i < max_connections; ++i) silent.push_back(std::make_unique<LineClient>(socket()));
  ASSERT_TRUE(silent.back()->send(ping(800)));
  ASSERT_TRUE(is_ping_reply(silent.back()->read_line(), 800));
  ASSERT_TRUE(reader.send(ping(801)));
  ASSERT_TRUE(is_ping_reply(reader.read_line(), 801));

  // A new client takes the place of the silent one accepted first; the
  // reader, whose replies flow again, keeps its own.
  LineClient newcomer(socket());
  ASSERT_TRUE(newcomer.send(ping(900)));
  EXPECT_TRUE(is_ping_reply(newcomer.read_line(), 900));
  EXPECT_TRUE(silent.front()->closed_by_peer());
  ASSERT_TRUE(reader.send(ping(802)));
  EXPECT_TRUE(is_ping_reply(reader.read_line(), 802));
  quit_and_expect_exit_0();
}

TEST_F(Floods, temporaries_of_killed_writers_are_removed_at_start) {
  // A writer that is gone: a child that has already been reaped.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string gone = std::to_string(child) + "-1765880000000000000";
  const std::string alive = std::to_string(::getpid()) + "-1765880000000000000";
  const fs::path root = root_.path();
  const std::vector<fs::path> abandoned = {
      layout::agent_launch_record_temp(root, "a", gone), layout::agent_launch_record_temp(root, "b", gone),
      layout::current_slot_temp(root, gone), layout::launchd_plist_temp(root, "com.example.hostd", gone),
      layout::pending_backups_temp(root, gone)};
  const std::vector<fs::path> kept = {
      layout::agent_launch_record_temp(root, "a", alive),  // its writer still runs
      layout::launchd_plist_temp(root, "com.example.hostd", alive),
      layout::run_dir(root) / ".agent-a-launch-notapid",  // not a temporary's name
      layout::run_dir(root) / ("agent-a-launch-" + gone)};
  for (const auto& path : abandoned) {
    fs::create_directories(path.parent_path());
    testsupport::write_file(path, "{\"pid\":");
  }
  for (const auto& path : kept) testsupport::write_file(path, "keep");
  launch_daemon();
  // The socket is bound only after the sweep.
  for (const auto& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

}  // namespace
