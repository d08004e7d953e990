// The archive download against a real loopback server with injected faults,
// and the local copy. Every failure leaves no file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/stop_token.hpp"
#include "support/download_server.hpp"
#include "support/test_support.hpp"
#include "update/download.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Short waits, so that three tries of a failing server take milliseconds.
constexpr update::DownloadTimings quick{.try_deadline = 1500ms, .first_backoff = 10ms};

// The version and arch are fixed because the staging path test at the end looks for both in a file
// name. A size left out gives a manifest that declares no length.
update::UpdateManifest manifest_for(const std::string& url, std::optional<std::uint64_t> size = std::nullopt) {
  update::UpdateManifest m;
  m.version = "2.0.0";
  m.arch = "arm64";
  m.url = url;
  m.size = size;
  return m;
}

class Download : public ::testing::Test {
 protected:
  Download() : ca_("CURL_CA_BUNDLE", server_.ca_bundle().string()) {}

  // No test creates "nested", so a successful download also shows that the missing parent
  // directory gets made.
  fs::path dest() const { return dir_ / "nested" / "out.zip"; }
  // The path is joined to the origin with a slash, so callers pass it without a leading one. A
  // null cancel means that nothing can stop the download early.
  kestrune::Status get(const std::string& path, std::optional<std::uint64_t> size = std::nullopt,
                       const kestrune::StopToken* cancel = nullptr, update::DownloadTimings timings = quick) {
    return update::download_archive_cancellable(manifest_for(server_.origin() + "/" + path, size), dest(), cancel,
                                                timings);
  }

  // The order of these members matters: the constructor fills ca_ from server_.ca_bundle(), so the
  // server has to be built first. Destruction runs backwards, so the variable is dropped before
  // the server whose certificate it names.
  DownloadServer server_;
  ScopedEnv ca_;
  TempDir dir_;
};

TEST_F(Download, fetches_the_archive_into_a_new_private_file) {
  const std::string archive(200'000, 'z');
  server_.publish("files/a.zip", archive);
  ASSERT_TRUE(get("files/a.zip", archive.size()));
  EXPECT_EQ(read_file(dest()), archive);
  struct stat st{};
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so the mode must be exactly
  // read and write for the owner.
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // One request in all: the downloader sends no probe ahead of the transfer and does not repeat a
  // try that succeeded.
  EXPECT_EQ(server_.requested().size(), 1u);
}

TEST_F(Download, a_retry_starts_the_file_afresh) {
  const std::string archive(300'000, 'q');
  server_.publish("a.zip", archive);
  // The first answer breaks off after 100,000 of 300,000 bytes and the second is whole. A retry
  // that appended to the partial file would leave 400,000 bytes, which the comparison of the full
  // content would catch.
  server_.fault("a.zip", {{"truncate", 100'000}, {"times", 1}});
  ASSERT_TRUE(get("a.zip"));
  EXPECT_EQ(read_file(dest()), archive);
  EXPECT_EQ(server_.requested().size(), 2u);
}

TEST_F(Download, server_faults_end_in_their_texts_after_three_tries_with_no_file_left) {
  server_.publish("a.zip", std::string(100'000, 'a'));
  struct Case {
    nlohmann::json fault;
    std::optional<std::uint64_t> size;
    std::string expected;
    // Short only where the deadline is what the case shows; elsewhere long
    // enough for a loaded machine.
    std::chrono::milliseconds deadline = 60s;
  };
  // Curl exits with 22 for an HTTP error status and with 18 for a transfer that ended early, so a
  // truncated answer is noticed even where the manifest declares no size. The two size cases
  // declare 100,000 and 1,000,000 bytes and receive more. The last two never finish in time: one
  // sends nothing useful, the other too slowly, and each of their tries is cut off after 600 ms.
  const Case cases[] = {
      {{{"status", 404}}, std::nullopt,
       "failed to download update archive: exit status: 22: curl: (22) The requested URL returned error: 404"},
      {{{"status", 503}}, std::nullopt, "failed to download update archive: exit status: 22: "},
      {{{"truncate", 10}}, std::nullopt, "failed to download update archive: exit status: 18: "},
      {{{"oversize", 5}}, 100'000, "actual download size exceeds declared size or cache capacity"},
      {{{"endless", true}}, 1'000'000, "actual download size exceeds declared size or cache capacity"},
      {{{"stall", true}}, std::nullopt, "download timed out", 600ms},
      {{{"trickle", 0.05}}, std::nullopt, "download timed out", 600ms},
  };
  for (const Case& c : cases) {
    server_.fault("a.zip", c.fault);
    // The request list grows over the whole test, up to 21 entries after seven cases, so each case
    // counts only what it added.
    const auto before = server_.requested().size();
    auto got = get("a.zip", c.size, nullptr, {.try_deadline = c.deadline, .first_backoff = 10ms});
    // Only the start is compared, because curl's own words may follow the exit status. The case's
    // fault is printed to tell which row failed.
    EXPECT_TRUE(error_of(got).starts_with(c.expected)) << c.fault.dump() << ": " << error_of(got);
    EXPECT_FALSE(fs::exists(dest())) << c.fault.dump();
    EXPECT_EQ(server_.requested().size() - before, 3u) << c.fault.dump();
  }
}

TEST_F(Download, declared_size_is_a_limit_and_exact_size_passes) {
  server_.publish("eleven.zip", "01234567890");
  // Eleven bytes against a declared ten: one byte too many is enough to refuse the archive.
  EXPECT_EQ(error_of(get("eleven.zip", 10)), "actual download size exceeds declared size or cache capacity");
  EXPECT_FALSE(fs::exists(dest()));
  // This goes to the same destination as the refused download, which the check above found empty.
  EXPECT_TRUE(get("eleven.zip", 11));
}

TEST_F(Download, follows_a_redirect) {
  server_.publish("real.zip", "payload");
  // Nothing is published as moved.zip, so the payload can only have come through the redirect.
  server_.fault("moved.zip", {{"redirect", server_.origin() + "/real.zip"}});
  ASSERT_TRUE(get("moved.zip"));
  EXPECT_EQ(read_file(dest()), "payload");
}

TEST_F(Download, cancel_while_waiting_to_retry_ends_the_download) {
  server_.fault("gone.zip", {{"status", 404}});
  kestrune::StopToken cancel;
  kestrune::Status got;
  // A back-off of an hour: the download can only end by the cancel.
  std::thread runner([&] { got = get("gone.zip", std::nullopt, &cancel, {.try_deadline = 60s, .first_backoff = 1h}); });
  // One recorded request shows that the first try has reached the server. The check is an EXPECT
  // on purpose: an ASSERT would return from the test with the thread still joinable, and
  // destroying it then ends the program.
  EXPECT_TRUE(wait_until([&] { return server_.requested().size() == 1; }, 30s));
  cancel.request_stop();
  // The runner writes `got` without a lock, so it may be read only after the join.
  runner.join();
  EXPECT_EQ(error_of(got), "download cancelled");
  EXPECT_EQ(server_.requested().size(), 1u);
  EXPECT_FALSE(fs::exists(dest()));
}

TEST_F(Download, cancel_stops_a_running_try) {
  server_.publish("slow.zip", "x");
  server_.fault("slow.zip", {{"stall", true}});
  kestrune::StopToken cancel;
  // The download blocks the test's own thread, so the cancel has to come from another. If no
  // request shows up within 30 s, the cancel is sent anyway.
  std::thread setter([&] {
    (void)wait_until([&] { return server_.requested().size() == 1; }, 30s);
    cancel.request_stop();
  });
  // The stalled try could last 30 s, and reaching that deadline would give "download timed out".
  // The text expected here shows that the cancel ended it.
  EXPECT_EQ(error_of(get("slow.zip", std::nullopt, &cancel, {.try_deadline = 30s, .first_backoff = 10ms})),
            "download cancelled");
  setter.join();
  EXPECT_FALSE(fs::exists(dest()));
}

TEST(DownloadLocal, copies_a_regular_file_and_refuses_everything_else) {
  TempDir dir;
  write_file(dir / "archive.zip", "local bytes");
  const fs::path out = dir / "out" / "a.zip";
  // The blanks around the path show that it is trimmed before use, and a value without a URL
  // scheme is taken as a local path.
  ASSERT_TRUE(update::download_archive_cancellable(manifest_for("  " + (dir / "archive.zip").string() + " "), out,
                                                   nullptr));
  EXPECT_EQ(read_file(out), "local bytes");

  // The destination must be new: an existing file or a dangling link stays untouched.
  auto again = update::download_archive_cancellable(manifest_for((dir / "archive.zip").string()), out, nullptr);
  EXPECT_TRUE(error_of(again).starts_with("failed to create exclusive download file: ")) << error_of(again);
  EXPECT_EQ(read_file(out), "local bytes");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  again = update::download_archive_cancellable(manifest_for((dir / "archive.zip").string()), dir / "dangling", nullptr);
  EXPECT_TRUE(error_of(again).starts_with("failed to create exclusive download file: ")) << error_of(again);
  // Creating the file through the dangling link would have made its target, so the target's
  // absence shows that the link was not followed.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));

  // Opening a FIFO for reading normally waits for a writer, and none ever comes here. The refusal
  // must therefore come without such a wait.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "archive.zip", dir / "link.zip");
  const struct {
    fs::path source;
    std::string expected;
  } refused[] = {
      {dir / "missing.zip", "failed to open download source: No such file or directory"},
      {dir / "fifo", "failed to open download source: download source is not a regular file"},
      {"/dev/zero", "failed to open download source: download source is not a regular file"},
      {dir / "link.zip", "failed to open download source: "},
  };
  for (const auto& r : refused) {
    // All rows share one target, so a file left behind by one refusal would also disturb the next.
    const fs::path target = dir / "refused.zip";
    EXPECT_TRUE(error_of(update::download_archive_cancellable(manifest_for(r.source.string()), target, nullptr))
                    .starts_with(r.expected))
        << r.source;
    EXPECT_FALSE(fs::exists(target)) << r.source;
  }
}

TEST(DownloadText, command_text_fits_on_one_line) {
  EXPECT_EQ(update::command_text(""), "command returned no diagnostic output");
  EXPECT_EQ(update::command_text(" \n\t "), "command returned no diagnostic output");
  // The carriage return and the line feed each turn into one space, hence the two spaces, while
  // the line feed at the end is trimmed. In the next check the lone byte 0xFF is not valid UTF-8
  // and becomes U+FFFD, three bytes long.
  EXPECT_EQ(update::command_text("one\r\ntwo\n"), "one  two");
  EXPECT_EQ(update::command_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
}

TEST(DownloadText, staging_path_names_version_arch_and_time_in_the_cache) {
  update::UpdateManifest m = manifest_for("x");
  const auto path = update::staging_path("/root", m);
  EXPECT_EQ(path.parent_path(), fs::path("/root/updates/downloads"));
  const std::string name = path.filename().string();
  // Only the two ends of the name are compared, since the time between them changes from run to
  // run.
  EXPECT_TRUE(name.starts_with("Kestrune_2.0.0_arm64_")) << name;
  EXPECT_TRUE(name.ends_with(".app.zip")) << name;
}

}  // namespace
