// The Agent release document: its reading, the staged-rollout gate, and the
// fetch that falls over from one download base to the next (local
// directories and the loopback HTTPS download server with the real curl).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/stop_token.hpp"
#include "support/download_server.hpp"
#include "support/test_support.hpp"
#include "upgrade/release.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;
using agent_update::Release;

// The parser is handed the platform, so the document tests built on this value run on any host.
// The value has a dash, while the document's keys write it with an underscore, as in
// filename_darwin_arm64.
constexpr std::string_view release_platform = "darwin-arm64";
// This and the rollout commit must differ, because tests tell which release was chosen by its
// commit alone.
const std::string regular_commit = "aaaaaaa1";
const std::string rollout_commit = "bbbbbbb2";
// Sixty-four lower-case hex digits, the one digest form these tests accept unchanged. Both
// releases share it, so it never shows which one was chosen.
const std::string digest(64, 'c');

using Lines = std::vector<std::pair<std::string, std::string>>;

// A complete document with a regular and a rollout release.
Lines full_document() {
  // There is no rollout_percent line here. Without early access the gate therefore stays shut and
  // the regular release is read, until a test adds a percentage.
  return {{"component", "agent"},
          {"commit", regular_commit},
          {"tag", "v1.0.0"},
          {"built_at", "2030-01-02 03:04:05"},
          {"filename_darwin_arm64", agent_update::archive_filename(release_platform, regular_commit)},
          {"sha256sum_darwin_arm64", digest},
          {"rollout_commit", rollout_commit},
          {"rollout_tag", "v1.1.0"},
          {"rollout_built_at", "2030-02-03 04:05:06"},
          {"rollout_filename_darwin_arm64", agent_update::archive_filename(release_platform, rollout_commit)},
          {"rollout_sha256sum_darwin_arm64", digest}};
}

// `lines` with `key` set to `value` (appended when absent), or removed for nullopt.
Lines with(Lines lines, const std::string& key, std::optional<std::string> value) {
  // Dropping the old line first keeps the key unique, since a second line with the same key would
  // be refused as a duplicate. The new line goes to the end, so the tests also rely on the parser
  // not caring about order. An empty string is still a value: it gives a present key with nothing
  // after the colon, unlike nullopt.
  std::erase_if(lines, [&](const auto& line) { return line.first == key; });
  if (value) lines.emplace_back(key, *value);
  return lines;
}

// Nothing is checked or escaped, so malformed values reach the parser as written. The text ends in
// a line feed, which lets callers append raw lines to it.
std::string render(const Lines& lines) {
  std::string text;
  for (const auto& [key, value] : lines) text += key + ": " + value + "\n";
  return text;
}

// The chosen commit, or the failure text.
std::string outcome(const std::string& document, std::uint8_t bucket, bool early_access) {
  // This only parses. The base address goes into the release's url and nothing is downloaded from
  // it.
  auto release =
      agent_update::parse_release_with_rollout(document, "https://dl.example", release_platform, bucket, early_access);
  // Folding success and failure into one string lets a table hold a single expected column. It
  // works because no commit used here reads like an error text.
  return release ? release->commit : release.error();
}

TEST(ReleaseGate, chooses_the_rollout_release_exactly_when_the_gate_opens) {
  struct Case {
    std::optional<std::string> percent;
    std::optional<std::string> paused;
    std::uint8_t bucket;
    bool early_access;
    // A reference suffices because the rows name the two namespace-level commits, which outlive
    // the table.
    const std::string& expected;
  };
  // The gate opens when the bucket is below the percentage: 42 is not below 42 but is below 43. A
  // leading plus and leading zeros are accepted; a sign alone, a minus, a percent sign or an empty
  // value is not. 101 can be read but lies above 100, so even early access stays on the regular
  // release, while 300 counts as 0 and lets early access through. A pause matches "true" in any
  // letter case and beats both 100 percent and early access.
  const Case cases[] = {
      {"42", std::nullopt, 42, false, regular_commit},
      {"43", std::nullopt, 42, false, rollout_commit},
      {"+43", std::nullopt, 42, false, rollout_commit},
      {"0043", std::nullopt, 42, false, rollout_commit},
      {"+", std::nullopt, 0, false, regular_commit},
      {"-43", std::nullopt, 0, false, regular_commit},
      {"43%", std::nullopt, 0, false, regular_commit},
      {"", std::nullopt, 0, false, regular_commit},
      {"300", std::nullopt, 0, false, regular_commit},
      {"300", std::nullopt, 0, true, rollout_commit},  // unreadable counts as 0: early access only
      {"101", std::nullopt, 0, true, regular_commit},
      {std::nullopt, std::nullopt, 0, false, regular_commit},
      {std::nullopt, std::nullopt, 99, true, rollout_commit},
      {"100", std::nullopt, 99, false, rollout_commit},
      {"100", std::nullopt, 100, true, regular_commit},  // not a bucket at all
      {"100", "TRUE", 0, true, regular_commit},
      {"100", "True", 0, false, regular_commit},
      {"100", "yes", 0, false, rollout_commit},
      {"100", "true ", 0, false, regular_commit},  // values are trimmed
      {"100", "truely", 0, false, rollout_commit},
  };
  for (const Case& c : cases) {
    // A nullopt leaves the line out altogether, so the absent-percentage rows test a missing key
    // and not an empty one.
    const Lines lines = with(with(full_document(), "rollout_percent", c.percent), "rollout_paused", c.paused);
    // The bucket is cast to int in the message because a std::uint8_t would be printed as a
    // character.
    EXPECT_EQ(outcome(render(lines), c.bucket, c.early_access), c.expected)
        << "percent " << c.percent.value_or("(none)") << ", paused " << c.paused.value_or("(none)") << ", bucket "
        << int(c.bucket) << ", early access " << c.early_access;
  }
}

TEST(ReleaseGate, an_open_gate_reads_only_rollout_keys) {
  // The regular release stays complete, so an error can only come from reading the rollout keys.
  const Lines without_rollout_file = with(full_document(), "rollout_filename_darwin_arm64", std::nullopt);
  // Once the gate is open, a broken rollout is an error. There is no quiet return to the regular
  // release.
  EXPECT_EQ(outcome(render(with(without_rollout_file, "rollout_percent", "100")), 0, false),
            "update metadata is missing rollout_filename_darwin_arm64");
  // With 0 percent even bucket 0 is outside, and the missing rollout filename goes unnoticed.
  EXPECT_EQ(outcome(render(with(without_rollout_file, "rollout_percent", "0")), 0, false), regular_commit);
  // The gate looks only at the presence of the rollout commit.
  const Lines bad_rollout_commit = with(full_document(), "rollout_commit", "not hex");
  // The commit's form is checked after the gate has opened. At 5 percent, bucket 50 never gets
  // that far and the same bad value does no harm.
  EXPECT_EQ(outcome(render(with(bad_rollout_commit, "rollout_percent", "100")), 0, false),
            "invalid Agent version identifier");
  EXPECT_EQ(outcome(render(with(bad_rollout_commit, "rollout_percent", "5")), 50, false), regular_commit);
}

TEST(ReleaseDocument, refuses_each_broken_rule_with_its_text) {
  const std::string upper_commit = "ABCDEF0";
  struct Case {
    std::string document;
    std::string expected;
  };
  const Lines base = full_document();
  // Rows start from the complete document and break one rule. Duplicates are refused even for an
  // unknown key such as note, and even when the value is the same. A commit needs 7 to 40 hex
  // digits: "abcdef" has six, the run of 'a' has 41, and "abcdefg" has the right length but a
  // letter outside hex. The component is compared with its case, so "Agent" fails.
  const Case cases[] = {
      {render(base) + "note: one\nnote: two\n", "update metadata contains duplicate fields"},
      {render(base) + "commit:" + regular_commit + "\n", "update metadata contains duplicate fields"},
      {render(base) + "just words\n", "invalid update metadata format"},
      {render(with(base, "component", std::nullopt)), "update metadata is missing component"},
      {render(with(base, "component", "Agent")), "download target is not Agent"},
      {render(with(base, "commit", std::nullopt)), "update metadata is missing commit"},
      {render(with(base, "commit", "abcdef")), "invalid Agent version identifier"},
      {render(with(base, "commit", std::string(41, 'a'))), "invalid Agent version identifier"},
      {render(with(base, "commit", "abcdefg")), "invalid Agent version identifier"},
      {render(with(base, "filename_darwin_arm64", std::nullopt)), "update metadata is missing filename_darwin_arm64"},
      {render(with(base, "filename_darwin_arm64", "kestrune-agent_" + regular_commit + "_darwin-arm64.tar.gz")),
       "Agent release filename mismatch"},
      {render(with(base, "sha256sum_darwin_arm64", std::nullopt)),
       "update metadata is missing sha256sum_darwin_arm64"},
      {render(with(base, "sha256sum_darwin_arm64", std::string(63, 'c'))), "invalid Agent digest format"},
      {render(with(base, "sha256sum_darwin_arm64", std::string(63, 'c') + "g")), "invalid Agent digest format"},
      {render(with(base, "tag", std::nullopt)), "update metadata is missing tag"},
      {render(with(base, "built_at", std::nullopt)), "update metadata is missing built_at"},
      // The filename is checked against the commit as written, case included.
      {render(with(with(base, "commit", upper_commit), "filename_darwin_arm64",
                   agent_update::archive_filename(release_platform, "abcdef0"))),
       "Agent release filename mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.document, 0, false), c.expected) << c.document;
}

TEST(ReleaseDocument, the_upgrade_status_shows_the_tag_unless_the_release_has_none) {
  struct Case {
    std::string tag;
    std::string version;
  };
  // An empty tag or exactly three dashes means no tag, and the commit stands in. Dashes inside a
  // longer tag, or four of them, are an ordinary tag and are shown as they are. The temporary
  // vector lives until the loop ends, so the bindings stay valid.
  for (const auto& [tag, version] : std::vector<Case>{
           {"v4.2.0", "v4.2.0"}, {"---", "0a1b2c3"}, {"", "0a1b2c3"}, {"v1---rc", "v1---rc"}, {"----", "----"}}) {
    Release release;
    release.commit = "0a1b2c3";
    release.tag = tag;
    release.built_at = "2030-01-02 03:04:05";
    const auto pending = agent_update::pending_release(release);
    EXPECT_EQ(pending.version, version) << tag;
    EXPECT_EQ(pending.commit, "0a1b2c3");
    EXPECT_EQ(pending.built_at, "2030-01-02 03:04:05");
  }
}

TEST(ReleaseDocument, builds_the_release_from_a_loosely_written_document) {
  // CR LF line ends, blank lines, blanks around keys and values, a value
  // with colons, an upper-case seven-character commit and digest, no
  // final line feed, unknown keys.
  const std::string commit = "ABCDEF0";
  // Built from the upper-case commit, because the filename must match the commit exactly as the
  // document spells it.
  const std::string file = agent_update::archive_filename(release_platform, commit);
  // The tag line is present but empty, which is accepted, whereas a missing tag line is refused.
  // The built_at value shows that a line is split at its first colon: the colons of the time stay
  // in the value.
  const std::string document = "\r\n  component :agent\r\ncommit:  " + commit +
                               "\r\n\r\nextra: a: b\r\ntag:\r\nbuilt_at: 2030-01-02 03:04:05\r\n"
                               "filename_darwin_arm64: " + file + "\r\nsha256sum_darwin_arm64: " +
                               std::string(64, 'C') + "\r\nrollout_percent: 100";
  // The document names no rollout commit, so the regular release is read in spite of 100 percent
  // and early access.
  auto release =
      agent_update::parse_release_with_rollout(document, "https://dl.example/base//", release_platform, 100, true);
  ASSERT_TRUE(release) << release.error();
  // The digest comes out in lower case while the commit keeps its case. Both trailing slashes of
  // the base are dropped before "/agent/" and the filename are joined on.
  EXPECT_EQ(*release, (Release{.commit = commit,
                               .tag = "",
                               .built_at = "2030-01-02 03:04:05",
                               .filename = file,
                               .sha256 = digest,
                               .platform = std::string(release_platform),
                               .url = "https://dl.example/base/agent/" + file}));
}

// ---- fetching ----

// A local directory base holding `document` as agent/latest.txt.
void publish_local(const fs::path& base, const std::string& document) {
  // Bases share this layout, so the same relative path is used for local directories and for the
  // download server.
  write_tree_file(base / "agent" / "latest.txt", document);
}

// With pad_to set, the text is filled up to exactly that many bytes by an unknown key, which the
// parser ignores. The key takes eight bytes itself, so a pad_to above the plain size must leave at
// least that much room. Padded text has no final line feed; unpadded text ends in one, and callers
// rely on that to append lines.
std::string linux_document(const std::string& commit, std::size_t pad_to = 0) {
  Lines lines = {{"component", "agent"},
                 {"commit", commit},
                 {"tag", "v2"},
                 {"built_at", "2030-01-02 03:04:05"},
                 {"filename_" + std::string("linux_amd64"), agent_update::archive_filename("linux-amd64", commit)},
                 {"sha256sum_linux_amd64", digest}};
  std::string text = render(lines);
  if (pad_to > text.size()) {
    const std::string key = "padding:";
    text += key + std::string(pad_to - text.size() - key.size(), 'x');
  }
  return text;
}

// Fetches with bucket 0, no early access and no cancel flag.
Release fetched_or_fail(std::string_view base, const std::vector<std::string>& extra = {}) {
  auto release = agent_update::check_failover(base, "", "", extra, 0, false, nullptr);
  // An ASSERT cannot be used in a function that returns a value. On failure the error is recorded
  // and an empty release comes back, so the caller's comparisons fail too without touching a
  // missing value.
  EXPECT_TRUE(release) << release.error();
  return release.value_or(Release{});
}

// The fetch takes no platform argument and looks for the host's own keys, so documents written for
// linux-amd64 would be refused elsewhere. Those hosts skip these tests.
class ReleaseFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (agent_update::platform_name() != "linux-amd64") GTEST_SKIP() << "documents are written for linux-amd64";
  }
  TempDir dir_;
};

TEST_F(ReleaseFetch, local_directories_are_read_under_the_size_cap) {
  const fs::path exact = dir_ / "exact";
  publish_local(exact, linux_document("1111111", agent_update::max_metadata_bytes));
  // Confirms the padding arithmetic first; otherwise a file slightly under the cap would pass
  // without testing the limit.
  ASSERT_EQ(fs::file_size(exact / "agent" / "latest.txt"), agent_update::max_metadata_bytes);
  const Release release = fetched_or_fail(exact.string() + "/");
  EXPECT_EQ(release.commit, "1111111");
  // For a local base the url is a plain file path, and the trailing slash given above leaves no
  // double slash in it.
  EXPECT_EQ(release.url, (exact / "agent" / agent_update::archive_filename("linux-amd64", "1111111")).string());

  const fs::path over = dir_ / "over";
  // One byte above the cap is enough to be refused, so the limit is inclusive.
  publish_local(over, linux_document("2222222", agent_update::max_metadata_bytes + 1));
  EXPECT_EQ(error_of(agent_update::check_failover(over.string(), "", "", {}, 0, false, nullptr)),
            "Agent metadata is too large");
  // The next base is tried.
  EXPECT_EQ(fetched_or_fail(over.string(), {exact.string()}).commit, "1111111");
}

TEST_F(ReleaseFetch, unreadable_local_bases_fail_over_and_the_last_failure_is_reported) {
  const fs::path good = dir_ / "good";
  publish_local(good, linux_document("3333333"));
  const fs::path fifo = dir_ / "fifo";
  fs::create_directories(fifo / "agent");
  // Opening a FIFO for reading normally blocks until a writer appears, so this base catches a
  // reader that opens the path without care.
  ASSERT_EQ(::mkfifo((fifo / "agent" / "latest.txt").c_str(), 0600), 0);
  const fs::path binary = dir_ / "binary";
  // The bytes 0xff and 0xfe never occur in valid UTF-8. Such a file counts as a failed read, so
  // the next base is tried, unlike readable text that breaks a document rule.
  publish_local(binary, "component: agent\n\xff\xfe\n");
  const fs::path missing = dir_ / "missing";

  struct Case {
    fs::path base;
    std::string error;
  };
  const Case cases[] = {
      {fifo, "not a regular file"},  // a writer-less FIFO must neither hang nor pass
      {binary, "stream did not contain valid UTF-8"},
      {missing, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    // Alone, the base must give its own error; with a good base behind it, the same failure must
    // be passed over.
    EXPECT_EQ(error_of(agent_update::check_failover(c.base.string(), "", "", {}, 0, false, nullptr)), c.error)
        << c.base;
    EXPECT_EQ(fetched_or_fail(c.base.string(), {good.string()}).commit, "3333333") << c.base;
  }
  // Both bases fail here, and the report carries the second one's text alone, not the first or a
  // mixture.
  EXPECT_EQ(error_of(agent_update::check_failover(missing.string(), "", "", {fifo.string()}, 0, false, nullptr)),
            "not a regular file");
}

TEST_F(ReleaseFetch, a_malformed_first_document_is_final) {
  const fs::path bad = dir_ / "bad";
  publish_local(bad, "component: service\n");
  const fs::path good = dir_ / "good";
  publish_local(good, linux_document("4444444"));
  // The document could be read, so its content decides: the good second base is not consulted.
  // Failing over is for documents that could not be obtained.
  EXPECT_EQ(error_of(agent_update::check_failover(bad.string(), "", "", {good.string()}, 0, false, nullptr)),
            "download target is not Agent");
}

TEST_F(ReleaseFetch, no_base_or_a_set_cancel_flag_fetches_nothing) {
  // A base of blanks counts as not configured, and an extra base does not take its place.
  EXPECT_EQ(error_of(agent_update::check_failover("  ", "", "", {dir_.path().string()}, 0, false, nullptr)),
            "Agent update source is not configured");
  kestrune::StopToken cancel;
  // The stop is requested before the call. The directory holds no document, so getting the
  // cancellation text and not a missing-file error shows that the flag is looked at first.
  cancel.request_stop();
  EXPECT_EQ(error_of(agent_update::check_failover(dir_.path().string(), "", "", {}, 0, false, &cancel)),
            "helper process execution cancelled");
  EXPECT_EQ(error_of(agent_update::check_cancellable(dir_.path().string(), &cancel)),
            "helper process execution cancelled");
}

TEST_F(ReleaseFetch, the_installations_bucket_and_early_access_choose_the_release) {
  const fs::path root = dir_ / "root";
  write_tree_file(root / "rollout-bucket", "57\n");
  write_tree_file(root / "service.toml", "early_access = true\n");
  // check_cancellable receives neither bucket nor early access. It takes them from the files under
  // this root, which keeps the machine's real installation out of the test.
  ScopedEnv data_root("KESTRUNE_DESKTOP_DATA_ROOT", root.string());
  // Unset for the duration of the test, so a value in the developer's environment cannot influence
  // it.
  ScopedEnv cloud("KESTRUNE_DESKTOP_CLOUD_BASE_URL", std::nullopt);
  const fs::path base = dir_ / "base";
  const std::string rollout = "5555555";
  auto document = [&](const std::string& percent) {
    // The appended lines rely on the unpadded document ending in a line feed; without it the first
    // rollout key would run into the digest.
    return linux_document("6666666") + "rollout_commit: " + rollout + "\nrollout_tag: r\nrollout_built_at: b\n" +
           "rollout_filename_linux_amd64: " + agent_update::archive_filename("linux-amd64", rollout) +
           "\nrollout_sha256sum_linux_amd64: " + digest + "\nrollout_percent: " + percent + "\n";
  };
  // Early access takes a rollout that does not reach bucket 57 yet.
  publish_local(base, document("10"));
  // 10 percent covers buckets 0 to 9, so bucket 57 gets the rollout through early access alone.
  auto early = agent_update::check_cancellable(base.string(), nullptr);
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->commit, rollout);
  // Without it, bucket 57 waits for a percentage above 57.
  write_tree_file(root / "service.toml", "early_access = false\n");
  // The document is unchanged, so the different result comes from the rewritten setting, which
  // must be read anew on this call.
  auto waiting = agent_update::check_cancellable(base.string(), nullptr);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->commit, "6666666");
  // 58 is the smallest percentage that includes bucket 57, because the bucket has to be strictly
  // below it.
  publish_local(base, document("58"));
  auto reached = agent_update::check_cancellable(base.string(), nullptr);
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->commit, rollout);
}

// ---- the loopback download server ----

class RemoteReleaseFetch : public ReleaseFetch {
 protected:
  void SetUp() override {
    ReleaseFetch::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the server
    // would still be started on other hosts.
    if (IsSkipped()) return;
    server_ = std::make_unique<DownloadServer>();
    // curl takes its trusted certificates from this variable, which is how it accepts the loopback
    // server's HTTPS certificate.
    ca_ = std::make_unique<ScopedEnv>("CURL_CA_BUNDLE", server_->ca_bundle().string());
  }
  // Held by pointer so that nothing is created until the skip check has passed. Members are
  // destroyed in reverse order, so the environment is restored before the server goes away.
  std::unique_ptr<DownloadServer> server_;
  std::unique_ptr<ScopedEnv> ca_;
};

TEST_F(RemoteReleaseFetch, an_unreachable_first_base_falls_over_to_the_second) {
  server_->publish("two/agent/latest.txt", linux_document("7777777"));
  // Nothing listens on port 1: the connection is refused at once.
  const std::string second = server_->origin() + "/two/";
  const Release release = fetched_or_fail("https://127.0.0.1:1/one", {second});
  EXPECT_EQ(release.commit, "7777777");
  // The url is built from the base that answered, so the archive would be fetched from there too.
  EXPECT_EQ(release.url, server_->origin() + "/two/agent/" + agent_update::archive_filename("linux-amd64", "7777777"));
  EXPECT_EQ(server_->requested(), std::vector<std::string>{"/two/agent/latest.txt"});
}

TEST_F(RemoteReleaseFetch, a_malformed_first_document_stops_the_fetch) {
  // The component line is right, so the refusal comes from the next required field, the commit.
  server_->publish("one/agent/latest.txt", "component: agent\n");
  server_->publish("two/agent/latest.txt", linux_document("8888888"));
  EXPECT_EQ(error_of(agent_update::check_failover(server_->origin() + "/one", "", "", {server_->origin() + "/two"}, 0,
                                                  false, nullptr)),
            "update metadata is missing commit");
  // The second base holds a good document but is never asked.
  EXPECT_EQ(server_->requested(), std::vector<std::string>{"/one/agent/latest.txt"});
}

TEST_F(RemoteReleaseFetch, documents_over_the_cap_are_refused_by_curl_and_the_next_base_tried) {
  // One byte over the cap on the first base and exactly at the cap on the second, so the test pins
  // both sides of the limit.
  server_->publish("one/agent/latest.txt", linux_document("9999999", agent_update::max_metadata_bytes + 1));
  server_->publish("two/agent/latest.txt", linux_document("aaaaaaa", agent_update::max_metadata_bytes));
  const Release release = fetched_or_fail(server_->origin() + "/one", {server_->origin() + "/two"});
  EXPECT_EQ(release.commit, "aaaaaaa");
}

TEST_F(RemoteReleaseFetch, only_the_last_base_is_retried_and_its_failure_is_reported) {
  // 503 is among the statuses curl treats as temporary and repeats when told to retry, so the
  // request counts below show where retries are switched on.
  server_->fault("one/agent/latest.txt", {{"status", 503}});
  server_->fault("two/agent/latest.txt", {{"status", 503}});
  auto release =
      agent_update::check_failover(server_->origin() + "/one", "", "", {server_->origin() + "/two"}, 0, false, nullptr);
  // curl says why once per try.
  const std::string why = "curl: (22) The requested URL returned error: 503";
  // One first try and two retries on the second base give three identical lines. The first base's
  // failure leaves no trace in the text.
  EXPECT_EQ(error_of(release), "failed to fetch Agent update metadata: " + why + "\n" + why + "\n" + why);
  // curl's two retries, on the last base only.
  EXPECT_EQ(server_->requested(), (std::vector<std::string>{"/one/agent/latest.txt", "/two/agent/latest.txt",
                                                            "/two/agent/latest.txt", "/two/agent/latest.txt"}));
}

}  // namespace
