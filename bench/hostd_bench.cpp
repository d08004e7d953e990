// The daemon's control socket against a bare Unix-socket line echo on the
// same machine, and the idle daemon's CPU time and resident memory.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/unix_socket.hpp"
#include "channel/remote.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

constexpr std::string_view ping_line = "{\"id\":1,\"method\":\"ping\",\"params\":{}}\n";
constexpr auto idle_window = 10s;

// A daemon on a fresh data root, and a line echo beside it.
class Fixture {
 public:
  Fixture() {
    char templ[] = "/tmp/kb.XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = templ;
    start_daemon();
    start_echo();
  }
  ~Fixture() {
    ::kill(daemon_, SIGKILL);
    ::waitpid(daemon_, nullptr, 0);
    ::shutdown(echo_listener_.get(), SHUT_RDWR);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  fs::path hostd_socket() const { return root_ / "hostd.sock"; }
  fs::path echo_socket() const { return root_ / "echo.sock"; }
  pid_t daemon() const { return daemon_; }

 private:
  void start_daemon() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("KESTRUNE_")) env.push_back(entry);
    }
    env.push_back("KESTRUNE_DESKTOP_DATA_ROOT=" + root_.string());
    env.push_back("HOME=" + (root_ / "home").string());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    std::string program = std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop-hostd";
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&daemon_, program.c_str(), nullptr, nullptr, argv, cenv.data()) != 0)
      throw std::runtime_error("cannot start the daemon");
    for (int i = 0; i < 1000; ++i) {
      if (auto client = remote::HostClient::connect_with_timeouts(root_, 1s, 1s)) return;
      std::this_thread::sleep_for(10ms);
    }
    throw std::runtime_error("the daemon did not answer");
  }
  void start_echo() {
    echo_listener_ = us::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = echo_socket().string();
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(echo_listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(echo_listener_.get(), 64) != 0)
      throw std::runtime_error("cannot listen");
    std::thread([fd = echo_listener_.get()] {
      for (;;) {
        const int conn = ::accept(fd, nullptr, nullptr);
        if (conn < 0) return;
        std::thread([conn] {
          us::Fd owned(conn);
          us::LineReader reader(conn);
          for (;;) {
            auto read = reader.read_line(std::numeric_limits<std::size_t>::max());
            if (read.outcome != us::LineReader::Outcome::line || !us::write_all(owned, read.line)) return;
          }
        }).detach();
      }
    }).detach();
  }

  fs::path root_;
  pid_t daemon_ = -1;
  us::Fd echo_listener_;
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

void ping_persistent_ours(benchmark::State& state) { round_trips(state, fixture().hostd_socket()); }
void ping_persistent_echo(benchmark::State& state) { round_trips(state, fixture().echo_socket()); }

// As the desktop application calls: connect, prove the peer with "ping",
// then send the request.
void ping_connect_per_call_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto client = remote::HostClient::connect_with_timeouts(fixture().root(), 2s, 30s);
    if (!client) return state.SkipWithError(client.error().c_str());
    auto pong = client->call("ping", kestrune::json::Value::object());
    if (!pong) return state.SkipWithError(pong.error().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

void ping_connect_per_call_echo(benchmark::State& state) {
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

// utime + stime of a process in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) {
      stime = std::stol(field);
      break;
    }
  }
  return utime + stime;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

// No peer: the daemon's own cost while nobody talks to it.
void idle_daemon_ours(benchmark::State& state) {
  const pid_t pid = fixture().daemon();
  for (auto _ : state) {
    const long before = cpu_ticks(pid);
    std::this_thread::sleep_for(idle_window);
    const long after = cpu_ticks(pid);
    state.counters["cpu_ms_per_10s"] = static_cast<double>(after - before) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  state.counters["rss_kib"] = static_cast<double>(rss_kib(pid));
}

}  // namespace

BENCHMARK(ping_persistent_ours)->Name("hostd_ping_persistent/ours");
BENCHMARK(ping_persistent_echo)->Name("hostd_ping_persistent/unix_echo");
BENCHMARK(ping_connect_per_call_ours)->Name("hostd_ping_connect_per_call/ours");
BENCHMARK(ping_connect_per_call_echo)->Name("hostd_ping_connect_per_call/unix_echo");
BENCHMARK(idle_daemon_ours)->Name("hostd_idle/ours")->Iterations(1)->Unit(benchmark::kSecond);
