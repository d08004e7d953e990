// Signed release archives of the test Agent, laid out as the download server
// ships them: a slot tree (the Agent under its versioned name with the
// `kestrune` link, its coexistence declaration, the helper programs a slot
// holds), every native executable sealed by the test signer, packed with
// `tar -czf`. Options omit or break each piece, so tests can build the bad
// releases as easily as the good one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upgrade/release.hpp"

namespace testsupport {

class AgentRelease {
 public:
  // Who seals a native executable: the chain the stand-in trusts (team
  // `build_settings::expected_team_id`), a chain of another team under the
  // same root, or nobody.
  enum class Seal { trusted, other_team, none };

  struct File {
    // Relative to the slot root, "/" separated.
    std::string path{};
    // The content; ignored for a native file.
    std::string bytes{};
    // Listed with the owner's execute bit.
    bool executable = false;
    // A small real program instead of `bytes` (implies `executable`).
    bool native = false;
    // Only read for a native file.
    Seal seal = Seal::trusted;
  };

  struct Options {
    std::string tag = "v-test";
    // The platform in the archive's names; the build's own by default.
    std::string platform = std::string(agent_update::platform_name());

    // The Agent under "kestrune_<platform>_<commit>".
    bool main_binary = true;
    Seal main_seal = Seal::trusted;
    // The link `kestrune`; its target is the versioned name unless given.
    bool link = true;
    std::optional<std::string> link_target{};

    // `coexist-info.json` beside the Agent. Without `coexist_json` it is
    // built from the fields below; `declared_commit` empty means the
    // release's commit.
    bool coexist_info = true;
    std::optional<std::string> coexist_json{};
    std::string declared_commit{};
    std::string minimum_coexisting_version = "2020-01-01 00:00:00";
    std::uint64_t service_interface_version = 2;
    std::uint64_t coexist_schema = 1;
    // `coexist-info.sleep-ms`: the Agent waits this long before answering.
    std::optional<int> coexist_sleep_ms{};

    bool session_viewer = true;
    bool imageworker = true;
    Seal imageworker_seal = Seal::trusted;
    bool claudeworker = true;
    // A well-formed Claude worker manifest lists itself among its bridge files.
    bool sdk_manifest_lists_itself = true;

    std::vector<File> extra_files{};
    // Adds `payload.bin` of this many incompressible bytes (benchmarks).
    std::uint64_t payload_bytes = 0;
  };

  // Builds the tree in `dir`/tree and the archive in `dir`. Throws on a
  // failure of the set-up itself (a tool that does not run).
  AgentRelease(const std::filesystem::path& dir, std::string commit, std::string built_at, Options options);
  AgentRelease(const std::filesystem::path& dir, std::string commit, std::string built_at);

  [[nodiscard]] const std::string& commit() const { return commit_; }
  [[nodiscard]] const std::string& built_at() const { return built_at_; }
  [[nodiscard]] const std::string& tag() const { return options_.tag; }
  // The tree that was packed.
  [[nodiscard]] const std::filesystem::path& tree() const { return tree_; }
  [[nodiscard]] const std::filesystem::path& archive() const { return archive_; }
  // "kestrune-agent_<platform>_<commit>.tar.gz"
  [[nodiscard]] std::string filename() const;
  // Lower-case hexadecimal SHA-256 of the archive.
  [[nodiscard]] const std::string& sha256() const { return sha256_; }
  // "kestrune_<platform>_<commit>"
  [[nodiscard]] std::string main_name() const;

  // The release as the metadata document announces it from `base`.
  [[nodiscard]] agent_update::Release release(std::string_view base) const;
  // `agent/latest.txt` announcing this release.
  [[nodiscard]] std::string latest_txt() const;
  // Writes `agent/latest.txt` and the archive under `www` (the download
  // server's directory, or a local-directory base).
  void publish(const std::filesystem::path& www) const;

  // Makes the codesign stand-in whose state is `standin_dir` trust the
  // chain the releases are sealed with.
  static void trust(const std::filesystem::path& standin_dir);

 private:
  void lay_out() const;
  void write_coexist_info() const;
  void write_claudeworker() const;
  void seal_all() const;
  void pack();

  std::string commit_;
  std::string built_at_;
  Options options_;
  std::filesystem::path tree_;
  std::filesystem::path archive_;
  std::string sha256_;
};

// Seals `path` (a file) with the signer's chain for `seal` under `identifier`.
void seal_file(const std::filesystem::path& path, const std::string& identifier, AgentRelease::Seal seal);

}  // namespace testsupport
