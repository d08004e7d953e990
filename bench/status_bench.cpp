// The status path of the real daemon with the test Agent as its Agent.
// Cache hits: "status" calls per second from 1, 8 and 32 concurrent clients,
// beside "ping" on the same connections (the daemon's own floor), and how
// many "status.get" probes the Agent saw meanwhile; the status caches should
// keep the probes near one per 1.2 s however many clients ask. Cache misses:
// one "status" call once the reuse window has passed, beside the Agent's own
// "status.get" asked directly on its control socket. Idle: the daemon's CPU
// time, wake-ups (context switches of all its threads) and resident memory
// while nobody talks to it and its Agent runs, beside the same daemon
// started without its upgrade coordinator (a switch of benchmark builds
// only), each with an Agent of its own. Both data roots hold the
// service.toml a real install has.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "platform/unix_socket.hpp"
#include "settings_writer.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Calls each client makes per benchmark iteration.
constexpr int calls_per_client = 50;
constexpr auto startup_deadline = 20s;
// A little past the daemon's 1.2 s reuse window, so the next call probes.
constexpr auto past_reuse_window = 1300ms;
constexpr int misses_per_round = 3;

// One request/reply connection to hostd.sock.
class Client {
 public:
  explicit Client(const fs::path& socket) {
    auto fd = us::connect(socket);
    if (!fd) throw std::runtime_error("cannot connect to " + socket.string());
    fd_ = std::move(*fd);
    (void)us::set_read_timeout(fd_, 35s);
    reader_.emplace(fd_.get());
  }
  std::optional<std::string> ask(const std::string& line) {
    if (!us::write_all(fd_, line)) return std::nullopt;
    auto read = reader_->read_line(std::numeric_limits<std::size_t>::max());
    if (read.outcome != us::LineReader::Outcome::line) return std::nullopt;
    return std::move(read.line);
  }

 private:
  us::Fd fd_;
  std::optional<us::LineReader> reader_;
};

// The daemon on a fresh data root for the whole program; `extra_env` is
// added to its environment.
class Daemon {
 public:
  explicit Daemon(const std::vector<std::string>& extra_env = {}) {
    char pattern[] = "/tmp/kb.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
    root_ = pattern;
    write_settings();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
      if (!std::string_view(*e).starts_with("KESTRUNE_") && !std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    env.push_back("KESTRUNE_DESKTOP_DATA_ROOT=" + root_.string());
    env.push_back("HOME=" + (root_ / "home").string());
    env.push_back("KESTRUNE_STANDIN_DIR=" + (root_ / "standins").string());
    env.push_back(std::string("KESTRUNE_DESKTOP_AGENT_BINARY=") + KESTRUNE_BUILD_DIR + "/testagent/kestrune-agent");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(KESTRUNE_BUILD_DIR) + "/kestrune-desktop-hostd";
    char* argv[] = {program.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0)
      throw std::runtime_error("cannot start " + program);
    const auto deadline = Clock::now() + startup_deadline;
    while (Clock::now() < deadline) {
      if (fs::exists(socket())) {
        Client client(socket());
        auto reply = client.ask("{\"id\":0,\"method\":\"status\"}\n");
        if (reply && reply->find("\"service\":\"running\"") != std::string::npos) return;
      }
      std::this_thread::sleep_for(100ms);
    }
    throw std::runtime_error("the daemon's Agent did not start");
  }
  ~Daemon() {
    try {
      Client client(socket());
      (void)client.ask("{\"id\":0,\"method\":\"quit\"}\n");
    } catch (const std::exception&) {
      ::kill(pid_, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] fs::path socket() const { return root_ / "hostd.sock"; }
  [[nodiscard]] fs::path agent_socket() const { return root_ / "run" / "agent-a.control.sock"; }
  // The "status.get" calls the Agent has received so far.
  [[nodiscard]] std::uint64_t probes() const {
    std::ifstream in(root_ / "test-agent" / "calls-a.jsonl");
    std::uint64_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"method\":\"status.get\"") != std::string::npos;
    return n;
  }

 private:
  // service.toml as the desktop application writes it on a real install
  // (every key at its default): the daemon's periodic look at its settings
  // then finds a file, as it does in use.
  void write_settings() const {
    auto lock = settings::SettingsLock::acquire(root_);
    if (!lock) throw std::runtime_error(lock.error());
    if (auto saved = settings::save_locked(root_, settings::Settings::defaults()); !saved)
      throw std::runtime_error(saved.error());
  }

  fs::path root_;
  pid_t pid_ = -1;
};

Daemon& daemon() {
  static Daemon instance;
  return instance;
}

Daemon& daemon_without_coordinator() {
  static Daemon instance({"KESTRUNE_BENCH_WITHOUT_UPGRADE_COORDINATOR=1"});
  return instance;
}

void run_clients(benchmark::State& state, int clients, const std::string& request) {
  Daemon& served = daemon();
  std::vector<Client> connections;
  for (int i = 0; i < clients; ++i) connections.emplace_back(served.socket());
  const std::uint64_t probes_before = served.probes();
  const auto begun = Clock::now();
  bool failed = false;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (Client& client : connections)
      threads.emplace_back([&] {
        for (int i = 0; i < calls_per_client; ++i)
          if (!client.ask(request)) failed = true;
      });
    for (auto& thread : threads) thread.join();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begun).count();
  if (failed) state.SkipWithError("a call failed");
  state.SetItemsProcessed(state.iterations() * clients * calls_per_client);
  const auto probes = static_cast<double>(served.probes() - probes_before);
  state.counters["status_get_probes"] = probes;
  state.counters["probes_per_1200ms"] = seconds > 0 ? probes / (seconds / 1.2) : 0;
}

// Each iteration waits out the reuse window (not timed), then times one
// call on a fresh connection made by `ask`.
void misses(benchmark::State& state, const std::function<bool()>& ask) {
  for (auto _ : state) {
    std::this_thread::sleep_for(past_reuse_window);
    const auto begun = Clock::now();
    if (!ask()) return state.SkipWithError("a call failed");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
  }
}

bool ask_once(const fs::path& socket, const std::string& line) {
  Client client(socket);
  auto reply = client.ask(line);
  return reply && reply->find("\"result\"") != std::string::npos;
}

// After their start the daemons settle (the Agent's first probes, the
// coordinator's first check 30 s in, which fetches from the network) before
// their idle cost is measured: the figure is the cost when nothing is due.
constexpr auto idle_settle = 40s;
constexpr auto idle_window = 20s;

// What the kernel has counted for every thread of a process so far: CPU time
// in nanoseconds (scheduler accounting, finer than clock ticks) and context
// switches, each a wake-up of a thread that slept or was preempted.
struct ThreadCounts {
  double cpu_ns = 0;
  double switches = 0;
  // CPU time of the children it has waited for (the tools it runs), in
  // nanoseconds; clock ticks are fine enough over a window of seconds.
  double children_cpu_ns = 0;
};

double children_cpu_ns(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // After the command name: state, then fields 4 to 52 of proc(5); cutime
  // and cstime are the 14th and 15th of those that follow the name.
  std::istringstream fields(stat.substr(stat.rfind(')') + 1));
  std::vector<std::string> after_name{std::istream_iterator<std::string>(fields), {}};
  if (after_name.size() < 15) return 0;
  const double ticks = std::stod(after_name[13]) + std::stod(after_name[14]);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)) * 1e9;
}

ThreadCounts thread_counts(pid_t pid) {
  ThreadCounts counts;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream schedstat(task.path() / "schedstat");
    double ns = 0;
    if (schedstat >> ns) counts.cpu_ns += ns;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:"))
        counts.switches += std::stod(line.substr(line.find(':') + 1));
  }
  counts.children_cpu_ns = children_cpu_ns(pid);
  return counts;
}

double rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// The cost of `idle`'s daemon with its Agent running and nobody asking.
void idle_with_agent(benchmark::State& state, Daemon& idle) {
  static const bool settled = [] {
    (void)daemon();
    (void)daemon_without_coordinator();
    std::this_thread::sleep_for(idle_settle);
    return true;
  }();
  (void)settled;
  const pid_t pid = idle.pid();
  for (auto _ : state) {
    const ThreadCounts before = thread_counts(pid);
    std::this_thread::sleep_for(idle_window);
    const ThreadCounts after = thread_counts(pid);
    const double seconds = std::chrono::duration<double>(idle_window).count();
    state.counters["cpu_percent"] = (after.cpu_ns - before.cpu_ns) / 1e9 / seconds * 100.0;
    state.counters["wakeups_per_s"] = (after.switches - before.switches) / seconds;
    state.counters["children_cpu_percent"] = (after.children_cpu_ns - before.children_cpu_ns) / 1e9 / seconds * 100.0;
  }
  state.counters["rss_mib"] = rss_mib(pid);
}

const int registered = [] {
  // Before the load of the other figures. Both daemons run throughout; the
  // one not measured idles too.
  bench::register_rounds("hostd_idle_with_agent",
                         {{"ours", [](benchmark::State& s) { idle_with_agent(s, daemon()); }},
                          {"no_coordinator", [](benchmark::State& s) { idle_with_agent(s, daemon_without_coordinator()); }}},
                         [](benchmark::internal::Benchmark* b) { b->Iterations(1)->Unit(benchmark::kSecond); });
  for (int clients : {1, 8, 32}) {
    const std::string figure = "status_hit_" + std::to_string(clients) + "_clients";
    bench::register_rounds(
        figure,
        {{"ours", [clients](benchmark::State& s) { run_clients(s, clients, "{\"id\":1,\"method\":\"status\"}\n"); }},
         {"ping", [clients](benchmark::State& s) { run_clients(s, clients, "{\"id\":1,\"method\":\"ping\"}\n"); }}},
        [](benchmark::internal::Benchmark* b) { b->MinTime(1.0); });
  }
  bench::register_rounds(
      "status_miss",
      {{"ours", [](benchmark::State& s) { misses(s, [] { return ask_once(daemon().socket(), "{\"id\":1,\"method\":\"status\"}\n"); }); }},
       {"agent_status_get", [](benchmark::State& s) {
          misses(s, [] {
            return ask_once(daemon().agent_socket(), "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"status.get\",\"params\":{}}\n");
          });
        }}},
      [](benchmark::internal::Benchmark* b) {
        b->Iterations(misses_per_round)->Unit(benchmark::kMillisecond);
      },
      bench::Timing::manual);
  return 0;
}();

}  // namespace
