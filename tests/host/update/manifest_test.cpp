// latest.json, the rollout gate, validation, version and time order, the
// installed bundle's identity, and the fetch from a real loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include "base/stop_token.hpp"
#include "foundation/build_settings.hpp"
#include "support/download_server.hpp"
#include "support/test_support.hpp"
#include "update/manifest.hpp"
#include "update/update_check.hpp"

namespace {

using namespace testsupport;
using nlohmann::json;

// Sixty-four characters, the length of a SHA-256 written in hex, so fixtures that carry it get
// past the length check that turns away "abc" below.
const std::string digest(64, 'a');

// Holds five keys and leaves out built_at, min_macos, size and rollout, so a test that needs one
// of those adds it itself. The default URL uses the reserved .invalid domain, which never
// resolves.
json manifest_json(const std::string& version, const std::string& url = "https://example.invalid/a.zip") {
  return json{{"version", version}, {"arch", "arm64"}, {"commit", "abc1234"}, {"url", url}, {"sha256", digest}};
}

// A manifest that validate_manifest accepts on macOS 13.0 or later. Tests change a field or two of
// it, so a failure can be traced to that change. The architecture comes from the build settings
// because a fixed one would fail validation on hosts built for another.
update::UpdateManifest valid_manifest() {
  return update::UpdateManifest{.version = "2.0.0",
                                .arch = std::string(build_settings::architecture),
                                .commit = "abc",
                                .built_at = std::nullopt,
                                .min_macos = "13.0",
                                .url = "https://example.invalid/a.zip",
                                .sha256 = digest,
                                .size = std::nullopt};
}

// The outer manifest is 1.0.0 and the candidate 9.9.9, so the parsed version alone tells which was
// taken. A closed gate is not an error: parsing still succeeds and yields the outer manifest.
TEST(Manifest, rollout_gate_takes_candidate_only_when_every_condition_holds) {
  struct Case {
    // Given as a brace list: nlohmann turns a list of pairs that start with a string into an
    // object. The nullptr row becomes a JSON null and behaves like a manifest without a rollout.
    json rollout;
    // Streamed into the failure message as a number; a std::uint8_t would print there as a
    // character. The cast in the loop is lossless, since the values stay within 0 to 100.
    int bucket;
    bool early;
    std::string expected;
  };
  const json candidate = manifest_json("9.9.9");
  // The bucket must be below the percentage: at 30 percent bucket 29 gets the candidate and bucket
  // 30 does not. Early access lifts only that comparison, as percent 0 with bucket 0 shows. It
  // does not help against a paused rollout, a percentage of 101 or a bucket of 100.
  const Case cases[] = {
      {{{"percent", 100}, {"candidate", candidate}}, 99, false, "9.9.9"},
      {{{"percent", 0}, {"candidate", candidate}}, 0, false, "1.0.0"},
      {{{"percent", 0}, {"candidate", candidate}}, 0, true, "9.9.9"},
      {{{"percent", 30}, {"candidate", candidate}}, 29, false, "9.9.9"},
      {{{"percent", 30}, {"candidate", candidate}}, 30, false, "1.0.0"},
      {{{"percent", 101}, {"candidate", candidate}}, 0, true, "1.0.0"},
      {{{"percent", 100}, {"paused", true}, {"candidate", candidate}}, 0, true, "1.0.0"},
      {{{"percent", 100}, {"candidate", candidate}}, 100, true, "1.0.0"},
      {nullptr, 0, true, "1.0.0"},
  };
  for (const Case& c : cases) {
    json body = manifest_json("1.0.0");
    body["rollout"] = c.rollout;
    auto parsed = update::parse_manifest_with_rollout(body.dump(), static_cast<std::uint8_t>(c.bucket), c.early);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->version, c.expected) << c.rollout.dump() << " bucket " << c.bucket;
  }
}

// A field of the wrong kind or range fails the whole document, even inside the rollout block.
// Compare percent 256, which is refused here, with 101 in the gate test, which parses and merely
// closes the gate.
TEST(Manifest, invalid_documents_fail_with_the_readers_text) {
  struct Case {
    std::string body;
    // Text the error must contain, here the offending key. Empty accepts any error after the
    // common prefix, because find("") returns 0.
    std::string names;
  };
  json no_candidate = manifest_json("1.0.0");
  no_candidate["rollout"] = {{"percent", 5}};
  json big_percent = manifest_json("1.0.0");
  big_percent["rollout"] = {{"percent", 256}, {"candidate", manifest_json("2.0.0")}};
  json fraction = manifest_json("1.0.0");
  fraction["rollout"] = {{"percent", 12.5}, {"candidate", manifest_json("2.0.0")}};
  json negative = manifest_json("1.0.0");
  negative["rollout"] = {{"percent", -1}, {"candidate", manifest_json("2.0.0")}};
  json no_url = manifest_json("1.0.0");
  no_url.erase("url");
  json bad_size = manifest_json("1.0.0");
  bad_size["size"] = -5;
  // The row with two "version" keys is complete otherwise, so the duplicate is what makes it fail.
  const Case cases[] = {
      {no_candidate.dump(), "candidate"},
      {big_percent.dump(), "percent"},
      {fraction.dump(), "percent"},
      {negative.dump(), "percent"},
      {no_url.dump(), "url"},
      {bad_size.dump(), "size"},
      {R"({"version":"1.0.0","version":"1.0.1","arch":"arm64","commit":"c","url":"u","sha256":"s"})", "version"},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    auto parsed = update::parse_manifest_with_rollout(c.body, 0, true);
    ASSERT_FALSE(parsed) << c.body;
    EXPECT_TRUE(parsed.error().starts_with("update metadata is not valid JSON: ")) << parsed.error();
    EXPECT_NE(parsed.error().find(c.names), std::string::npos) << parsed.error();
  }
}

// A null built_at reads the same as a missing one, and a missing min_macos becomes "13.0".
TEST(Manifest, optional_fields_take_their_defaults_and_unknown_keys_are_ignored) {
  json body = manifest_json("1.0.0");
  body["extra"] = {1, 2};
  body["built_at"] = nullptr;
  body["size"] = 10;
  auto parsed = update::parse_manifest_with_rollout(body.dump(), 0, false);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->min_macos, "13.0");
  EXPECT_FALSE(parsed->built_at);
  EXPECT_EQ(parsed->size, 10u);
}

// Rows with two faults pin the order of the checks: "1..2" with an empty URL reports the version,
// and commit "..." with architecture ppc reports the commit.
TEST(Manifest, validation_checks_in_order_with_its_texts) {
  TempDir standins;
  // Directs the lookup of the system version to this directory, where each case writes its own
  // sw_vers. Declared after the directory, so it is destroyed first and the variable does not
  // outlive what it names.
  ScopedEnv dir("KESTRUNE_STANDIN_DIR", standins.path().string());
  struct Case {
    std::function<void(update::UpdateManifest&)> change;
    std::string system;
    // Empty means the manifest must pass; otherwise the error must start with this text.
    std::string expected;
  };
  const std::string arch(build_settings::architecture);
  // System versions compare by number with missing parts as zero, so "13" and "13.0" satisfy each
  // other in both directions. The manifest's own version is stricter: it needs exactly three
  // numeric parts, though a leading zero as in "01.2.3" is fine.
  const Case cases[] = {
      {[](auto&) {}, "14.0", ""},
      {[](auto& m) { m.version = "01.2.3"; }, "14.0", ""},
      {[](auto& m) { m.sha256 = std::string(64, 'z'); }, "14.0", ""},
      {[](auto& m) { m.min_macos = "13"; }, "13.0", ""},
      {[](auto& m) { m.min_macos = "13.0"; }, "13", ""},
      {[](auto& m) { m.version = "1.0"; }, "14.0", "update version must be three dot-separated numbers"},
      {[](auto& m) { m.version = "1.0.0-beta"; }, "14.0", "update version must be three dot-separated numbers"},
      {[](auto& m) { m.version = "1..2"; m.url = ""; }, "14.0", "update version must be three dot-separated numbers"},
      {[](auto& m) { m.url = "  "; }, "14.0",
       "update metadata is missing download URL (official update source is not configured)"},
      {[](auto& m) { m.sha256 = "abc"; }, "14.0", "update metadata is missing a valid SHA-256"},
      // The commit names the install's staging directory: only hex digits.
      {[](auto& m) { m.commit = "0123456789abcdefABCDEF"; }, "14.0", ""},
      {[](auto& m) { m.commit = ""; }, "14.0", ""},
      {[](auto& m) { m.commit = "../../abc"; }, "14.0", "update metadata commit must be hexadecimal"},
      {[](auto& m) { m.commit = "abc/def"; }, "14.0", "update metadata commit must be hexadecimal"},
      {[](auto& m) { m.commit = " abc1234"; }, "14.0", "update metadata commit must be hexadecimal"},
      {[](auto& m) { m.commit = "abc1234g"; }, "14.0", "update metadata commit must be hexadecimal"},
      {[](auto& m) { m.commit = "..."; m.arch = "ppc"; }, "14.0", "update metadata commit must be hexadecimal"},
      {[](auto& m) { m.arch = "ppc"; }, "14.0", "update archive architecture ppc does not match current device " + arch},
      {[](auto&) {}, "12.7", "current macOS 12.7 is below the minimum required version 13.0"},
  };
  for (const Case& c : cases) {
    // Must be written before validate_manifest runs, since the previous case's version would still
    // be there.
    write_tree_file(standins / "sw_vers", c.system);
    auto manifest = valid_manifest();
    c.change(manifest);
    auto valid = update::validate_manifest(manifest, arch);
    if (c.expected.empty()) {
      EXPECT_TRUE(valid) << valid.error();
    } else {
      ASSERT_FALSE(valid) << c.expected;
      EXPECT_TRUE(valid.error().starts_with(c.expected)) << valid.error();
    }
  }
}

TEST(Manifest, version_order) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts compare as numbers, so 1.10 is above 1.9, and a missing part counts as zero, so neither
  // of 1.2 and 1.2.0 is newer. A part that is no number makes the answer false from either side.
  // So does one too large for 64 bits, such as the twenty nines. A leading plus sign and blanks
  // around a part are tolerated.
  const Case cases[] = {{"1.10", "1.9", true},  {"1.2", "1.2.0", false}, {"1.2.0", "1.2", false},
                        {"1.x", "1.0", false},  {"1.0", "1.x", false},   {"2", "1.99.99", true},
                        {"+3.0", "2.9", true},  {" 1 . 2 ", "1.1", true}, {"1.0.1", "1.0", true},
                        {"99999999999999999999.0", "0.1", false}};
  for (const Case& c : cases) EXPECT_EQ(update::is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST(Manifest, utc_time_accepts_only_valid_utc_texts) {
  // 2000 is a leap year because 400 divides it; 1900 below is not, being divisible by 100 but not
  // by 400. Lower-case t and z are accepted, and so is a zero offset in place of Z.
  const char* valid[] = {"2024-02-29T00:00:00Z", "2000-02-29t23:59:59z", "2024-01-01T00:00:00+00:00",
                         "2024-01-01T00:00:00.5Z"};
  // A zone is required and must be UTC, so +01:00 is refused rather than converted. A fraction
  // needs at least one digit and nothing but digits.
  const char* invalid[] = {"",
                           "2023-02-29T00:00:00Z",
                           "1900-02-29T00:00:00Z",
                           "2024-01-01T24:00:00Z",
                           "2024-01-01T00:00:00.Z",
                           "2024-01-01T00:00:00",
                           "2024-01-01T00:00:00+01:00",
                           "2024-13-01T00:00:00Z",
                           "2024-01-01 00:00:00Z",
                           "2024-01-01T00:00:00.5xZ",
                           "2024-1-01T00:00:00Z"};
  for (const char* text : valid) EXPECT_TRUE(update::utc_time(text)) << text;
  for (const char* text : invalid) EXPECT_FALSE(update::utc_time(text)) << text;
  // Trailing zeros in the fraction and the spelling of the zone do not affect equality.
  EXPECT_EQ(update::utc_time("2024-01-01T00:00:00.5000Z"), update::utc_time("2024-01-01T00:00:00.5+00:00"));
  // Fractions order as decimals: .09 is less than .1, although 9 is greater than 1 when the digits
  // are read as integers.
  EXPECT_LT(*update::utc_time("2024-01-01T00:00:00.09Z"), *update::utc_time("2024-01-01T00:00:00.1Z"));
}

// A higher version wins alone, even without a commit. At the same version a rebuild counts as
// newer only if both commits are known and differ, and both build times are valid with the
// manifest's being later.
TEST(Manifest, newer_than_compares_version_then_commit_and_build_time) {
  struct Case {
    std::string version, commit;
    std::optional<std::string> built_at;
    update::AppIdentity installed;
    bool newer;
  };
  // The fourth row is the rebuild that qualifies; those after it each spoil one condition. In the
  // second row "1.0" against "1.0.0" is not newer, and it does not pass as a rebuild either,
  // despite its other commit and later time.
  const Case cases[] = {
      {"1.0.1", "", std::nullopt, {"1.0.0", "", std::nullopt}, true},
      {"1.0", "b", "2030-01-01T00:00:00Z", {"1.0.0", "a", "2020-01-01T00:00:00Z"}, false},
      {"1.0.0", "a", "2030-01-01T00:00:00Z", {"1.0.0", "a", "2020-01-01T00:00:00Z"}, false},
      {"1.0.0", "b", "2030-01-01T00:00:00Z", {"1.0.0", "a", "2020-01-01T00:00:00Z"}, true},
      {"1.0.0", "b", "2030-01-01T00:00:00", {"1.0.0", "a", "2020-01-01T00:00:00Z"}, false},
      {"1.0.0", "b", "2010-01-01T00:00:00Z", {"1.0.0", "a", "2020-01-01T00:00:00Z"}, false},
      {"1.0.0", "b", "2030-01-01T00:00:00Z", {"1.0.0", "", "2020-01-01T00:00:00Z"}, false},
      {"1.0.0", "b", "2030-01-01T00:00:00Z", {"1.0.0", "a", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    auto m = valid_manifest();
    m.version = c.version;
    m.commit = c.commit;
    m.built_at = c.built_at;
    EXPECT_EQ(m.newer_than(c.installed), c.newer) << c.version << " " << c.commit;
  }
}

// The search climbs from the given path through its parents. The path itself need not exist:
// "tool" and "x" are never created.
TEST(Manifest, app_bundle_for_finds_the_nearest_bundle_with_info_plist) {
  TempDir dir;
  const auto outer = dir / "Outer.app";
  write_tree_file(outer / "Contents" / "Info.plist", "<plist/>");
  const auto inner = outer / "Contents" / "Helpers" / "Inner.app";
  std::filesystem::create_directories(inner / "Contents" / "MacOS");
  // Inner has no Info.plist: the walk goes on to Outer.
  EXPECT_EQ(update::app_bundle_for(inner / "Contents" / "MacOS" / "tool"), outer);
  // With its own Info.plist the inner bundle is nearer than Outer and now wins for the same path.
  write_tree_file(inner / "Contents" / "Info.plist", "<plist/>");
  EXPECT_EQ(update::app_bundle_for(inner / "Contents" / "MacOS" / "tool"), inner);
  // This one has an Info.plist, so only the upper-case extension can be why it is not found.
  std::filesystem::create_directories(dir / "Plain.APP" / "Contents");
  write_tree_file(dir / "Plain.APP" / "Contents" / "Info.plist", "<plist/>");
  EXPECT_EQ(update::app_bundle_for(dir / "Plain.APP" / "x"), std::nullopt);
  EXPECT_EQ(update::app_bundle_for("/usr/bin/true"), std::nullopt);
}

// Keys and values go in unescaped, so they must not contain characters special to XML such as & or
// <.
std::string plist_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
  for (const auto& [k, v] : pairs) body += "<key>" + k + "</key><string>" + v + "</string>\n";
  return body + "</dict>\n</plist>\n";
}

// Only the version is required. A missing commit reads as an empty string and a missing build time
// as nullopt, the two values with which newer_than refuses to recognise a rebuild.
TEST(Manifest, app_identity_reads_version_and_tolerates_missing_commit_and_time) {
  TempDir dir;
  write_tree_file(dir / "A.app" / "Contents" / "Info.plist",
             plist_of({{"CFBundleShortVersionString", "2.3.4"}, {"KestruneCommit", "abc"},
                       {"KestruneBuiltAt", "2024-01-01T00:00:00Z"}}));
  auto full = update::AppIdentity::read(dir / "A.app");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->version, "2.3.4");
  EXPECT_EQ(full->commit, "abc");
  EXPECT_EQ(full->built_at, "2024-01-01T00:00:00Z");
  write_tree_file(dir / "B.app" / "Contents" / "Info.plist", plist_of({{"CFBundleShortVersionString", "1.0.0"}}));
  auto bare = update::AppIdentity::read(dir / "B.app");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->commit, "");
  EXPECT_FALSE(bare->built_at);
  write_tree_file(dir / "C.app" / "Contents" / "Info.plist", plist_of({{"KestruneCommit", "abc"}}));
  EXPECT_EQ(error_of(update::AppIdentity::read(dir / "C.app")), "update archive is missing CFBundleShortVersionString");
}

// ---- fetching ----

class ManifestFetch : public ::testing::Test {
 protected:
  // curl verifies servers against the file named in CURL_CA_BUNDLE, so pointing it at the test
  // server's own bundle lets fetches from that server succeed.
  ManifestFetch() : ca_("CURL_CA_BUNDLE", server_.ca_bundle().string()) {}

  // Tries base first and then the extra sources in their order. A null cancel means the fetch
  // cannot be stopped from outside.
  kestrune::Result<update::UpdateManifest> fetch(const std::string& base, const std::vector<std::string>& extra = {},
                                                 const kestrune::StopToken* cancel = nullptr) {
    return update::fetch_manifest_failover(base, "", "", extra, 0, false, cancel);
  }

  // Must stay declared before ca_: members are initialised in this order, and ca_ asks the server
  // for its bundle path.
  DownloadServer server_;
  ScopedEnv ca_;
};

// The doubled and the trailing slash in the source do no harm. An absolute path as URL is kept
// because the manifest itself came from a local directory; the same from a server is an error,
// tested below.
TEST_F(ManifestFetch, local_directory_is_read_without_curl_and_url_kept) {
  TempDir dir;
  write_tree_file(dir / "service" / "arm64" / "latest.json", manifest_json("1.2.3", "/srv/archive.zip").dump());
  auto fetched = fetch(dir.path().string() + "//service/arm64/");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->url, "/srv/archive.zip");
  EXPECT_TRUE(fetch((dir / "missing").string()).error().starts_with("failed to read update metadata: "));
  EXPECT_EQ(error_of(fetch("  ")), "update source is not configured");
}

// Only the origin of the URL is replaced. The path /files/a.zip stays as the manifest gives it,
// and the /mirror prefix of the source is not put in front of it.
TEST_F(ManifestFetch, served_manifest_url_moves_to_the_serving_origin_without_the_base_prefix) {
  server_.publish("mirror/service/arm64/latest.json",
                  manifest_json("1.2.3", "https://download.kestrune.example/files/a.zip").dump());
  auto fetched = fetch(server_.origin() + "/mirror/service/arm64/");
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->url, server_.origin() + "/files/a.zip");
  EXPECT_EQ(server_.requested(), std::vector<std::string>{"/mirror/service/arm64/latest.json"});
}

TEST_F(ManifestFetch, failing_source_gives_way_to_the_next_and_the_last_error_survives) {
  server_.publish("b/latest.json", manifest_json("1.2.3", "https://elsewhere.invalid/x/a.zip").dump());
  server_.fault("a/latest.json", {{"status", 503}});
  // Four sources but two requests: the empty one is skipped, and "/a/" is the same source as "/a"
  // once the trailing slash is dropped, so it is not asked again.
  auto fetched = fetch(server_.origin() + "/a", {"", server_.origin() + "/a/", server_.origin() + "/b"});
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ(fetched->url, server_.origin() + "/x/a.zip");
  EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/a/latest.json", "/b/latest.json"}));
  // With no source left the caller gets an error rather than an empty manifest.
  EXPECT_EQ(error_of(fetch(server_.origin() + "/a", {server_.origin() + "/none"})), "failed to fetch update metadata");
}

// Unlike the 503 above, a body that arrives but does not parse is final. Source b would have
// served a good manifest, so the error and the single request show that it was never asked.
TEST_F(ManifestFetch, invalid_body_ends_the_fetch_even_with_sources_left) {
  server_.publish("a/latest.json", "{");
  server_.publish("b/latest.json", manifest_json("1.2.3").dump());
  auto fetched = fetch(server_.origin() + "/a", {server_.origin() + "/b"});
  EXPECT_TRUE(error_of(fetched).starts_with("update metadata is not valid JSON: ")) << error_of(fetched);
  EXPECT_EQ(server_.requested().size(), 1u);
}

// Otherwise a remote manifest could choose which file on this machine is taken for the archive.
TEST_F(ManifestFetch, server_may_not_name_a_local_archive) {
  server_.publish("a/latest.json", manifest_json("1.2.3", "/etc/passwd").dump());
  EXPECT_EQ(error_of(fetch(server_.origin() + "/a")),
            "update metadata from a download server names a local download path");
}

TEST_F(ManifestFetch, oversized_and_endless_bodies_are_cut_off) {
  // Leading blanks are legal JSON, so size is what stops this body. Had it been read to the end,
  // "{}" would have failed with the "not valid JSON" text instead.
  server_.publish("big/latest.json", std::string(update::max_manifest_bytes + 1, ' ') + "{}");
  EXPECT_EQ(error_of(fetch(server_.origin() + "/big")), "failed to fetch update metadata");
  server_.publish("endless/latest.json", "{}");
  server_.fault("endless/latest.json", {{"endless", true}});
  EXPECT_TRUE(error_of(fetch(server_.origin() + "/endless")).starts_with("failed to fetch update metadata"));
  // Exactly the cap passes.
  std::string body = manifest_json("1.2.3").dump();
  // Pads with trailing blanks, which JSON allows, to exactly the cap. The subtraction is unsigned
  // and relies on the manifest being shorter than the cap.
  body += std::string(update::max_manifest_bytes - body.size(), ' ');
  server_.publish("exact/latest.json", body);
  EXPECT_TRUE(fetch(server_.origin() + "/exact"));
}

TEST_F(ManifestFetch, follows_redirects_and_honours_cancel) {
  server_.publish("real/latest.json", manifest_json("1.2.3").dump());
  server_.fault("moved/latest.json", {{"redirect", server_.origin() + "/real/latest.json"}});
  EXPECT_TRUE(fetch(server_.origin() + "/moved"));
  // Stopped before the fetch begins, so the result does not depend on timing. The source is a good
  // one, which leaves the cancel as the only reason to fail.
  kestrune::StopToken cancel;
  cancel.request_stop();
  EXPECT_EQ(error_of(fetch(server_.origin() + "/real", {}, &cancel)), "helper process execution cancelled");
}

}  // namespace
