// One Service update of a 100 MiB bundle end to end, as a running
// installation applies it: the daemon started from the installed bundle
// supervises two test Agents (serving and standing by), and is asked
// "update.apply_remote" for a signed release of a newer version on the
// loopback download server. It runs the shell update helper as its
// ".updater" launchd job (the stand-in); the helper downloads, verifies and
// swaps the bundle, detaches this daemon and starts the new one, which
// re-adopts the same Agents. Two figures per update:
//   apply_to_new_daemon_ms  from sending "update.apply_remote" to the first
//                           "ping" the daemon of the new bundle answers;
//   agents_unsupervised_ms  from the old daemon's exit to the new daemon's
//                           first request to each Agent (the later of the
//                           two): the time the Agents run with no daemon. The
//                           old daemon stops supervising at its detach, just
//                           before it exits; its exit is seen to within
//                           `poll_step`.
// There is no peer: report.py prints them beside the update's own limits.
// An optimised build keeps its commit in instructions rather than as a
// string that a copy could have rewritten, so the release here is the same
// build as a newer version (2.3.5, same commit); the first daemon to answer
// after the old one has exited is the new one, and the bundle then holds
// 2.3.5.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "foundation/build_settings.hpp"
#include "platform/unix_socket.hpp"
#include "process/command.hpp"
#include "process/owned_command.hpp"
#include "process/process_identity.hpp"
#include "support/download_server.hpp"
#include "support/fixture_step.hpp"
#include "support/service_release.hpp"
#include "support/test_agent.hpp"

namespace {

namespace fs = std::filesystem;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr std::uint64_t bundle_target_bytes = 100ull << 20;
constexpr int updates_per_round = 1;
constexpr auto poll_step = 2ms;
// Beyond the daemon's own 180 s wait for the helper.
constexpr auto update_give_up = 200s;
constexpr auto request_timeout = 60s;
constexpr const char* app_name = "Kestrune Service.app";
const fs::path build_dir = KESTRUNE_BUILD_DIR;
const std::string old_commit(build_settings::commit);

// The bundle's programs of this build; the application stands in for the
// command-line tool, as both answer --version alike.
testsupport::BundlePrograms programs() {
  return {build_dir / "kestrune-desktop-hostd", build_dir / "kestrune-desktop", build_dir / "kestrune-desktop"};
}

std::uint64_t programs_bytes() {
  const auto p = programs();
  return fs::file_size(p.hostd) + fs::file_size(p.app) + fs::file_size(p.cli);
}

// The release of 2.3.5 on the server and the installed 2.3.4 to copy for
// every update, both of about 100 MiB, made once for the whole run.
class Setup {
 public:
  Setup() {
    testsupport::run_or_throw(
        {testsupport::python(), (fs::path(KESTRUNE_SOURCE_DIR) / "tools/test_signer.py").string(), "chain",
         chain().string()},
        "service update benchmark");
    const std::uint64_t payload = bundle_target_bytes - std::min(programs_bytes(), bundle_target_bytes / 2);
    testsupport::make_service_bundle(root_ / "installed" / app_name, "2.3.4", old_commit, old_commit, programs(),
                                     payload);
    const fs::path next = root_ / "next" / app_name;
    testsupport::make_service_bundle(next, "2.3.5", old_commit, old_commit, programs(), payload);
    const fs::path zip = root_ / "next.zip";
    testsupport::seal_and_pack_service_bundle(next, chain(), zip);
    fs::remove_all(root_ / "next");
    testsupport::publish_service_release(server_, "base", "2.3.5", old_commit, zip);
    archive_bytes_ = fs::file_size(zip);
  }

  [[nodiscard]] fs::path chain() const { return root_ / "chain"; }
  [[nodiscard]] fs::path installed() const { return root_ / "installed" / app_name; }
  [[nodiscard]] const testsupport::DownloadServer& server() const { return server_; }
  [[nodiscard]] std::uint64_t archive_bytes() const { return archive_bytes_; }

 private:
  bench::TempRoot root_;
  testsupport::DownloadServer server_;
  std::uint64_t archive_bytes_ = 0;
};

const Setup& setup() {
  static const Setup made;
  return made;
}

owned_command::Child spawn(owned_command::Command command) {
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .set_stderr(owned_command::Stdio::null);
  auto child = command.spawn();
  if (!child) throw std::runtime_error("cannot start " + child.error());
  return std::move(*child);
}

// One request on a connection of its own; the reply, or nothing when no
// daemon answers.
std::optional<json> ask(const fs::path& socket, const std::string& request,
                        std::chrono::seconds timeout = request_timeout) {
  auto fd = us::connect(socket);
  if (!fd) return std::nullopt;
  (void)us::set_read_timeout(*fd, timeout);
  if (!us::write_all(*fd, request + "\n")) return std::nullopt;
  us::LineReader reader(fd->get());
  auto line = reader.read_line(1 << 20);
  if (line.outcome != us::LineReader::Outcome::line) return std::nullopt;
  return json::parse(line.line, nullptr, false);
}

std::int64_t monotonic_ns(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// An installation of 2.3.4 on a fresh data root: the bundle in
// $HOME/Applications, two test Agents, and the daemon from the bundle that
// has adopted them.
class Installation {
 public:
  Installation() {
    const Setup& s = setup();
    fs::create_directories(root_ / "standins");
    fs::copy_file(s.chain() / "root.pem", root_ / "standins" / "root.pem");
    fs::create_directories(root_ / "home" / "Applications");
    fs::copy(s.installed(), bundle(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // The helper runs as a launchd job with launchd's small environment:
    // its curl trusts the loopback server through the user's configuration.
    testsupport::write_file(root_ / "home" / ".curlrc", "cacert = \"" + s.server().ca_bundle().string() + "\"\n");
    start_agents();
    owned_command::Command daemon(bundle() / "Contents" / "MacOS" / "kestrune-desktop-hostd");
    daemon.env("KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string())
        .env("HOME", (root_ / "home").string())
        .env("KESTRUNE_STANDIN_DIR", (root_ / "standins").string())
        .env("KESTRUNE_DESKTOP_AGENT_BINARY", agent_program().string())
        .env("CURL_CA_BUNDLE", s.server().ca_bundle().string())
        .env("KESTRUNE_DESKTOP_UPDATE_BASE", s.server().origin() + "/base")
        .env("KESTRUNE_HOSTD_USE_LAUNCHD", "1");
    for (const char* name : {"KESTRUNE_DESKTOP_APP_BUNDLE", "KESTRUNE_DESKTOP_CLOUD_BASE_URL", "KESTRUNE_TEST_AGENT_DIR",
                             "KESTRUNE_SERVICE_UPGRADE_OWNER", "KESTRUNE_SERVICE_UPDATE_RESULT_FILE",
                             "KESTRUNE_SERVICE_UPDATE_CALLER"})
      daemon.env_remove(name);
    daemon_.emplace(spawn(std::move(daemon)));
    bench::wait_for([&] { return !agent_.calls("a").empty() && !agent_.calls("b").empty(); },
                    "the daemon's first requests to the Agents");
    bench::wait_for([&] { return fs::exists(root_ / "agent" / "current"); }, "the serving slot");
  }

  ~Installation() {
    // Whichever daemon serves now stops the Agents.
    (void)ask(socket(), R"({"id":"q","method":"quit"})", 15s);
    try {
      bench::wait_for([&] { return !us::connect(socket()).has_value(); }, "the daemon's exit");
    } catch (const std::exception&) {
    }
    for (auto& agent : agents_) {
      ::kill(agent.id(), SIGKILL);
      (void)agent.wait();
    }
    if (daemon_) {
      ::kill(daemon_->id(), SIGKILL);
      (void)daemon_->wait();
    }
  }

  Installation(const Installation&) = delete;
  Installation& operator=(const Installation&) = delete;

  [[nodiscard]] fs::path socket() const { return root_ / "hostd.sock"; }
  [[nodiscard]] owned_command::Child& old_daemon() { return *daemon_; }
  [[nodiscard]] bool installed(const std::string& version) const {
    return testsupport::read_file(bundle() / "Contents" / "Info.plist").find("<string>" + version + "</string>") !=
           std::string::npos;
  }
  // When each slot's Agent first got a request after `after_ns`.
  [[nodiscard]] std::optional<std::int64_t> first_call_after(const std::string& slot, std::int64_t after_ns) const {
    for (const auto& call : agent_.calls(slot))
      if (call["at_ns"].get<std::int64_t>() > after_ns) return call["at_ns"].get<std::int64_t>();
    return std::nullopt;
  }

 private:
  [[nodiscard]] fs::path bundle() const { return root_ / "home" / "Applications" / app_name; }
  static fs::path agent_program() { return build_dir / "testagent" / "kestrune-agent"; }

  void start_agents() {
    fs::create_directories(root_ / "agent" / "b");
    fs::create_symlink(agent_program(), root_ / "agent" / "b" / "kestrune-agent");
    agent_.script("b", json{{"initialize", {{"role", "standby"}}}});
    for (const std::string slot : {"a", "b"}) {
      const fs::path program = slot == "a" ? agent_program() : root_ / "agent" / slot / "kestrune-agent";
      owned_command::Command agent(program);
      agent.args({"--config", (root_ / "agent.toml").string(), "--managed-socket-slot", slot})
          .env_remove("KESTRUNE_TEST_AGENT_DIR");
      agents_.push_back(spawn(std::move(agent)));
    }
    for (const std::string slot : {"a", "b"})
      bench::wait_for([&] { return fs::exists(root_ / "run" / ("agent-" + slot + ".json")); }, "an Agent's record");
  }

  bench::TempRoot root_;
  testsupport::TestAgentFiles agent_{root_.path()};
  std::vector<owned_command::Child> agents_;
  std::optional<owned_command::Child> daemon_;
};

void service_update(benchmark::State& state) {
  const Setup& s = setup();
  double apply_total = 0;
  double unsupervised_total = 0;
  for (auto _ : state) {
    Installation installation;
    const auto checked = ask(installation.socket(), R"({"id":1,"method":"update.check"})");
    if (!checked || (*checked)["result"].value("phase", "") != "available") {
      state.SkipWithError("the update check found no update");
      break;
    }

    const auto asked = Clock::now();
    const auto applying = ask(installation.socket(), R"({"id":2,"method":"update.apply_remote"})");
    if (!applying || !applying->contains("result")) {
      state.SkipWithError("update.apply_remote was refused");
      break;
    }
    std::optional<Clock::time_point> old_gone, answered;
    const auto deadline = asked + update_give_up;
    while (!answered && Clock::now() < deadline) {
      if (!old_gone) {
        auto exited = installation.old_daemon().try_wait();
        if (exited && exited->has_value()) old_gone = Clock::now();
      } else if (const auto pong = ask(installation.socket(), R"({"id":3,"method":"ping"})", 1s);
                 pong && (*pong)["result"].value("commit", "") == old_commit) {
        answered = Clock::now();
      }
      if (!answered) std::this_thread::sleep_for(poll_step);
    }
    if (!answered || !installation.installed("2.3.5")) {
      state.SkipWithError("no daemon of the new bundle answered");
      break;
    }
    const std::chrono::duration<double> apply = *answered - asked;
    state.SetIterationTime(apply.count());
    apply_total += apply.count() * 1e3;

    std::optional<std::int64_t> adopted_a, adopted_b;
    bench::wait_for([&] {
      adopted_a = installation.first_call_after("a", monotonic_ns(*old_gone));
      adopted_b = installation.first_call_after("b", monotonic_ns(*old_gone));
      return adopted_a && adopted_b;
    }, "the new daemon's requests to both Agents");
    unsupervised_total += static_cast<double>(std::max(*adopted_a, *adopted_b) - monotonic_ns(*old_gone)) / 1e6;
  }
  state.counters["apply_to_new_daemon_ms"] = benchmark::Counter(apply_total, benchmark::Counter::kAvgIterations);
  state.counters["agents_unsupervised_ms"] =
      benchmark::Counter(unsupervised_total, benchmark::Counter::kAvgIterations);
  state.counters["archive_mib"] = static_cast<double>(s.archive_bytes()) / (1 << 20);
}

const int registered = [] {
  bench::register_rounds(
      "service_update", {{"ours", service_update}},
      [](benchmark::internal::Benchmark* b) { b->Iterations(updates_per_round)->Unit(benchmark::kMillisecond); },
      bench::Timing::manual);
  return 0;
}();

}  // namespace
