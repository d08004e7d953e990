// The desktop application's own cost with its window hidden, beside the
// daemon's over the same minute: CPU, wake-ups (context switches of every
// thread) and resident memory, with and without the web view's helper
// processes (its goal holds the two together); and the cost of one tray
// refresh (the 2-second "status.tray" round with the menus' view built from
// it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "app_state.hpp"
#include "bench_support.hpp"
#include "channel/remote.hpp"
#include "desktop/tray_menus.hpp"
#include "process/gui_launch.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto idle_window = 60s;
const fs::path build_dir = KESTRUNE_BUILD_DIR;
const fs::path source_dir = KESTRUNE_SOURCE_DIR;

// Reads one number after `key` in /proc/<pid>/status-like files.
double field(const fs::path& file, std::string_view key) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  return 0;
}

struct Usage {
  double cpu_ns = 0;
  double reaped_cpu_ns = 0;  // of the children it has waited for
  double switches = 0;
  double rss_mib = 0;
};

// The CPU time of every thread the process has had: /proc/<pid>/stat's user
// and system times keep what ended threads used (the application runs each
// window command on a thread of its own), which the live threads' schedstat
// would lose. Beside it, what the children it has waited for used: the
// short-lived tools it runs (each status refresh asks launchctl about the
// login item), which no look at the live process tree would catch.
struct StatTimes {
  double own_ns = 0;
  double reaped_ns = 0;
};

StatTimes process_cpu_ns(const fs::path& proc) {
  std::ifstream in(proc / "stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 2));
  std::string skipped;
  // After the name: state (3) up to cmajflt (13), then utime (14), stime
  // (15), cutime (16), cstime (17).
  for (int i = 3; i <= 13; ++i) rest >> skipped;
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  rest >> utime >> stime >> cutime >> cstime;
  const double tick_ns = 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {.own_ns = (utime + stime) * tick_ns, .reaped_ns = (cutime + cstime) * tick_ns};
}

Usage usage_of(pid_t pid) {
  Usage usage;
  const fs::path proc = "/proc/" + std::to_string(pid);
  const StatTimes times = process_cpu_ns(proc);
  usage.cpu_ns = times.own_ns;
  usage.reaped_cpu_ns = times.reaped_ns;
  // Switches are kept per thread only: those of ended threads are lost.
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec))
    usage.switches += field(task.path() / "status", "voluntary_ctxt_switches:") +
                      field(task.path() / "status", "nonvoluntary_ctxt_switches:");
  usage.rss_mib = field(proc / "status", "VmRSS:") / 1024.0;
  return usage;
}

// The process and every process below it (the web view's helpers).
std::vector<pid_t> tree_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : parent)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

Usage sum(const std::vector<pid_t>& pids) {
  Usage total;
  for (pid_t pid : pids) {
    const Usage one = usage_of(pid);
    total.cpu_ns += one.cpu_ns;
    total.switches += one.switches;
    total.rss_mib += one.rss_mib;
  }
  return total;
}

// A desktop session (Xvfb, D-Bus, a tray watcher), the daemon on a fresh
// data root and the application started hidden, for the whole program.
class Fixture {
 public:
  Fixture()
      : session_({"/usr/bin/python3", (source_dir / "tests" / "gui" / "session.py").string(),
                  (root_ / "session.env").string()}) {
    bench::wait_for([&] { return fs::exists(root_ / "session.env"); }, "the desktop session");
    std::vector<std::string> env = {"KESTRUNE_DESKTOP_DATA_ROOT=" + root_.path().string(),
                                    "HOME=" + (root_ / "home").string(),
                                    "KESTRUNE_STANDIN_DIR=" + (root_ / "standins").string(),
                                    "KESTRUNE_DESKTOP_HOSTD_BINARY=" + (build_dir / "kestrune-desktop-hostd").string(),
                                    "KESTRUNE_DESKTOP_APP_BUNDLE=", "KESTRUNE_DESKTOP_CLOUD_BASE_URL="};
    std::ifstream in(root_ / "session.env");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) env.push_back(line);
    fs::create_directories(root_ / "home");
    daemon_.emplace(std::vector<std::string>{(build_dir / "kestrune-desktop-hostd").string()}, env);
    bench::wait_for([&] { return remote::HostClient::connect_with_timeouts(root_.path(), 1s, 1s).has_value(); },
                    "the daemon");
    app_.emplace(std::vector<std::string>{(build_dir / "kestrune-desktop").string(), "--background"}, env);
    bench::wait_for([&] { return gui_launch::ping_gui(root_.path()).has_value(); }, "the application");
    // Past its start: the page loaded and the first refreshes done.
    std::this_thread::sleep_for(5s);
  }
  ~Fixture() {
    (void)gui_launch::exchange_word(root_.path(), "quit", 750ms);
    app_->wait();
    daemon_->wait();
    session_.stop(SIGTERM);
  }
  const fs::path& root() const { return root_.path(); }
  pid_t app() const { return app_->pid(); }
  pid_t daemon() const { return daemon_->pid(); }

 private:
  bench::TempRoot root_;
  bench::Process session_;
  std::optional<bench::Process> daemon_;
  std::optional<bench::Process> app_;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void set_rates(benchmark::State& state, const std::string& prefix, const Usage& before, const Usage& after,
               double seconds) {
  state.counters[prefix + "cpu_percent"] = (after.cpu_ns - before.cpu_ns) / 1e9 / seconds * 100.0;
  state.counters[prefix + "wakeups_per_s"] = (after.switches - before.switches) / seconds;
  state.counters[prefix + "rss_mib"] = after.rss_mib;
}

// No peer: what the hidden application costs while nobody uses it, and the
// daemon beside it over the same minute.
void idle_desktop(benchmark::State& state) {
  const pid_t app = fixture().app();
  const pid_t daemon = fixture().daemon();
  for (auto _ : state) {
    const auto app_tree = tree_of(app);
    const Usage app_before = usage_of(app), tree_before = sum(app_tree), daemon_before = usage_of(daemon);
    std::this_thread::sleep_for(idle_window);
    const Usage app_after = usage_of(app), tree_after = sum(app_tree), daemon_after = usage_of(daemon);
    const double seconds = std::chrono::duration<double>(idle_window).count();
    set_rates(state, "", app_before, app_after, seconds);
    set_rates(state, "with_web_", tree_before, tree_after, seconds);
    set_rates(state, "daemon_", daemon_before, daemon_after, seconds);
    // The tools the application ran and waited for (not part of the goal:
    // on Linux they are the stand-ins of the macOS tools).
    state.counters["tools_cpu_percent"] = (app_after.reaped_cpu_ns - app_before.reaped_cpu_ns) / 1e9 / seconds * 100.0;
    // Every 2 s a refresh: what one costs the application, all idle work
    // counted as refresh work.
    state.counters["cpu_ms_per_refresh"] = (app_after.cpu_ns - app_before.cpu_ns) / 1e6 / (seconds / 2.0);
  }
}

// One refresh as the refresh thread makes it: the tray status from the
// daemon and the view of the menus built from it.
void one_refresh(benchmark::State& state) {
  app::AppState app_state(app::AppState::Init{.data_root = fixture().root(),
                                              .version = "2.3.4",
                                              .relaunch_target = gui_relaunch::RelaunchTarget::current(),
                                              .backend = remote::Backend(fixture().root()),
                                              .settings = settings::Settings::defaults(),
                                              .settings_error = std::nullopt,
                                              .error = std::nullopt});
  const auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    const auto status = app_state.status_with_activity(false);
    benchmark::DoNotOptimize(tray::tray_view(desktop::tray_status_of(status), {}));
  }
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - started;
  state.counters["ms_per_refresh"] = spent.count() / static_cast<double>(state.iterations());
}

const int registered = [] {
  benchmark::RegisterBenchmark("desktop_idle/ours/round:1", idle_desktop)
      ->Iterations(1)
      ->Unit(benchmark::kSecond)
      ->UseRealTime();
  bench::register_rounds("desktop_refresh", {{"ours", one_refresh}},
                         [](benchmark::internal::Benchmark* b) { b->MinTime(0.5)->Unit(benchmark::kMillisecond); });
  return 0;
}();

}  // namespace
