/*
 * Pins how the data root, the Agent and daemon executables, the cloud origin and the update base
 * are resolved from environment variables, files under the root and the locale. Most tests that
 * depend on the environment begin with a CleanEnv, so a developer's own settings cannot leak in,
 * and then set single variables through ScopedEnv, often in an inner block that ends the change. A
 * TempDir serves as the data root or the home. Several tests rewrite the same file step by step,
 * so the order of their statements matters: later expectations rest on the files and variables
 * left by earlier lines.
 */
#include "foundation/config_paths.hpp"

#include "foundation/build_settings.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Taken from the build settings, so the tests follow the domains of the build. These are bare
// hosts; the tests add the scheme.
const std::string cn_host = "app." + std::string(build_settings::cn_domain);
const std::string global_host = "app." + std::string(build_settings::global_domain);

// Clears every variable the module reads, for the scope.
struct CleanEnv {
  // nullopt unsets the variable, which is not the same as setting it to an empty text;
  // DataRoot.override_rules checks both.
  ScopedEnv root{"KESTRUNE_DESKTOP_DATA_ROOT", std::nullopt};
  ScopedEnv agent{"KESTRUNE_DESKTOP_AGENT_BINARY", std::nullopt};
  ScopedEnv hostd{"KESTRUNE_DESKTOP_HOSTD_BINARY", std::nullopt};
  ScopedEnv cloud{"KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt};
  ScopedEnv update{"KESTRUNE_DESKTOP_UPDATE_BASE", std::nullopt};
  // The web origin falls back to the locale, so a developer's zh_CN shell would otherwise turn an
  // expected global origin into the cn one.
  ScopedEnv lc_all{"LC_ALL", std::nullopt};
  ScopedEnv lc_messages{"LC_MESSAGES", std::nullopt};
  ScopedEnv lang{"LANG", std::nullopt};
};

}  // namespace

TEST(DataRoot, override_rules) {
  CleanEnv clean;
  TempDir home;
  // Points the home at a scratch directory, so the default root is known and the real one plays no
  // part.
  ScopedEnv set_home("HOME", home.path().string());
  EXPECT_EQ(config_paths::data_root(), home.path() / ".kestrune");
  {
    // Set but empty counts as unset and gives the default root.
    ScopedEnv empty("KESTRUNE_DESKTOP_DATA_ROOT", "");
    EXPECT_EQ(config_paths::data_root(), home.path() / ".kestrune");
  }
  {
    ScopedEnv relative("KESTRUNE_DESKTOP_DATA_ROOT", "rel/root");
    EXPECT_EQ(config_paths::data_root().error(), "data root must be an absolute path without parent traversal");
  }
  {
    // a/../b would tidy up to b inside the home, yet it is refused: the parent step is looked for
    // before the path is normalised.
    ScopedEnv traversal("KESTRUNE_DESKTOP_DATA_ROOT", (home.path() / "a/../b").string());
    EXPECT_EQ(config_paths::data_root().error(), "data root must be an absolute path without parent traversal");
  }
  {
    // Doubled slashes and single dots are tidied, not refused: other//./root becomes other/root.
    // The directory does not exist, and that is no error.
    ScopedEnv absolute("KESTRUNE_DESKTOP_DATA_ROOT", (home.path() / "other//./root").string());
    EXPECT_EQ(config_paths::data_root(), home.path() / "other/root");
    // The home is needed even with a valid absolute override, as validate_data_root checks a
    // candidate against it.
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(config_paths::data_root().error(), "user home directory unavailable");
  }
}

TEST(DataRoot, resolves_missing_components_and_links) {
  TempDir dir;
  // The temporary directory may itself lie behind a link; without this the expected paths would
  // differ from the resolved ones.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directory(real / "target");
  fs::create_directory_symlink(real / "target", real / "link");
  fs::create_symlink(real / "nowhere", real / "dangling");
  EXPECT_EQ(config_paths::resolve_root(real / "link"), real / "target");
  // The part that exists is resolved through its links and the missing rest is appended, so a root
  // can be named before it is created.
  EXPECT_EQ(config_paths::resolve_root(real / "link/new/deeper"), real / "target/new/deeper");
  // A dangling link is an entry that exists but leads nowhere, so it is an error and not a missing
  // component to append.
  auto dangling = config_paths::resolve_root(real / "dangling");
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().starts_with("failed to resolve data root: No such file or directory")) << dangling.error();
  write_file(real / "file", "x");
  // Going down through a regular file must not pass for a missing component. The message says read
  // where the dangling link's says resolve, which keeps the two failures apart.
  auto through_file = config_paths::resolve_root(real / "file/below");
  ASSERT_FALSE(through_file.has_value());
  EXPECT_TRUE(through_file.error().starts_with("failed to read data root: Not a directory")) << through_file.error();
}

TEST(DataRoot, refuses_development_instance_directory) {
  TempDir home;
  const fs::path h = fs::canonical(home.path());
  fs::create_directories(h / ".kestrune/dev/inner");
  fs::create_directory_symlink(h / ".kestrune/dev/inner", h / "sneaky");
  const std::string refused = "release build cannot use a development instance directory";
  // Links are resolved before the comparison, so sneaky, which leads into .kestrune/dev, is
  // refused like the plain path. The same holds for paths below either one that do not exist yet.
  for (const fs::path& candidate : {h / ".kestrune/dev", h / ".kestrune/dev/x/y", h / "sneaky", h / "sneaky/more"})
    EXPECT_EQ(testsupport::error_of(config_paths::validate_data_root(h, candidate)), refused) << candidate;
  // The comparison goes by whole path components: devx begins with the text dev but is a sibling
  // directory.
  EXPECT_EQ(config_paths::validate_data_root(h, h / ".kestrune/devx"), h / ".kestrune/devx");
  // nullopt stands for no override and gives the default root.
  EXPECT_EQ(config_paths::validate_data_root(h, std::nullopt), h / ".kestrune");
}

TEST(AgentBinary, slot_record_selects_executable) {
  CleanEnv clean;
  TempDir root;
  // A missing record means slot a. The executable itself is not checked, since nothing exists
  // under this root yet.
  EXPECT_EQ(config_paths::agent_binary_for_root(root.path()), root.path() / "agent/a/kestrune-agent");
  fs::create_directory(root / "agent");
  struct Case {
    std::string content;
    std::string result;
  };
  // An empty result marks a record that must be refused. Surrounding white space is trimmed, so
  // "b\n" gives b, but an empty record is an error, unlike a missing one.
  const Case cases[] = {{"b\n", "b"}, {" a ", "a"}, {"c", ""}, {"ab", ""}, {"", ""}};
  for (const Case& c : cases) {
    write_file(root / "agent/current", c.content);
    auto binary = config_paths::agent_binary_for_root(root.path());
    if (c.result.empty())
      EXPECT_EQ(testsupport::error_of(binary), "invalid Agent current slot record") << c.content;
    else
      EXPECT_EQ(binary, root.path() / "agent" / c.result / "kestrune-agent") << c.content;
  }
  // A directory in place of the record fails to read for a reason other than absence, so it must
  // be reported and not turned into slot a.
  fs::remove(root / "agent/current");
  fs::create_directory(root / "agent/current");
  EXPECT_TRUE(testsupport::error_of(config_paths::agent_binary_for_root(root.path())).starts_with("failed to read Agent current slot: "));
  // The override wins even though the unreadable record is still in place, and its spaces are kept
  // as part of the path.
  ScopedEnv agent("KESTRUNE_DESKTOP_AGENT_BINARY", " /opt/agent ");
  EXPECT_EQ(config_paths::agent_binary_for_root(root.path()), fs::path(" /opt/agent "));
}

TEST(CloudOrigin, production_cloud_test) {
  struct Case {
    std::string text;
    bool prod;
  };
  const std::string global = std::string(build_settings::global_domain);
  const std::string cn = std::string(build_settings::cn_domain);
  // The rows fix the accepted form: lower-case https, then app or app-label under one of the two
  // domains, then nothing but slashes. A label may hold inner hyphens, as x--y does, but may not
  // be empty or begin or end with one, and dots and underscores are refused. Upper case is
  // accepted in the host but not in the scheme. Empty text and a trimmed AUTO count as production
  // too.
  const Case cases[] = {
      {"", true},
      {"  AUTO  ", true},
      {"https://" + global_host, true},
      {"https://" + cn_host + "///", true},
      {"HTTPS://" + global_host, false},
      {"https://" + global_host + ":443", false},
      {"https://" + global_host + "/path", false},
      {"https://" + global_host + "?q", false},
      {"https://u@" + global_host, false},
      {"http://" + global_host, false},
      {"https://APP." + global, true},
      {"https://app-preview-1." + global, true},
      {"https://app-pr." + cn, true},
      {"https://app-." + global, false},
      {"https://app-x--y." + global, true},
      {"https://app--x." + global, false},
      {"https://app-x-." + global, false},
      {"https://app-a.b." + global, false},
      {"https://app-x_y." + global, false},
      {"https://web." + global, false},
      {"https://", false},
      {"https://app.other.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ(config_paths::is_prod_cloud_origin(c.text), c.prod) << c.text;
}

TEST(CloudOrigin, override_and_effective_values) {
  CleanEnv clean;
  TempDir root;
  EXPECT_EQ(config_paths::service_cloud_override(root.path()), std::nullopt);
  EXPECT_EQ(config_paths::effective_cloud_base_url(root.path()), "");
  // agent.toml is used as long as nothing ranks above it, and its value is trimmed.
  write_file(root / "agent.toml", "[agent]\ncloud_base_url = \" https://agent.example \"\n");
  EXPECT_EQ(config_paths::effective_cloud_base_url(root.path()), "https://agent.example");
  // The service settings outrank agent.toml, which is still on disk with its own address.
  write_file(root / "service.toml", "cloud_base_url = \" https://settings.example \"\n");
  EXPECT_EQ(config_paths::service_cloud_override(root.path()), "https://settings.example");
  EXPECT_EQ(config_paths::effective_web_origin(root.path()), "https://settings.example");
  write_file(root / "service.toml", "theme = \"bad\"\n");  // failed settings count as no override
  EXPECT_EQ(config_paths::service_cloud_override(root.path()), std::nullopt);
  // The environment outranks both files. Auto is reported as an override in its own letters, yet
  // the effective address is empty: it hides the one in agent.toml instead of falling through to
  // it.
  ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", " Auto ");
  EXPECT_EQ(config_paths::service_cloud_override(root.path()), "Auto");
  EXPECT_EQ(config_paths::effective_cloud_base_url(root.path()), "");
  EXPECT_EQ(config_paths::cloud_base_url(), "");
}

// An Agent configuration nested past the bound reads as no configuration
// (as any unreadable one does) instead of overflowing the TOML reader.
TEST(CloudOrigin, agent_config_nested_past_the_bound_gives_no_cloud) {
  CleanEnv clean;
  TempDir root;
  std::string deep = "a";
  // Starts at 1 because deep already holds one key, which makes 60,000 components.
  for (int i = 1; i < 60'000; ++i) deep += ".a";
  const std::string agent = "[agent]\ncloud_base_url = \"https://agent.example\"\n";
  // Three ways to nest: a table header, a dotted key and an array-of-tables header. Each text
  // opens with a valid cloud address, so an empty result shows that the whole file is dropped and
  // not read up to the deep part.
  for (const std::string& text : {agent + "[" + deep + "]\n", agent + deep + " = 1\n", agent + "[[" + deep + "]]\n"}) {
    write_file(root / "agent.toml", text);
    EXPECT_EQ(config_paths::effective_cloud_base_url(root.path()), "");
  }
}

TEST(CloudOrigin, web_origin_falls_back_to_cache_then_locale) {
  CleanEnv clean;
  TempDir root;
  const std::string global_origin = "https://" + global_host;
  const std::string cn_origin = "https://" + cn_host;
  EXPECT_EQ(config_paths::effective_web_origin(root.path()), global_origin);
  {
    ScopedEnv lang("LANG", "zh_CN.UTF-8");
    EXPECT_EQ(config_paths::effective_web_origin(root.path()), cn_origin);
  }
  fs::create_directories(root / "realms/prod");
  const std::string preview = "https://app-beta." + std::string(build_settings::global_domain);
  // The blank before the address shows that the cached value is trimmed. A preview host is
  // accepted from the cache.
  write_file(root / "realms/prod/network-directory-cache.json", "{\"active_origin\":\" " + preview + " \"}");
  EXPECT_EQ(config_paths::effective_web_origin(root.path()), preview);
  // An origin outside the two domains is ignored, and the locale, now unset again, decides.
  write_file(root / "realms/prod/network-directory-cache.json", "{\"active_origin\":\"https://evil.example\"}");
  EXPECT_EQ(config_paths::effective_web_origin(root.path()), global_origin);
  // A doubled key with values that are not strings leads to the fallback, not to a failure.
  write_file(root / "realms/prod/network-directory-cache.json", "{\"active_origin\":1,\"active_origin\":2}");
  EXPECT_EQ(config_paths::effective_web_origin(root.path()), global_origin);
}

TEST(Executables, hostd_gui_and_update_base) {
  CleanEnv clean;
  {
    ScopedEnv hostd("KESTRUNE_DESKTOP_HOSTD_BINARY", " /x/hostd ");
    EXPECT_EQ(config_paths::hostd_binary(), fs::path(" /x/hostd "));
  }
  {
    // A blank override counts as unset, although one with text keeps its spaces.
    ScopedEnv blank("KESTRUNE_DESKTOP_HOSTD_BINARY", "  ");
    // The test program lives in tests/; the daemon in its parent directory.
    EXPECT_EQ(config_paths::hostd_binary(), testsupport::build_dir() / "kestrune-desktop-hostd");
  }
  // Having no GUI program to name is an ordinary result here, given as nullopt.
  EXPECT_EQ(config_paths::gui_binary(), std::nullopt);
  EXPECT_EQ(config_paths::update_base(), "https://download." + std::string(build_settings::cn_domain));
  // Neither the blanks nor the last slash are removed; rollout::ordered_download_bases trims both
  // from the bases it is given.
  ScopedEnv update("KESTRUNE_DESKTOP_UPDATE_BASE", " http://127.0.0.1:9/ ");
  EXPECT_EQ(config_paths::update_base(), " http://127.0.0.1:9/ ");
}
