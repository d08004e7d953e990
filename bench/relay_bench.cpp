// Relay bridge throughput against socat copying the same frames between the
// same two Unix sockets. Each runs in a process of its own; this program
// plays both Agents: one thread writes frames, one send each as an Agent
// would, while the benchmark's thread reads them on the other side.
//
// With 1 KiB frames sent one at a time the sending thread, a whole CPU's
// worth of send calls, sets the pace for either copier; the same frames sent
// 64 to a send leave the copier's own cost per frame to set it.
#include <sys/socket.h>
#include <sys/un.h>

#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using kestrune::UniqueFd;

namespace {

// Bytes moved per timed block, whatever the frame size.
constexpr std::size_t block_bytes = 32 * 1024 * 1024;
constexpr std::size_t receive_chunk = 256 * 1024;
const fs::path peers_dir = fs::path(KESTRUNE_BENCH_PEERS_DIR);

UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    throw std::runtime_error("listen failed");
  return fd;
}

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

// Two fake Agents' relay sockets, and a copier between them started by
// `argv_for(root)`.
void pump(benchmark::State& state, const std::function<std::vector<std::string>(const fs::path&)>& argv_for) {
  const auto payload = static_cast<std::size_t>(state.range(0));
  const auto per_send = static_cast<std::size_t>(state.range(1));
  bench::TempRoot root;
  fs::create_directory(root / "run");
  UniqueFd old_listener = listen_at(root / "run/agent-a.relay.sock");
  UniqueFd new_listener = listen_at(root / "run/agent-b.relay.sock");
  bench::Process copier(argv_for(root.path()));
  UniqueFd old_agent(::accept4(old_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  UniqueFd new_agent(::accept4(new_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  std::string one;
  for (std::size_t i = 0; i < per_send; ++i) one += frame(payload);
  const std::size_t sends = std::max<std::size_t>(1, block_bytes / one.size());
  std::string buffer(receive_chunk, '\0');
  for (auto _ : state) {
    // One writer per block of sends, never one per send.
    std::thread writer([&] {
      for (std::size_t i = 0; i < sends; ++i) send_all(old_agent.get(), one);
    });
    receive(new_agent.get(), buffer, sends * one.size());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sends * one.size()));
  copier.stop(SIGTERM);
}

void ours(benchmark::State& state) {
  pump(state, [](const fs::path& root) { return std::vector<std::string>{(peers_dir / "relay-bridge").string(), root.string()}; });
}

void socat(benchmark::State& state) {
  pump(state, [](const fs::path& root) {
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
    bench::register_rounds(name, {{"ours", ours}, {"socat", socat}},
                           [payload, per_send](benchmark::internal::Benchmark* b) {
                             b->Args({payload, per_send})->MinTime(0.5);
                           });
  return 0;
}();

}  // namespace
