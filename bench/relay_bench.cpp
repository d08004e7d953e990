// Relay bridge throughput against socat copying the same bytes between the
// same two Unix sockets.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/unique_fd.hpp"
#include "channel/relay.hpp"

namespace fs = std::filesystem;
using kestrune::UniqueFd;

namespace {

constexpr std::size_t small_payload = 64 * 1024;
constexpr std::size_t large_payload = 4 * 1024 * 1024 - 9;

UniqueFd listen_at(const fs::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 4) != 0)
    throw std::runtime_error("listen failed");
  return fd;
}

std::string frame(std::size_t payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload + 9);
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  for (int i = 0; i < 7; ++i) out.push_back('\0');
  out.push_back('\1');  // route id 1
  out.push_back('\0');  // old to new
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

void recv_exact(int fd, std::string& buffer, std::size_t size) {
  buffer.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::recv(fd, buffer.data() + done, size - done, 0);
    if (n <= 0) throw std::runtime_error("recv failed");
    done += static_cast<std::size_t>(n);
  }
}

// Two fake Agents' relay sockets in a fresh data root.
struct Sockets {
  fs::path root;
  UniqueFd old_listener, new_listener, old_agent, new_agent;
  Sockets() {
    std::string templ = "/tmp/kb.XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = templ;
    fs::create_directory(root / "run");
    old_listener = listen_at(root / "run/agent-a.relay.sock");
    new_listener = listen_at(root / "run/agent-b.relay.sock");
  }
  void accept_both() {
    old_agent = UniqueFd(::accept4(old_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    new_agent = UniqueFd(::accept4(new_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  ~Sockets() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void pump(benchmark::State& state, Sockets& sockets, std::size_t payload) {
  const std::string bytes = frame(payload);
  std::string buffer;
  for (auto _ : state) {
    std::thread writer([&] { send_all(sockets.old_agent.get(), bytes); });
    recv_exact(sockets.new_agent.get(), buffer, bytes.size());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void bridge(benchmark::State& state) {
  Sockets sockets;
  auto bridge = relay::Bridge::connect(sockets.root, "a", "b");
  if (!bridge) {
    state.SkipWithError(bridge.error().c_str());
    return;
  }
  sockets.accept_both();
  pump(state, sockets, static_cast<std::size_t>(state.range(0)));
}

void socat(benchmark::State& state) {
  Sockets sockets;
  const std::string a = "UNIX-CONNECT:" + (sockets.root / "run/agent-a.relay.sock").string();
  const std::string b = "UNIX-CONNECT:" + (sockets.root / "run/agent-b.relay.sock").string();
  const char* argv[] = {"socat", "-b", "4194304", a.c_str(), b.c_str(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    state.SkipWithError("socat not found");
    return;
  }
  sockets.accept_both();
  pump(state, sockets, static_cast<std::size_t>(state.range(0)));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

BENCHMARK(bridge)->Name("relay_64KiB/ours")->Arg(small_payload)->UseRealTime();
BENCHMARK(socat)->Name("relay_64KiB/socat")->Arg(small_payload)->UseRealTime();
BENCHMARK(bridge)->Name("relay_4MiB/ours")->Arg(large_payload)->UseRealTime();
BENCHMARK(socat)->Name("relay_4MiB/socat")->Arg(large_payload)->UseRealTime();
