// What every benchmark program shares: rounds that alternate ours and the
// peer, and peers started as processes of their own.
#pragma once

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace bench {

// Each figure is measured this many times, ours and the peer taking turns,
// so that a burst of load on the machine falls on both alike.
inline constexpr int rounds = 3;

using Body = std::function<void(benchmark::State&)>;

// Wall-clock time of the whole iteration, or the part each iteration
// measures itself (`SetIterationTime`); never CPU time.
enum class Timing { wall, manual };

// Registers "<figure>/<variant>/round:<n>" for every round, the variants
// alternating (ours first in odd rounds, the peer first in even ones), after
// a round 0 of both that only warms up (first connections, page faults, a
// daemon still finishing its start) and is not reported.
// `shape` sets iteration counts, time units and the like on each.
inline void register_rounds(const std::string& figure, std::vector<std::pair<std::string, Body>> variants,
                            const std::function<void(benchmark::internal::Benchmark*)>& shape = {},
                            Timing timing = Timing::wall) {
  for (int round = 0; round <= rounds; ++round) {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      const auto& [variant, body] = variants[round % 2 == 1 ? i : variants.size() - 1 - i];
      const std::string name = figure + "/" + variant + "/round:" + std::to_string(round);
      auto* registered = benchmark::RegisterBenchmark(name.c_str(), body);
      if (timing == Timing::wall) registered->UseRealTime();
      else registered->UseManualTime();
      if (shape) shape(registered);
    }
  }
}

// A fresh directory under /tmp (short, for socket paths), removed with it.
class TempRoot {
 public:
  TempRoot() {
    std::string pattern = "/tmp/kb.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A child process, killed and reaped when dropped.
class Process {
 public:
  // Starts `argv` (looked up on PATH when it has no slash) with the
  // environment of this program, changed by `env` ("NAME=value" replaces
  // NAME; "NAME=" alone removes it).
  Process(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& change : env) replaced |= entry.substr(0, entry.find('=') + 1) == change.substr(0, change.find('=') + 1);
      if (!replaced) entries.push_back(entry);
    }
    for (const auto& change : env)
      if (change.back() != '=') entries.push_back(change);
    std::vector<char*> cenv, cargv;
    for (auto& e : entries) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (::posix_spawnp(&pid_, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()) != 0)
      throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() { stop(SIGKILL); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Sends `signal` and reaps the process.
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Waits for the process to end by itself.
  void wait() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// CPU time of every thread of a process so far, in nanoseconds (the kernel's
// scheduler accounting: finer than clock ticks, which a nearly idle
// process never reaches).
inline double cpu_ns(pid_t pid) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// Polls `done` every millisecond until it holds; throws after `limit`.
template <class Done>
void wait_for(Done done, const char* what, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(std::string("gave up waiting for ") + what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace bench
