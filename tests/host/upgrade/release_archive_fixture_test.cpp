// The release archives the upgrade tests are built on: what they list, and
// that their seals pass (or, when broken on purpose, fail) the same
// signature checks the daemon runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "foundation/build_settings.hpp"
#include "support/agent_release.hpp"
#include "support/test_support.hpp"
#include "update/verify.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Forty hex digits, the shape of a full SHA-1 commit id. The tests below expect this text inside
// the archive name, the main program's name and the JSON the Agent declares.
const std::string fixture_commit = "0123456789abcdef0123456789abcdef01234567";
const std::string fixture_built_at = "2030-01-02 03:04:05";

// std::getline drops the newline and adds no empty entry for a final one, so "a\nb\n" gives two
// lines and empty text gives none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and can't be
// used in a function that returns one. After a failed run the caller still gets whatever was
// printed.
std::vector<std::string> listing(const AgentRelease& release) {
  const RunResult listed = run_program({"tar", "-tzf", release.archive().string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  return lines_of(listed.out);
}

class ReleaseArchive : public ::testing::Test {
 protected:
  // The body runs once the members below are built, so the directory exists and the environment
  // variable already names it when trust() is called.
  ReleaseArchive() { AgentRelease::trust(standins_.path()); }

  // The suffix is glued onto the signing id: ".imageworker" gives the identity asked of the image
  // worker, and the default empty suffix the one asked of the main program.
  static update::ExpectedIdentity identity(const std::string& suffix = "") {
    return {std::string(build_settings::expected_team_id), std::string(build_settings::agent_signing_id) + suffix};
  }

  TempDir dir_;
  TempDir standins_;
  // Must stay declared after standins_. Members are built in declaration order and this one reads
  // that path; destruction runs in reverse, so the variable's scope ends before the directory
  // goes.
  ScopedEnv standin_env_{"KESTRUNE_STANDIN_DIR", standins_.path().string()};
};

TEST_F(ReleaseArchive, packs_a_signed_slot_tree_with_dot_slash_names) {
  const AgentRelease release(dir_.path(), fixture_commit, fixture_built_at);
  // Spelled out here instead of taken from the release, so that the naming rule itself is under
  // test.
  const std::string main = "kestrune_" + std::string(build_settings::agent_platform) + "_" + fixture_commit;
  EXPECT_EQ(release.main_name(), main);
  EXPECT_EQ(release.archive(), dir_ / ("kestrune-agent_" + std::string(build_settings::agent_platform) + "_" +
                                       fixture_commit + ".tar.gz"));
  // Compared as a whole, so order counts as well as content. Names sort within each directory:
  // "sdk/" with its contents precedes "sdk-manifest.json", although plain byte order of the full
  // paths would put "-" before "/".
  const std::vector<std::string> expected = {"./",
                                             "./claudeworker/",
                                             "./claudeworker/bridge.js",
                                             "./claudeworker/sdk/",
                                             "./claudeworker/sdk/package.json",
                                             "./claudeworker/sdk-manifest.json",
                                             "./coexist-info.json",
                                             "./imageworker/",
                                             "./imageworker/kestrune-imageworker",
                                             "./kestrune",
                                             "./" + main,
                                             "./session-viewer"};
  EXPECT_EQ(listing(release), expected);

  // The link points at the versioned Agent and the programs are listed
  // executable: what extraction reads from the verbose listing.
  const RunResult verbose = run_program({"tar", "-tvzf", release.archive().string()});
  ASSERT_EQ(verbose.exit_code, 0) << verbose.err;
  bool link_seen = false;
  for (const std::string& line : lines_of(verbose.out)) {
    // The verbose listing shows a link as "name -> target" and marks it with a leading "l" in the
    // mode column. The flag stays false both when the line is missing and when the entry has
    // another type.
    if (line.ends_with("./kestrune -> " + main)) link_seen = line.starts_with("l");
    if (line.ends_with("./" + main) || line.ends_with("./session-viewer")) {
      EXPECT_TRUE(line.starts_with("-rwx")) << line;
    }
  }
  EXPECT_TRUE(link_seen) << verbose.out;

  const RunResult digest = run_program({"sha256sum", release.archive().string()});
  // sha256sum prints 64 hex digits and then the file name, so only the first 64 characters are the
  // digest.
  EXPECT_EQ(digest.out.substr(0, 64), release.sha256());

  // The declaration the test Agent prints names this release.
  const auto info = nlohmann::json::parse(read_file(release.tree() / "coexist-info.json"));
  EXPECT_EQ(info["version"]["commit"], fixture_commit);
  EXPECT_EQ(info["version"]["build_time"], fixture_built_at);
  EXPECT_EQ(info["service_interface_version"], 2);
  EXPECT_EQ(info["coexist_schema"], 1);
  const auto sdk = nlohmann::json::parse(read_file(release.tree() / "claudeworker" / "sdk-manifest.json"));
  // JSON arrays compare in order, so bridge.js has to come first.
  EXPECT_EQ(sdk["bridge_files"], nlohmann::json::array({"bridge.js", "sdk-manifest.json"}));

  // Every native executable carries a seal the codesign stand-in accepts,
  // under the identifier its place asks for.
  EXPECT_TRUE(update::check_component_requirement(release.tree() / main, identity()));
  EXPECT_TRUE(update::check_component_requirement(release.tree() / "imageworker" / "kestrune-imageworker",
                                                  identity(".imageworker")));
  // Only the team is asked for here; unlike the two programs above, no signing identifier is
  // passed.
  EXPECT_TRUE(update::check_team_requirement(release.tree() / "session-viewer", build_settings::expected_team_id));
}

TEST_F(ReleaseArchive, announces_itself_and_publishes_for_the_download_server) {
  const AgentRelease release(dir_.path(), fixture_commit, fixture_built_at, {.tag = "v9.9.9"});
  std::string key(build_settings::agent_platform);
  // The keys in latest.txt use underscores while file names keep the dash: a platform
  // "linux-amd64" would give "filename_linux_amd64".
  std::replace(key.begin(), key.end(), '-', '_');
  EXPECT_EQ(release.latest_txt(), "component: agent\ncommit: " + fixture_commit + "\ntag: v9.9.9\nbuilt_at: " +
                                      fixture_built_at + "\nfilename_" + key + ": " + release.filename() +
                                      "\nsha256sum_" + key + ": " + release.sha256() + "\n");
  // The base address ends in a slash, and the joined address must not double it.
  const agent_update::Release announced = release.release("https://downloads.test/");
  EXPECT_EQ(announced.url, "https://downloads.test/agent/" + release.filename());
  EXPECT_EQ(announced.sha256, release.sha256());
  EXPECT_EQ(announced.platform, build_settings::agent_platform);

  // The directory layout has to mirror the announced address: both files go under agent/, where
  // the URL checked above expects the archive.
  release.publish(dir_ / "www");
  EXPECT_EQ(read_file(dir_ / "www" / "agent" / "latest.txt"), release.latest_txt());
  EXPECT_EQ(read_file(dir_ / "www" / "agent" / release.filename()), read_file(release.archive()));
}

TEST_F(ReleaseArchive, broken_pieces_are_absent_or_fail_the_signature_checks) {
  AgentRelease::Options options;
  // Two different ways to fail: the main program has no seal at all, while the image worker has
  // one from another team.
  options.main_seal = AgentRelease::Seal::none;
  options.imageworker_seal = AgentRelease::Seal::other_team;
  options.link_target = "elsewhere";
  options.session_viewer = false;
  options.claudeworker = false;
  options.coexist_info = false;
  // Set although coexist_info is off. The listing below shows the two are independent:
  // coexist-info.json is gone, yet coexist-info.sleep-ms is packed.
  options.coexist_sleep_ms = 4000;
  options.extra_files = {{.path = "tools/stray", .native = true, .seal = AgentRelease::Seal::other_team},
                         {.path = "notes.txt", .bytes = "hello"}};
  const AgentRelease release(dir_.path(), fixture_commit, fixture_built_at, options);

  const auto names = listing(release);
  for (const std::string gone : {"./session-viewer", "./claudeworker/", "./coexist-info.json"})
    EXPECT_EQ(std::count(names.begin(), names.end(), gone), 0) << gone;
  // Exactly one, so a file packed twice fails as well as a missing one.
  for (const std::string present : {"./tools/stray", "./notes.txt", "./coexist-info.sleep-ms"})
    EXPECT_EQ(std::count(names.begin(), names.end(), present), 1) << present;
  // read_symlink returns the stored text without following it, so the target needn't exist.
  EXPECT_EQ(fs::read_symlink(release.tree() / "kestrune"), "elsewhere");

  EXPECT_FALSE(update::check_component_requirement(release.tree() / release.main_name(), identity()));
  EXPECT_FALSE(update::check_component_requirement(release.tree() / "imageworker" / "kestrune-imageworker",
                                                   identity(".imageworker")));
  EXPECT_FALSE(update::check_team_requirement(release.tree() / "tools" / "stray", build_settings::expected_team_id));
  // The same file passes for its own team, which shows that the refusal above comes from the team
  // and not from an unreadable seal.
  EXPECT_TRUE(update::check_team_requirement(release.tree() / "tools" / "stray", "OTHER00001"));
}

}  // namespace
