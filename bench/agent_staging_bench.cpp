// Staging a 200 MiB signed Agent release from the loopback download server
// into a slot that already holds one: download, digest, the two listings and
// the one extraction run split into the slot's files, the signature and
// declaration checks, and the move into place. Two peers do the same archive
// with standard tools, each a process of its own: one the same work without
// our checks (curl to disk, `shasum -a 256`, two `tar -tvzf`, one `tar -xzf`
// and `sync`), one what a careless installer does (curl and `tar -xzf`).
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/agent_release.hpp"
#include "support/download_server.hpp"
#include "upgrade/staging.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t release_target_bytes = 200ull << 20;
constexpr int iterations_per_round = 1;

// The release on the server and a data root whose slot "a" the staging
// replaces every time, made once for the whole run.
class Setup {
 public:
  Setup() {
    testsupport::AgentRelease::trust(root_ / "standins");
    ::setenv("KESTRUNE_STANDIN_DIR", (root_ / "standins").c_str(), 1);
    ::setenv("CURL_CA_BUNDLE", server_.ca_bundle().c_str(), 1);
    // The programs of the slot are a few MiB; the payload makes up the rest.
    release_.emplace(root_ / "release", "5a5a5a5a5a5a5a", "2030-01-02 03:04:05",
                     testsupport::AgentRelease::Options{.payload_bytes = release_target_bytes - (8ull << 20)});
    release_->publish(server_.www());
    bytes_ = fs::file_size(release_->archive());
  }

  [[nodiscard]] agent_update::Release release() const { return release_->release(server_.origin()); }
  [[nodiscard]] fs::path path(const std::string& name) const { return root_ / name; }
  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }

 private:
  bench::TempRoot root_;
  testsupport::DownloadServer server_;
  std::optional<testsupport::AgentRelease> release_;
  std::uint64_t bytes_ = 0;
};

const Setup& setup() {
  static const Setup made;
  return made;
}

void ours(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path data_root = s.path("data");
  for (auto _ : state) {
    const auto started = Clock::now();
    auto prepared = agent_update::prepare_release_policy(data_root, s.release(), {}, nullptr);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    if (!prepared) state.SkipWithError(prepared.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes()));
}

// Runs `argv` with its standard output on the null device, as a listing
// nobody reads would be.
void run_quietly(const std::vector<std::string>& argv) {
  std::vector<std::string> shell = {"sh", "-c", "exec \"$@\" > /dev/null", "sh"};
  shell.insert(shell.end(), argv.begin(), argv.end());
  bench::Process(shell).wait();
}

void standard_tools(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path archive = s.path("peer/release.tar.gz");
  const fs::path slot = s.path("peer/slot");
  for (auto _ : state) {
    fs::create_directories(slot);
    const auto started = Clock::now();
    const std::string url = s.release().url;
    bench::Process({"curl", "--fail", "--location", "--silent", "--show-error", "-o", archive.string(), url}).wait();
    run_quietly({"shasum", "-a", "256", archive.string()});
    run_quietly({"tar", "-tvzf", archive.string()});
    run_quietly({"tar", "-tvzf", archive.string()});
    bench::Process({"tar", "-xzf", archive.string(), "-C", slot.string()}).wait();
    bench::Process({"sync"}).wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    std::error_code ec;
    if (!fs::exists(slot / "payload.bin", ec)) state.SkipWithError("tar did not extract the release");
    fs::remove(archive, ec);
    fs::remove_all(slot, ec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes()));
}

void curl_tar(benchmark::State& state) {
  const Setup& s = setup();
  const fs::path archive = s.path("peer/release.tar.gz");
  const fs::path slot = s.path("peer/slot");
  for (auto _ : state) {
    fs::create_directories(slot);
    const auto started = Clock::now();
    const std::string url = s.release().url;
    bench::Process({"curl", "--fail", "--location", "--silent", "--show-error", "-o", archive.string(), url}).wait();
    bench::Process({"tar", "-xzf", archive.string(), "-C", slot.string()}).wait();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    std::error_code ec;
    if (!fs::exists(slot / "payload.bin", ec)) state.SkipWithError("tar did not extract the release");
    fs::remove(archive, ec);
    fs::remove_all(slot, ec);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes()));
}

const int registered = [] {
  bench::register_rounds(
      "agent_staging", {{"ours", ours}, {"standard_tools", standard_tools}, {"curl_tar", curl_tar}},
      [](benchmark::internal::Benchmark* b) { b->Iterations(iterations_per_round)->Unit(benchmark::kMillisecond); },
      bench::Timing::manual);
  return 0;
}();

}  // namespace
