// The daemon's Agent lifecycle with the real programs: from the daemon's
// start to the Agent having answered "initialize" (the serving slot is
// recorded right after the handshake), and from "quit" to both processes
// gone. The peer of each is the same test Agent driven directly, with no
// daemon: started and asked "initialize" on its control socket; asked
// "service.stop" and waited for until it is gone.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "bench_support.hpp"
#include "platform/unix_socket.hpp"
#include "process/owned_command.hpp"
#include "process/process_identity.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each benchmark body makes a fresh data root per iteration, starts a process in it and reports
// through SetIterationTime only the stretch between two clock readings, which leaves set-up and
// clean-up out of the figure. Daemon and BareAgent wrap the two kinds of process, and both learn
// of progress through poll_until, a reply line or the child's exit. The start bodies stop their
// process after the reading, while the quit bodies first wait until the Agent has answered.
// Failures throw out of the body rather than yielding a figure.
constexpr auto poll_step = 1ms;
constexpr auto give_up = 30s;
// With three iterations in each of rounds 0 to 3, a body runs 12 times, and the three of round 0
// are only warm-up.
constexpr int starts_per_round = 3;

const fs::path build_dir = KESTRUNE_BUILD_DIR;

// Owns the directory, so it cannot be copied: a second owner would delete it too early. Every body
// declares it before the process that works in it, so it is destroyed after that process's
// wrapper.
class DataRoot {
 public:
  DataRoot() {
    // mkdtemp overwrites the six X's in place and so needs a writable buffer. The short prefix
    // matters because Unix socket paths are limited: "/tmp/kb.XXXXXX/run/agent-a.control.sock"
    // takes 39 characters.
    std::string templ = "/tmp/kb.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~DataRoot() {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Tests `done` before the first sleep, so a condition that already holds costs no delay. The
// deadline is looked at only after a failed test and does not interrupt a `done` that blocks.
template <class Done>
void poll_until(Done done, const char* what) {
  const auto deadline = Clock::now() + give_up;
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error(std::string("gave up waiting for ") + what);
    // The step bounds the precision: an event may be noticed about 1 ms late, and that delay is
    // part of the measured time.
    std::this_thread::sleep_for(poll_step);
  }
}

// A daemon on its own data root with the test Agent as its Agent.
class Daemon {
 public:
  explicit Daemon(const DataRoot& root) : root_(root.path()), child_(spawn(root.path())) {}

  void wait_for_agent() const {
    poll_until([&] { return fs::exists(root_ / "agent" / "current"); }, "the Agent's handshake");
  }
  // Sends "quit" and waits for its reply; the daemon then exits.
  void quit() const {
    auto socket = us::connect(root_ / "hostd.sock");
    if (!socket) throw std::runtime_error("cannot connect to hostd.sock");
    if (!us::write_all(*socket, "{\"id\":1,\"method\":\"quit\"}\n")) throw std::runtime_error("cannot send quit");
    us::LineReader reader(socket->get());
    // Any complete line within 64 KiB counts as the reply; its content is not examined.
    if (reader.read_line(1 << 16).outcome != us::LineReader::Outcome::line) throw std::runtime_error("no quit reply");
  }
  void wait_exit() { (void)child_.wait(); }
  // Reading can fail, or succeed without finding a record, and both cases throw. quit_to_gone_ours
  // calls this before quitting, while the daemon is still up.
  [[nodiscard]] std::uint32_t agent_pid() const {
    auto record = process_identity::AgentProcessRecord::read(root_ / "run" / "agent-a.launch.json", root_);
    if (!record || !record->has_value()) throw std::runtime_error("no launch record");
    return (*record)->identity.pid;
  }

 private:
  static owned_command::Child spawn(const fs::path& root) {
    owned_command::Command command(build_dir / "kestrune-desktop-hostd");
    command.env("KESTRUNE_DESKTOP_DATA_ROOT", root.string())
        .env("HOME", (root / "home").string())
        .env("KESTRUNE_STANDIN_DIR", (root / "standins").string())
        .env("KESTRUNE_DESKTOP_AGENT_BINARY", (build_dir / "testagent" / "kestrune-agent").string())
        .env_remove("KESTRUNE_DESKTOP_APP_BUNDLE")
        .env_remove("KESTRUNE_DESKTOP_CLOUD_BASE_URL")
        .set_stdin(owned_command::Stdio::null)
        .set_stdout(owned_command::Stdio::null)
        .set_stderr(owned_command::Stdio::null);
    auto child = command.spawn();
    if (!child) throw std::runtime_error("cannot start the daemon: " + child.error());
    return std::move(*child);
  }

  fs::path root_;
  owned_command::Child child_;
};

// For a process this program did not start and so cannot wait for as its child; a pid that is
// absent or has exited counts as gone.
bool gone(std::uint32_t pid) { return process_identity::absent_process(pid) || process_identity::exited_process(pid); }

// The test Agent started directly in a data root of its own.
class BareAgent {
 public:
  explicit BareAgent(const DataRoot& root) : root_(root.path()) {
    owned_command::Command command(build_dir / "testagent" / "kestrune-agent");
    // Slot "a" and the working directory must agree with the socket path that ask() connects to,
    // run/agent-a.control.sock under the same root.
    command.arg("--managed-socket-slot")
        .arg("a")
        .current_dir(root_)
        .set_stdin(owned_command::Stdio::null)
        .set_stdout(owned_command::Stdio::null)
        .set_stderr(owned_command::Stdio::null);
    auto child = command.spawn();
    if (!child) throw std::runtime_error("cannot start the Agent: " + child.error());
    child_.emplace(std::move(*child));
  }
  // Connects to the Agent's control socket once it is there and asks `method`.
  void ask(const std::string& method) const {
    std::optional<us::Fd> socket;
    // Connecting is retried because the socket appears only some time after the start. Each call
    // opens a connection of its own, and the assignment inside the test keeps the one that
    // succeeded.
    poll_until([&] { return (socket = to_optional(us::connect(root_ / "run" / "agent-a.control.sock"))).has_value(); },
               "the Agent's control socket");
    // `method` goes into the JSON unescaped, so it must be a plain name. The newline ends the
    // request.
    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"" + method + "\",\"params\":{}}\n";
    if (!us::write_all(*socket, line)) throw std::runtime_error("cannot send " + method);
    us::LineReader reader(socket->get());
    if (reader.read_line(1 << 20).outcome != us::LineReader::Outcome::line) throw std::runtime_error("no reply to " + method);
  }
  void wait_exit() { (void)child_->wait(); }

 private:
  // Drops the error number, since poll_until treats every failed connect alike and tries again.
  static std::optional<us::Fd> to_optional(std::expected<us::Fd, int> fd) {
    if (!fd) return std::nullopt;
    return std::move(*fd);
  }
  fs::path root_;
  std::optional<owned_command::Child> child_;
};

void start_to_initialize_ours(benchmark::State& state) {
  for (auto _ : state) {
    DataRoot root;
    const auto started = Clock::now();
    Daemon daemon(root);
    daemon.wait_for_agent();
    // The reading is taken before quit, so the shutdown below is not counted.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    daemon.quit();
    daemon.wait_exit();
  }
}

void start_to_initialize_bare(benchmark::State& state) {
  for (auto _ : state) {
    DataRoot root;
    const auto started = Clock::now();
    BareAgent agent(root);
    agent.ask("initialize");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    agent.ask("service.stop");
    agent.wait_exit();
  }
}

void quit_to_gone_ours(benchmark::State& state) {
  for (auto _ : state) {
    DataRoot root;
    Daemon daemon(root);
    daemon.wait_for_agent();
    // The pid has to be known before quitting, as the wait for the Agent's end below depends on
    // it.
    const std::uint32_t agent = daemon.agent_pid();
    const auto quitting = Clock::now();
    daemon.quit();
    daemon.wait_exit();
    // The daemon's exit alone does not show that the Agent has ended, so the clock stops only once
    // both are gone.
    poll_until([&] { return gone(agent); }, "the Agent's exit");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - quitting).count());
  }
}

void quit_to_gone_bare(benchmark::State& state) {
  for (auto _ : state) {
    DataRoot root;
    BareAgent agent(root);
    agent.ask("initialize");
    const auto quitting = Clock::now();
    agent.ask("service.stop");
    agent.wait_exit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - quitting).count());
  }
}

// Initialising this constant registers the benchmarks before main runs; its value is not used.
const int registered = [] {
  const auto shape = [](benchmark::internal::Benchmark* b) {
    // A fixed count keeps the library from choosing its own, which could mean a great many process
    // starts.
    b->Iterations(starts_per_round)->Unit(benchmark::kMillisecond);
  };
  // Manual timing is required here, because the bodies report their own times through
  // SetIterationTime.
  bench::register_rounds("start_to_initialize", {{"ours", start_to_initialize_ours}, {"bare_agent", start_to_initialize_bare}},
                         shape, bench::Timing::manual);
  bench::register_rounds("quit_to_gone", {{"ours", quit_to_gone_ours}, {"bare_agent", quit_to_gone_bare}}, shape,
                         bench::Timing::manual);
  return 0;
}();

}  // namespace
