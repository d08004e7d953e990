// run-update-base (scripts/run): a local update base a user can watch an
// update from, made with the tests' own fixtures.
//
//   run-update-base <data root>
//
// Installs an application bundle of this build (the daemon, the desktop
// application and the command-line tool) as $HOME/Applications/Kestrune
// Service.app, makes the codesign stand-in ($KESTRUNE_STANDIN_DIR) trust the
// test signer, and serves over loopback HTTPS a newer Service bundle built
// from this tree and a test Agent release. It writes what the daemon and
// the application need to <data root>/update-base.env, waits until the
// daemon has installed and started that Agent, then publishes a newer test
// Agent release, so that "Check for Updates" finds both. Serves until
// SIGTERM or SIGINT, then stops the server and removes its own files.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

#include "foundation/build_settings.hpp"
#include "support/agent_release.hpp"
#include "support/download_server.hpp"
#include "support/service_release.hpp"
#include "support/signing.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

constexpr const char* bundle_name = "Kestrune Service.app";
// The update base's path on the server: the Service's manifests under
// service/, the Agent's under agent/.
constexpr const char* base_prefix = "base";
// The Agent the daemon installs first, and the newer one it is offered.
constexpr const char* first_agent_commit = "0aaa111bbb2222";
constexpr const char* first_agent_built_at = "2030-01-02 03:04:05";
constexpr const char* newer_agent_commit = "0ccc333ddd4444";
constexpr const char* newer_agent_built_at = "2030-02-02 03:04:05";
constexpr long signal_poll_ms = 200;
constexpr long ns_per_ms = 1'000'000;

// Waits for SIGTERM or SIGINT (blocked in main) for a moment; true when one came.
bool stop_signal_within(const sigset_t& stops) {
  const timespec wait{0, signal_poll_ms * ns_per_ms};
  return ::sigtimedwait(&stops, nullptr, &wait) > 0;
}

void write_env(const fs::path& file, const DownloadServer& server, const fs::path& bundle) {
  const fs::path temp = file.string() + ".tmp";
  write_file(temp, "KESTRUNE_DESKTOP_UPDATE_BASE=" + server.origin() + "/" + base_prefix + "\n" +
                       "CURL_CA_BUNDLE=" + server.ca_bundle().string() + "\n" + "KESTRUNE_RUN_BUNDLE=" +
                       bundle.string() + "\n");
  fs::rename(temp, file);
}

int serve(const fs::path& data_root, const sigset_t& stops) {
  const char* home = std::getenv("HOME");
  const char* standins = std::getenv("KESTRUNE_STANDIN_DIR");
  if (home == nullptr || standins == nullptr) {
    std::cerr << "run-update-base: HOME and KESTRUNE_STANDIN_DIR must be set\n";
    return 2;
  }
  const BundlePrograms programs{hostd_program(), gui_program(), test_program("kestrune_cli")};
  const std::string commit(build_settings::commit);
  const std::string version(build_settings::version);

  // The releases are sealed with the chain the Agent's releases use, whose
  // team is the one the product expects; the stand-in trusts its root.
  AgentRelease::trust(standins);
  const fs::path bundle = fs::path(home) / "Applications" / bundle_name;
  fs::create_directories(bundle.parent_path());
  // A copy: the update moves, changes and replaces the installed bundle.
  fs::copy(cached_service_bundle(version, commit, commit, programs), bundle, fs::copy_options::recursive);

  DownloadServer server;
  TempDir releases;
  const std::string newer_version = next_version();
  const std::string newer_commit = other_commit(1);
  const fs::path zip = cached_service_release(bundle_name, newer_version, newer_commit, newer_commit, programs,
                                              signing_chain({"--team", std::string(build_settings::expected_team_id)}));
  publish_service_release(server, base_prefix, newer_version, newer_commit, zip);
  const fs::path agent_base = server.www() / base_prefix;
  fs::create_directories(releases / "first");
  AgentRelease(releases / "first", first_agent_commit, first_agent_built_at).publish(agent_base);
  write_env(data_root / "update-base.env", server, bundle);
  std::cout << "update base: " << server.origin() << "/" << base_prefix << " offers Service " << newer_version
            << " (" << newer_commit << ")" << std::endl;

  // The newer Agent appears once the first one serves, as a release would
  // appear on the real server later.
  const fs::path current = data_root / "agent" / "current";
  while (!fs::exists(current))
    if (stop_signal_within(stops)) return 0;
  fs::create_directories(releases / "newer");
  AgentRelease(releases / "newer", newer_agent_commit, newer_agent_built_at).publish(agent_base);
  std::cout << "update base: offers the test Agent " << newer_agent_commit << std::endl;
  int signal = 0;
  ::sigwait(&stops, &signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: run-update-base <data root>\n";
    return 2;
  }
  // Both signals end the server through its destructors, never mid-write.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  try {
    return serve(argv[1], stops);
  } catch (const std::exception& e) {
    std::cerr << "run-update-base: " << e.what() << "\n";
    return 1;
  }
}
