// Relay bridge throughput against socat copying the same frames between the
// same two Unix sockets. Ours is the daemon's own bridge: the real daemon in
// the middle of a hand-over from test Agent X to Y, kept coexisting for the
// whole program by a session of X that never becomes idle, whose bridge
// connects to relay sockets this program listens on (handover_rig.hpp).
// Beside it, the same bridge alone in a process of its own (relay-bridge),
// which shows what running inside the daemon costs. This program plays both
// Agents: one thread writes frames, one send each as an Agent would, while
// the benchmark's thread reads them on the other side.
//
// With 1 KiB frames sent one at a time the sending thread, a whole CPU's
// worth of send calls, sets the pace for either copier; the same frames sent
// 64 to a send leave the copier's own cost per frame to set it.
#include <sys/socket.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "bench_support.hpp"
#include "handover_rig.hpp"

namespace fs = std::filesystem;
using kestrune::UniqueFd;

namespace {

// Bytes moved per timed block, whatever the frame size.
constexpr std::size_t block_bytes = 32 * 1024 * 1024;
constexpr std::size_t receive_chunk = 256 * 1024;
const fs::path peers_dir = fs::path(KESTRUNE_BENCH_PEERS_DIR);

// One whole frame: route id 1, old to new, `payload` bytes.
std::string frame(std::size_t payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload + 9);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  out.append(7, '\0');
  out.push_back('\1');
  out.push_back('\0');
  out.append(payload, 'x');
  return out;
}

void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }
}

void receive(int fd, std::string& buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buffer.data(), std::min(buffer.size(), size - done), 0);
    if (n <= 0) throw std::runtime_error("recv failed");
    done += static_cast<std::size_t>(n);
  }
}

// Writes frames into `old_agent` and reads them from `new_agent`, the two
// ends of a copier running as `copier`. Beside the rate, the copier's CPU
// time per GiB: on shared CPUs the rate swings with the load, what a copier
// spends on each byte does not.
void pump(benchmark::State& state, int old_agent, int new_agent, pid_t copier) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto per_send = static_cast<std::size_t>(state.range(1));
  std::string one;
  for (std::size_t i = 0; i < per_send; ++i) one += frame(payload);
  const std::size_t sends = std::max<std::size_t>(1, block_bytes / one.size());
  std::string buffer(receive_chunk, '\0');
  const double cpu_before = bench::cpu_ns(copier);
  for (auto _ : state) {
    // One writer per block of sends, never one per send.
    std::thread writer([&] {
      for (std::size_t i = 0; i < sends; ++i) send_all(old_agent, one);
    });
    receive(new_agent, buffer, sends * one.size());
    writer.join();
  }
  const double bytes = static_cast<double>(state.iterations() * sends * one.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["copier_cpu_ms_per_gib"] = (bench::cpu_ns(copier) - cpu_before) / 1e6 / (bytes / (1 << 30));
}

// Two fake Agents' relay sockets, and a copier between them started by
// `argv_for(root)` for this round alone.
void pump_through(benchmark::State& state,
                  const std::function<std::vector<std::string>(const fs::path&)>& argv_for) {
  bench::TempRoot root;
  fs::create_directory(root / "run");
  UniqueFd old_listener = bench::listen_at(root / "run/agent-a.relay.sock");
  UniqueFd new_listener = bench::listen_at(root / "run/agent-b.relay.sock");
  bench::Process copier(argv_for(root.path()));
  UniqueFd old_agent = bench::accept_within(old_listener.get(), std::chrono::seconds(30));
  UniqueFd new_agent = bench::accept_within(new_listener.get(), std::chrono::seconds(30));
  pump(state, old_agent.get(), new_agent.get(), copier.pid());
  copier.stop(SIGTERM);
}

// The daemon coexisting X and Y for the whole program, its bridge connected
// here; made by the first round that needs it.
class DaemonBridge {
 public:
  DaemonBridge() { rig_.publish_y(); }

  // A bridge of its own for each round, as each round of a peer gets a
  // process of its own: closing the last round's ends fails that bridge, and
  // the daemon's next tick connects a new one with new copy threads.
  std::pair<UniqueFd, UniqueFd>& fresh() {
    ends_ = {};
    ends_ = rig_.accept_bridge(std::chrono::seconds(240));
    return ends_;
  }
  [[nodiscard]] pid_t pid() const { return rig_.daemon_pid(); }

 private:
  // X's one session answers busy to every probe: the coexistence lasts.
  bench::HandoverRig rig_{
      nlohmann::json{{"sessions", nlohmann::json::array({{{"id", "claude:s1"}, {"busy", 1'000'000'000}}})}}};
  std::pair<UniqueFd, UniqueFd> ends_;
};

void ours(benchmark::State& state) {
  static DaemonBridge daemon;
  const auto& [old_agent, new_agent] = daemon.fresh();
  pump(state, old_agent.get(), new_agent.get(), daemon.pid());
}

void bridge_alone(benchmark::State& state) {
  pump_through(state, [](const fs::path& root) {
    return std::vector<std::string>{(peers_dir / "relay-bridge").string(), root.string()};
  });
}

void socat(benchmark::State& state) {
  pump_through(state, [](const fs::path& root) {
    return std::vector<std::string>{"socat", "-b", "4194304", "UNIX-CONNECT:" + (root / "run/agent-a.relay.sock").string(),
                                    "UNIX-CONNECT:" + (root / "run/agent-b.relay.sock").string()};
  });
}

const int registered = [] {
  struct Figure {
    const char* name;
    std::int64_t payload;
    std::int64_t frames_per_send;
  };
  const Figure figures[] = {{"relay_1KiB", 1024 - 13, 1},
                            {"relay_1KiB_64_per_send", 1024 - 13, 64},
                            {"relay_64KiB", 64 * 1024 - 13, 1},
                            {"relay_4MiB", 4 * 1024 * 1024 - 9, 1}};
  for (const auto& [name, payload, per_send] : figures)
    bench::register_rounds(name, {{"ours", ours}, {"bridge_alone", bridge_alone}, {"socat", socat}},
                           [payload, per_send](benchmark::internal::Benchmark* b) {
                             b->Args({payload, per_send})->MinTime(0.5);
                           });
  return 0;
}();

}  // namespace
