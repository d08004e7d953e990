// A private state directory for the launchctl stand-in, per test. Jobs the
// test left loaded are booted out when it goes away, so no detached program
// outlives the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "platform/tool_paths.hpp"
#include "support/test_support.hpp"

namespace testsupport {

class LaunchctlStandin {
 public:
  explicit LaunchctlStandin(const std::filesystem::path& dir)
      : dir_(dir), env_("KESTRUNE_STANDIN_DIR", dir.string()) {
    std::filesystem::create_directories(state());
  }
  ~LaunchctlStandin() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(state() / "jobs", ec)) {
      if (entry.path().extension() != ".json") continue;
      const auto label = entry.path().stem().string();
      run_program({std::string(platform::tools::launchctl), "bootout", "gui/" + std::to_string(::geteuid()) + "/" + label});
    }
  }
  LaunchctlStandin(const LaunchctlStandin&) = delete;
  LaunchctlStandin& operator=(const LaunchctlStandin&) = delete;

  // The stand-in's own state directory.
  [[nodiscard]] std::filesystem::path state() const { return dir_ / "launchctl"; }
  // Writes a scripting file of the stand-in (relative to its state).
  void script(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories((state() / name).parent_path());
    write_file(state() / name, content);
  }
  // Runs the stand-in with these arguments.
  [[nodiscard]] RunResult run(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{std::string(platform::tools::launchctl)};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  }
  [[nodiscard]] static std::string domain() { return "gui/" + std::to_string(::geteuid()); }
  [[nodiscard]] static std::string target(const std::string& label) { return domain() + "/" + label; }

 private:
  std::filesystem::path dir_;
  ScopedEnv env_;
};

}  // namespace testsupport
