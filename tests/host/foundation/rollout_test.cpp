/*
 * Covers the rollout bucket kept in a file and the choice and order of download servers. A bucket
 * is a number from 0 to 99 that is created once and then read back, so it stays the same between
 * calls. The host of an origin, or failing that the locale, decides whether the cn side is
 * preferred, and ordered_download_bases puts the official bases in order of preference.
 * rewrite_url_origin then carries a download path over to another base.
 */
#include "foundation/rollout.hpp"

#include <sys/stat.h>

#include "foundation/build_settings.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {
const std::string cn_base = "https://download." + std::string(build_settings::cn_domain);
const std::string global_base = "https://download." + std::string(build_settings::global_domain);
}  // namespace

TEST(RolloutBucket, reads_valid_files_and_replaces_invalid_ones) {
  TempDir dir;
  // Neither level exists, so the call has to create both.
  const fs::path root = dir / "new/root";
  auto made = rollout::load_or_create_bucket(root);
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_LT(*made, 100);
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "rollout-bucket").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The stored form is the decimal number and a newline.
  EXPECT_EQ(testsupport::read_file(root / "rollout-bucket"), std::to_string(*made) + "\n");
  EXPECT_EQ(rollout::load_or_create_bucket(root), made);  // stable

  struct Case {
    std::string content;
    int bucket;  // -1: replaced by a fresh one
  };
  // White space around the number and a leading plus are accepted, and 100 is the first value out
  // of range. 300 also catches narrowing before the range check: in eight bits it would wrap to
  // 300 - 256 = 44 and look valid.
  const Case cases[] = {{" 42 \n", 42}, {"+7", 7}, {"0", 0}, {"99", 99}, {"100", -1},
                        {"-1", -1},     {"ab", -1}, {"", -1}, {"300", -1}};
  for (const Case& c : cases) {
    testsupport::write_file(root / "rollout-bucket", c.content);
    auto bucket = rollout::load_or_create_bucket(root);
    ASSERT_TRUE(bucket.has_value()) << c.content;
    if (c.bucket >= 0) {
      EXPECT_EQ(*bucket, c.bucket) << c.content;
      // A valid file is not rewritten, even in a form the module would not write itself: " 42 \n"
      // keeps its blanks.
      EXPECT_EQ(testsupport::read_file(root / "rollout-bucket"), c.content);
    } else {
      EXPECT_EQ(testsupport::read_file(root / "rollout-bucket"), std::to_string(*bucket) + "\n") << c.content;
    }
  }
}

TEST(RolloutBucket, failures_leave_no_partial_state) {
  TempDir dir;
  testsupport::write_file(dir / "file", "x");
  EXPECT_TRUE(testsupport::error_of(rollout::load_or_create_bucket(dir / "file/root")).starts_with("failed to create data directory: "));
  // Failing to read is not the same as invalid content: it is reported, and nothing is replaced.
  fs::create_directories(dir / "root/rollout-bucket/inner");  // a directory where the file should be
  auto bucket = rollout::load_or_create_bucket(dir / "root");
  ASSERT_FALSE(bucket.has_value());
  EXPECT_TRUE(bucket.error().starts_with("failed to read local rollout bucket: ")) << bucket.error();
  // This would be gone if the call had cleared the way for a fresh file.
  EXPECT_TRUE(fs::is_directory(dir / "root/rollout-bucket/inner"));
}

TEST(OriginPreference, host_family_then_locale) {
  const std::string cn = std::string(build_settings::cn_domain);
  const std::string global = std::string(build_settings::global_domain);
  struct Case {
    std::string origin, locale;
    bool cn;
  };
  // A host on one of the two domains decides first, so a global host stays global under zh_CN.
  // Another host or an empty origin leaves it to the locale. User name, port, path and the letter
  // case of the scheme do not matter. Among locales the zh_CN and zh_Hans forms count, with a
  // hyphen or an underscore; zh alone and zh_TW do not.
  const Case cases[] = {
      {"https://user@app." + cn + ":8443/x", "en_US", true},
      {"  HTTP://" + cn, "en", true},
      {"https://app." + global, "zh_CN.UTF-8", false},
      {"https://other.example", "zh_CN.UTF-8", true},
      {"https://x" + cn, "en", false},  // not a subdomain
      {"ftp://app." + cn, "en", false},
      {"", "zh-Hans-CN", true},
      {"", "ZH_HANS", true},
      {"", " zh_cn ", true},
      {"", "zh_TW", false},
      {"", "zh", false},
      {"", "en_US", false},
  };
  for (const Case& c : cases) EXPECT_EQ(rollout::prefer_cn_origin(c.origin, c.locale), c.cn) << c.origin << " / " << c.locale;
}

TEST(OriginPreference, system_locale_skips_blank_variables) {
  // LC_ALL ranks first but is blank, and LC_MESSAGES is unset, so LANG is reached.
  ScopedEnv all("LC_ALL", "   ");
  ScopedEnv messages("LC_MESSAGES", std::nullopt);
  ScopedEnv lang("LANG", "zh_CN.UTF-8");
  EXPECT_EQ(rollout::system_locale(), "zh_CN.UTF-8");
  // A second guard on a variable that already has one. Locals are destroyed in reverse order, so
  // the values unwind correctly.
  ScopedEnv messages2("LC_MESSAGES", " fr_FR ");
  // Returned with its blanks; prefer_cn_origin trims the locale itself.
  EXPECT_EQ(rollout::system_locale(), " fr_FR ");
  ScopedEnv none("LANG", std::nullopt);
  ScopedEnv none2("LC_MESSAGES", "");
  EXPECT_EQ(rollout::system_locale(), "");
}

TEST(DownloadBases, orders_official_bases_and_dedups_others) {
  // An official base brings in both official ones, and the extra base is dropped. The locale sets
  // the order, so en_US puts global first although the cn base was given.
  EXPECT_EQ(rollout::ordered_download_bases(cn_base + "//", "", "en_US", {"https://extra"}),
            (std::vector<std::string>{global_base, cn_base}));
  EXPECT_EQ(rollout::ordered_download_bases(" " + global_base, "", "zh_CN", {}),
            (std::vector<std::string>{cn_base, global_base}));
  {
    ScopedEnv lang("LC_ALL", "zh_Hans");
    // A blank locale argument falls back to the system locale, here set through LC_ALL.
    EXPECT_EQ(rollout::ordered_download_bases(global_base, "", "  ", {}), (std::vector<std::string>{cn_base, global_base}));
  }
  EXPECT_EQ(rollout::ordered_download_bases("https://mirror/", "", "", {"https://mirror", " https://b// ", "", "https://b"}),
            (std::vector<std::string>{"https://mirror", "https://b"}));
  // A base that is empty after trimming gives an empty list; the extras are not used alone.
  EXPECT_TRUE(rollout::ordered_download_bases(" / ", "", "", {"https://b"}).empty());
}

TEST(DownloadBases, rewrites_url_origin) {
  // The path and query are kept as they are; the scheme comes from the new base, which loses its
  // end slashes.
  EXPECT_EQ(rollout::rewrite_url_origin("https://a.example/x/y.zip?q=1", "http://b.example//"), "http://b.example/x/y.zip?q=1");
  EXPECT_EQ(testsupport::error_of(rollout::rewrite_url_origin("https://a.example", "http://b")), "download URL missing path");
  EXPECT_EQ(testsupport::error_of(rollout::rewrite_url_origin("ftp://a/x", "http://b")), "invalid download URL");
  // The scheme must be in lower case here, while prefer_cn_origin also accepts HTTP.
  EXPECT_EQ(testsupport::error_of(rollout::rewrite_url_origin("HTTPS://a/x", "http://b")), "invalid download URL");
}
