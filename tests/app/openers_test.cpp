// The web and privacy openers: which origin they choose, and that "open"
// really receives it (the stand-in logs every call).
#include "openers.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "foundation/build_settings.hpp"
#include "foundation/rollout.hpp"
#include "platform/tool_paths.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// The failure texts are compared verbatim, so a change of wording in the openers must be repeated
// here.
constexpr std::string_view not_https = "仅允许打开 HTTPS 官方入口地址";
constexpr std::string_view invalid = "无效的 Web 入口地址";
constexpr std::string_view foreign = "仅允许打开当前环境对应的官方 Web 端地址";

const std::string global_domain(build_settings::global_domain);
const std::string cn_domain(build_settings::cn_domain);
// The two origins are computed from the domain strings above. Objects in one source file are
// initialised in the order they are written, so the domains must stay first.
const std::string global_origin = rollout::official_web_origin(global_domain);
const std::string cn_origin = rollout::official_web_origin(cn_domain);

TEST(CloudWebOrigin, chooses_an_origin_of_the_cloud_in_force) {
  // The mixed-case host, the port and the path each test one step: the expected origin has the
  // host in lower case, keeps 8443 and drops /some/path.
  const std::string custom = "https://Cloud.Test:8443/some/path";
  struct Case {
    std::optional<std::string> requested;
    std::string current;
    std::string expected;  // the origin, or the failure text
  };
  const std::vector<Case> cases = {
      {std::nullopt, custom, "https://cloud.test:8443"},
      {"  ", custom, "https://cloud.test:8443"},
      {"https://www." + global_domain + "/a/b?c=d#e", custom, global_origin},
      {"https://API." + cn_domain + "/x", custom, cn_origin},
      {"https://APP." + global_domain, custom, global_origin},
      {"https://cloud.test:8443/other", custom, "https://cloud.test:8443"},
      {"https://cloud.test:9443", custom, std::string(foreign)},
      {"https://evil.example", custom, std::string(foreign)},
      {"HTTPS://www." + global_domain, custom, std::string(not_https)},
      {"http://www." + global_domain, custom, std::string(not_https)},
      {"https://user@www." + global_domain, custom, std::string(invalid)},
      {"https:///path", custom, std::string(invalid)},
      {"https://a\tb", custom, std::string(invalid)},
      // An http cloud refuses every open, even an official one.
      {"https://www." + global_domain, "http://cloud.test", std::string(not_https)},
      {std::nullopt, "http://cloud.test", std::string(not_https)},
  };
  for (const auto& c : cases) {
    // The result holds either the origin or the failure text, and the next line reduces both to
    // one string, so a single expected column serves both outcomes.
    const auto chosen = openers::resolve_cloud_web_url(c.requested, c.current);
    EXPECT_EQ(chosen ? *chosen : chosen.error(), c.expected) << c.requested.value_or("(none)") << " on " << c.current;
  }
}

// A data root with a configured cloud and the stand-ins' state of its own.
class Openers : public ::testing::Test {
 protected:
  // The argument lists "open" was called with, once `count` calls arrived.
  std::vector<nlohmann::json> calls(std::size_t count) {
    // The log holds one JSON array per call, one call per line.
    const fs::path log = root_ / "standins" / "open.log";
    std::vector<nlohmann::json> out;
    testsupport::wait_until(
        [&] {
          // Each poll reads the log from its start again, so the entries of the poll before must
          // go or they would be counted twice.
          out.clear();
          std::ifstream in(log);
          for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
          // Extra calls also end the wait, and a timeout returns whatever arrived, so the caller
          // has to compare the content and not rely on the number asked for.
          return out.size() >= count;
        },
        std::chrono::seconds(20));
    return out;
  }

  // Members are initialised in the order they are declared, and the next one builds its path from
  // this directory, so this must stay first.
  TempDir root_;
  ScopedEnv standins_{"KESTRUNE_STANDIN_DIR", (root_ / "standins").string()};
  ScopedEnv cloud_{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", "https://cloud.test"};
};

TEST_F(Openers, open_the_chosen_origin_and_the_named_pane) {
  // With no request the configured cloud is opened, here the address set by the fixture.
  EXPECT_EQ(openers::open_cloud_web(std::nullopt, root_.path()), "https://cloud.test");
  EXPECT_EQ(openers::open_cloud_web("https://www." + global_domain + "/p?q", root_.path()), global_origin);
  // A refused address must not start "open" at all. The five calls expected below are the two
  // accepted web openings and the three panes, so a call made for this one would show up as an
  // extra URL.
  EXPECT_EQ(testsupport::error_of(openers::open_cloud_web("https://other.test", root_.path())), foreign);
  EXPECT_TRUE(openers::open_permission_pane("privacy"));
  EXPECT_TRUE(openers::open_permission_pane("full_disk"));
  EXPECT_TRUE(openers::open_permission_pane("files"));
  // Pane names match exactly: a capital letter, a leading space or an empty name is refused.
  for (const std::string_view pane : {"Privacy", " files", ""})
    EXPECT_EQ(testsupport::error_of(openers::open_permission_pane(pane)), "未知的权限设置入口") << pane;

  // Each opener starts its own "open" and does not wait for it, so the
  // calls may arrive in any order.
  auto logged = calls(5);
  std::vector<std::string> urls;
  for (const auto& call : logged) {
    // The URL has to be the sole argument. The assertion also guards the index in the next line.
    ASSERT_EQ(call.size(), 1u) << call.dump();
    urls.push_back(call[0]);
  }
  // Both lists are sorted because the order of arrival is not fixed, and comparing whole lists
  // still catches a missing, extra or repeated call.
  std::ranges::sort(urls);
  std::vector<std::string> expected = {
      "https://cloud.test", global_origin,
      "x-apple.systempreferences:com.apple.preference.security?Privacy",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles",
      "x-apple.systempreferences:com.apple.preference.security?Privacy_FilesAndFolders"};
  std::ranges::sort(expected);
  EXPECT_EQ(urls, expected);
}

// Checks the program that the other tests rely on. Because it fails for an unknown scheme with
// exit code 1 and a message, it does not simply accept whatever it is given.
TEST_F(Openers, open_standin_hands_on_only_the_schemes_it_has_handlers_for) {
  const std::string open(platform::tools::open);
  EXPECT_EQ(testsupport::run_program({open, "https://cloud.test"}).exit_code, 0);
  EXPECT_EQ(testsupport::run_program({open, "x-apple.systempreferences:com.apple.preference.security?Privacy"}).exit_code,
            0);
  const auto unknown = testsupport::run_program({open, "gopher://x"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.err, "No application knows how to open URL gopher://x\n");
}

}  // namespace
