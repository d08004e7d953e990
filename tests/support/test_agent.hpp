// The test Agent's files in a data root: scripting it and reading what it
// saw (tests/agent/main.cpp describes the files).
#pragma once

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "process/process_identity.hpp"
#include "support/test_support.hpp"

namespace testsupport {

// True once the process has exited: a zombie counts as gone.
inline bool gone(std::uint32_t pid) { return process_identity::exited_process(pid); }

// One JSON value per line of a file; an empty list when it does not exist.
inline std::vector<nlohmann::json> read_jsonl(const std::filesystem::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

class TestAgentFiles {
 public:
  // The test Agent's directory of the data root (the default one).
  explicit TestAgentFiles(const std::filesystem::path& data_root) : dir_(data_root / "test-agent") {}

  // Scripts the Agents that start in the slot from now on.
  void script(const std::string& slot, const nlohmann::json& script) const {
    std::filesystem::create_directories(dir_);
    write_file(dir_ / ("script-" + slot + ".json"), script.dump());
  }
  // One entry per Agent start in the slot.
  [[nodiscard]] std::vector<nlohmann::json> starts(const std::string& slot) const {
    return read_jsonl(dir_ / ("starts-" + slot + ".jsonl"));
  }
  // One entry per request the slot's Agents received.
  [[nodiscard]] std::vector<nlohmann::json> calls(const std::string& slot) const {
    return read_jsonl(dir_ / ("calls-" + slot + ".jsonl"));
  }
  // The methods of `calls`, in order.
  [[nodiscard]] std::vector<std::string> methods(const std::string& slot) const {
    std::vector<std::string> names;
    for (const auto& call : calls(slot)) names.push_back(call["method"].get<std::string>());
    return names;
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// A fixture whose tests run test Agents in a fresh data root, with the
// stand-ins' state and the Agent's files kept apart from every other test.
class AgentFixture : public ::testing::Test {
 protected:
  TempDir root_;
  TempDir standins_;
  ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", standins_.path().string()};
  // What the code under test reads from the process's own data root (the
  // rollout bucket of a release check) is this root's, not the user's.
  ScopedEnv data_root_env_{"KESTRUNE_DESKTOP_DATA_ROOT", root_.path().string()};
  ScopedEnv cloud_env_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv agent_dir_env_{"KESTRUNE_TEST_AGENT_DIR", std::nullopt};
  TestAgentFiles agent_{root_.path()};
};

}  // namespace testsupport
