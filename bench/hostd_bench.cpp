// The daemon's control socket against a bare Unix-socket line echo, each in
// a process of its own, and the idle daemon's CPU time and resident memory.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "channel/remote.hpp"
#include "platform/unix_socket.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

constexpr std::string_view ping_line = "{\"id\":1,\"method\":\"ping\",\"params\":{}}\n";
constexpr auto idle_window = 5s;
const fs::path build_dir = KESTRUNE_BUILD_DIR;
const fs::path peers_dir = KESTRUNE_BENCH_PEERS_DIR;

// A daemon on a fresh data root, and a line echo beside it, for the whole
// program. The daemon asks the launchctl stand-in about its login session as
// it starts: the stand-in keeps its state inside the root too, not in a
// KESTRUNE_STANDIN_DIR the caller may have set.
class Fixture {
 public:
  Fixture()
      : daemon_({(build_dir / "kestrune-desktop-hostd").string()},
                {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(), "HOME=" + (root_ / "home").string(),
                 "KESTRUNE_STANDIN_DIR=" + (root_ / "standins").string(), "KESTRUNE_DESKTOP_APP_BUNDLE=",
                 "KESTRUNE_DESKTOP_CLOUD_BASE_URL="}),
        echo_({(peers_dir / "line-echo").string(), echo_socket().string()}) {
    bench::wait_for([&] { return remote::HostClient::connect_with_timeouts(root_.path(), 1s, 1s).has_value(); },
                    "the daemon");
    bench::wait_for([&] { return us::connect(echo_socket()).has_value(); }, "the echo");
  }
  const fs::path& root() const { return root_.path(); }
  fs::path hostd_socket() const { return root_ / "hostd.sock"; }
  fs::path echo_socket() const { return root_ / "echo.sock"; }
  pid_t daemon() const { return daemon_.pid(); }

 private:
  bench::TempRoot root_;
  bench::Process daemon_;
  bench::Process echo_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void round_trips(benchmark::State& state, const fs::path& socket) {
  auto fd = us::connect(socket);
  if (!fd) return state.SkipWithError("connect failed");
  us::LineReader reader(fd->get());
  for (auto _ : state) {
    if (!us::write_all(*fd, ping_line)) return state.SkipWithError("write failed");
    auto read = reader.read_line(std::numeric_limits<std::size_t>::max());
    if (read.outcome != us::LineReader::Outcome::line) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(read.line);
  }
  state.SetItemsProcessed(state.iterations());
}

// As the desktop application calls: connect, prove the peer with "ping",
// then send the request.
void connect_per_call_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto client = remote::HostClient::connect_with_timeouts(fixture().root(), 2s, 30s);
    if (!client) return state.SkipWithError(client.error().c_str());
    auto pong = client->call("ping", kestrune::json::Value::object());
    if (!pong) return state.SkipWithError(pong.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void connect_per_call_echo(benchmark::State& state) {
  for (auto _ : state) {
    auto fd = us::connect(fixture().echo_socket());
    if (!fd) return state.SkipWithError("connect failed");
    us::LineReader reader(fd->get());
    for (int exchange = 0; exchange < 2; ++exchange) {
      if (!us::write_all(*fd, ping_line)) return state.SkipWithError("write failed");
      if (reader.read_line(std::numeric_limits<std::size_t>::max()).outcome != us::LineReader::Outcome::line)
        return state.SkipWithError("read failed");
    }
  }
  state.SetItemsProcessed(state.iterations());
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// No peer: the daemon's own cost while nobody talks to it.
void idle_daemon(benchmark::State& state) {
  const pid_t pid = fixture().daemon();
  for (auto _ : state) {
    const double before = bench::cpu_ns(pid);
    std::this_thread::sleep_for(idle_window);
    const double after = bench::cpu_ns(pid);
    state.counters["cpu_percent"] = (after - before) / 1e9 / std::chrono::duration<double>(idle_window).count() * 100.0;
  }
  state.counters["rss_mib"] = rss_mib(pid);
}

const int registered = [] {
  const auto timed = [](benchmark::internal::Benchmark* b) { b->MinTime(0.5); };
  bench::register_rounds("hostd_ping_persistent",
                         {{"ours", [](benchmark::State& s) { round_trips(s, fixture().hostd_socket()); }},
                          {"unix_echo", [](benchmark::State& s) { round_trips(s, fixture().echo_socket()); }}},
                         timed);
  bench::register_rounds("hostd_ping_connect_per_call",
                         {{"ours", connect_per_call_ours}, {"unix_echo", connect_per_call_echo}}, timed);
  bench::register_rounds("hostd_idle", {{"ours", idle_daemon}},
                         [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kSecond); });
  return 0;
}();

}  // namespace
