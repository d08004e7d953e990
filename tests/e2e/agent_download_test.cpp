// A fresh data root without an Agent: the real daemon fetches the release
// from the loopback download server, verifies and stages it into slot "a"
// and starts it; without a release it says where to put the Agent by hand.
#include "support/release_daemon_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kestrune::json::Value;
using namespace testsupport;

class AgentDownload : public ReleaseDaemonFixture {
 protected:
  [[nodiscard]] Value start() const { return Value::parse(ask(R"({"id":1,"method":"start"})", 240s)); }
};

TEST_F(AgentDownload, a_fresh_data_root_downloads_stages_and_starts_the_agent) {
  const AgentRelease release(releases_.path(), "0abc123def4567", "2030-01-02 03:04:05");
  release.publish(server_.www());
  launch();

  EXPECT_EQ(start(), Value({{"id", 1}, {"result", {{"started", true}}}}));
  const fs::path slot = root_ / "agent" / "a";
  EXPECT_EQ(read_file(root_ / "agent" / "current"), "a\n");
  ASSERT_EQ(agent_.starts("a").size(), 1u);
  EXPECT_EQ(agent_.starts("a")[0]["argv"][0], (slot / "kestrune-agent").string());
  EXPECT_EQ(agent_.methods("a").front(), "initialize");
  const auto manifest = Value::parse(read_file(slot / ".kestrune-slot-files.json"));
  EXPECT_TRUE(manifest.is_array());
  EXPECT_NE(std::find(manifest.begin(), manifest.end(), Value("kestrune-agent")), manifest.end()) << manifest.dump();
  // The archive was fetched once and left no copy in the cache, and no
  // staging directory remains beside the slots.
  const auto paths = server_.requested();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/agent/" + release.filename()), 1);
  EXPECT_FALSE(fs::exists(root_ / "updates" / "downloads" / release.filename()));
  for (const auto& entry : fs::directory_iterator(root_ / "agent"))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(AgentDownload, without_a_release_start_says_where_to_place_the_agent) {
  launch();
  const Value reply = start();
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("Agent download failed: failed to fetch Agent update metadata: ")) << error;
  EXPECT_TRUE(error.ends_with(". You can manually place the verified Agent binary and helper binaries in " +
                              (root_ / "agent" / "a").string()))
      << error;
  EXPECT_TRUE(agent_.starts("a").empty());
  EXPECT_FALSE(fs::exists(root_ / "agent" / "a"));
}

}  // namespace
