// The download cache: its lock, the names it owns, eviction oldest first,
// the 7-day rule, and the maintenance thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/stop_token.hpp"
#include "foundation/layout.hpp"
#include "support/test_support.hpp"
#include "update/download_cache.hpp"

namespace {

using namespace testsupport;
using download_cache::DownloadCache;
namespace fs = std::filesystem;

// Sets a file's modification time to `age` before now.
void age_file(const fs::path& path, std::chrono::seconds age) {
  struct timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

fs::path put(const fs::path& dir, const std::string& name, std::size_t size, std::chrono::seconds age) {
  fs::create_directories(dir);
  write_tree_file(dir / name, std::string(size, 'x'));
  age_file(dir / name, age);
  return dir / name;
}

// A sparse file: counts its full size without filling the disk.
fs::path put_sparse(const fs::path& dir, const std::string& name, std::uint64_t size, std::chrono::seconds age) {
  fs::create_directories(dir);
  write_tree_file(dir / name, "");
  fs::resize_file(dir / name, size);
  age_file(dir / name, age);
  return dir / name;
}

TEST(DownloadCache, recognises_only_its_own_archive_names) {
  struct Case {
    const char* name;
    bool cache;
    bool legacy;
  };
  const Case cases[] = {
      {"Kestrune_2.3.4_arm64_1700000000000000000.app.zip", true, false},
      {"Kestrune_2.3.4_x86_64_.app.zip", true, false},
      {"Kestrune_2.3.4_x86_64.app.zip", false, true},
      {"Kestrune_2.3_arm64_1.app.zip", false, false},
      {"Kestrune_2.3.4_ppc_1.app.zip", false, false},
      {"Kestrune_2.3.4_arm64_1a.app.zip", false, false},
      {"Kestrune_2.3.4.5_arm64_1.app.zip", false, false},
      {"kestrune-agent_linux-amd64_abcdef0.tar.gz", true, false},
      {"kestrune-agent_darwin-arm64_ABCDEF0123456789abcdef0123456789abcdef01.tar.gz", true, false},
      {"kestrune-agent_linux-amd64_abcdef.tar.gz", false, false},
      {"kestrune-agent_windows-amd64_abcdef0.tar.gz", false, false},
      {"kestrune-agent_linux-amd64_abcdefg.tar.gz", false, false},
      {"notes.txt", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_cache::is_recognised(c.name, false), c.cache) << c.name;
    EXPECT_EQ(download_cache::is_recognised(c.name, true), c.legacy) << c.name;
  }
}

TEST(DownloadCache, lock_is_exclusive_and_released_when_dropped) {
  TempDir root;
  {
    auto held = DownloadCache::acquire(root.path());
    ASSERT_TRUE(held) << held.error();
    struct stat st{};
    ASSERT_EQ(::stat(layout::downloads_dir(root.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(layout::downloads_lock(root.path()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // flock locks belong to the open file: a second open, here or in
    // another process, finds it taken.
    auto second = DownloadCache::acquire(root.path());
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().starts_with(std::string(download_cache::text_busy) + ": ")) << second.error();
    const auto start = std::chrono::steady_clock::now();
    auto waited = DownloadCache::acquire_wait(root.path(), std::chrono::milliseconds(300), nullptr);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    EXPECT_TRUE(error_of(waited).starts_with("timed out waiting for active download transaction to finish: " +
                                             std::string(download_cache::text_busy) + ": "))
        << error_of(waited);
    kestrune::StopToken cancel;
  cancel.request_stop();
    EXPECT_EQ(error_of(DownloadCache::acquire_wait(root.path(), std::chrono::seconds(5), &cancel)),
              "download transaction cancelled while waiting for download lock");
  }
  EXPECT_TRUE(DownloadCache::acquire(root.path()));
}

TEST(DownloadCache, refuses_a_linked_downloads_directory) {
  TempDir root;
  TempDir elsewhere;
  fs::create_directories(root / "updates");
  fs::create_directory_symlink(elsewhere.path(), layout::downloads_dir(root.path()));
  EXPECT_EQ(error_of(DownloadCache::acquire(root.path())), "download directory path is not a regular directory");
}

TEST(DownloadCache, prepare_removes_stale_archives_and_then_the_oldest_until_it_fits) {
  TempDir root;
  auto cache = DownloadCache::acquire(root.path());
  ASSERT_TRUE(cache) << cache.error();
  const fs::path downloads = cache->downloads();
  const fs::path legacy = layout::updates_dir(root.path());
  using std::chrono::seconds;
  const auto stale = put(downloads, "Kestrune_1.0.0_arm64_1.app.zip", 10, download_cache::max_age);
  const auto almost = put(downloads, "Kestrune_1.0.0_arm64_2.app.zip", 10, download_cache::max_age - seconds(5));
  const auto foreign = put(downloads, "keep-me.bin", 10, download_cache::max_age + seconds(100));
  const auto old_legacy = put(legacy, "Kestrune_0.9.0_x86_64.app.zip", 10, download_cache::max_age + seconds(1));
  const auto other_legacy = put(legacy, "pending-backups.json", 10, download_cache::max_age + seconds(1));
  ASSERT_TRUE(cache->prepare(0));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(old_legacy));
  EXPECT_TRUE(fs::exists(almost));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(fs::exists(other_legacy));

  // Room is made oldest first; equal times go in path order.
  const auto a = put_sparse(downloads, "kestrune-agent_linux-amd64_aaaaaaa.tar.gz", 600'000'000, seconds(100));
  const auto b = put_sparse(downloads, "kestrune-agent_linux-amd64_bbbbbbb.tar.gz", 600'000'000, seconds(100));
  const auto c = put_sparse(downloads, "kestrune-agent_linux-amd64_ccccccc.tar.gz", 600'000'000, seconds(50));
  ASSERT_TRUE(cache->prepare(700'000'000));
  EXPECT_FALSE(fs::exists(almost));  // the oldest goes first, though it alone makes no room
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_TRUE(fs::exists(c));

  EXPECT_EQ(error_of(cache->prepare(download_cache::capacity_bytes + 1)), "update download exceeds cache capacity");
  EXPECT_TRUE(fs::exists(b));
  // The whole capacity: every removable file of some size goes, the
  // foreign one makes it fail.
  EXPECT_EQ(error_of(cache->prepare(download_cache::capacity_bytes)),
            "insufficient download cache capacity due to non-removable files");
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  EXPECT_TRUE(fs::exists(foreign));
}

TEST(DownloadCache, files_of_one_time_go_in_path_order) {
  TempDir root;
  auto cache = DownloadCache::acquire(root.path());
  ASSERT_TRUE(cache) << cache.error();
  // The earlier version's archive is listed after the downloads directory
  // but comes first by path ("Kestrune_..." before "downloads"), so only the
  // path decides which of the two goes.
  const auto legacy = put_sparse(layout::updates_dir(root.path()), "Kestrune_0.9.0_x86_64.app.zip", 600'000'000,
                                 std::chrono::seconds(100));
  const auto fresh = put_sparse(cache->downloads(), "kestrune-agent_linux-amd64_aaaaaaa.tar.gz", 600'000'000,
                                std::chrono::seconds(100));
  struct stat st{};
  ASSERT_EQ(::stat(legacy.c_str(), &st), 0);
  const struct timespec same[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), same, 0), 0);
  ASSERT_TRUE(cache->prepare(1'400'000'000));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(DownloadCache, completed_removes_only_files_of_the_cache) {
  TempDir root;
  auto cache = DownloadCache::acquire(root.path());
  ASSERT_TRUE(cache);
  const auto inside = put(cache->downloads(), "Kestrune_1.0.0_arm64_1.app.zip", 1, std::chrono::seconds(0));
  const auto outside = put(root.path(), "Kestrune_1.0.0_arm64_1.app.zip", 1, std::chrono::seconds(0));
  EXPECT_EQ(error_of(cache->completed(outside)), "download file does not belong to the active cache");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(cache->completed(inside));
  EXPECT_FALSE(fs::exists(inside));
  EXPECT_TRUE(error_of(cache->completed(inside)).starts_with("update succeeded, but failed to remove downloaded file: "));
}

// The mode of `updates`, which every maintenance pass sets to 0700 before it
// tries the lock: a test that sets it back sees the next pass begin.
bool pass_began(const fs::path& root) {
  struct stat st{};
  return ::stat(layout::updates_dir(root).c_str(), &st) == 0 && (st.st_mode & 07777) == 0700;
}

// Waits until a pass has begun after now and, by a second one, ended.
void await_full_pass(const fs::path& root) {
  for (int i = 0; i < 2; ++i) {
    fs::permissions(layout::updates_dir(root), fs::perms(0755));
    ASSERT_TRUE(wait_until([&] { return pass_began(root); }, std::chrono::seconds(30)));
  }
}

TEST(DownloadCache, maintenance_cleans_at_once_and_stops_when_dropped) {
  TempDir root;
  const auto stale = put(layout::downloads_dir(root.path()), "Kestrune_1.0.0_arm64_1.app.zip", 1,
                         download_cache::max_age + std::chrono::seconds(1));
  testing::internal::CaptureStderr();
  {
    auto maintenance = download_cache::start_maintenance(root.path());
    ASSERT_TRUE(maintenance) << maintenance.error();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(stale); }, std::chrono::seconds(30)));
  }
  // Dropping the guard wakes the thread from its 60 s wait, so it ends
  // before the join gives up and reports it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(DownloadCache, maintenance_repeats_on_its_interval_and_is_silent_while_the_cache_is_busy) {
  TempDir root;
  auto held = std::optional(DownloadCache::acquire(root.path()));
  ASSERT_TRUE(*held);
  const fs::path downloads = (*held)->downloads();
  const auto stale = put(downloads, "Kestrune_1.0.0_arm64_1.app.zip", 1, download_cache::max_age);
  const auto foreign = put(downloads, "notes.txt", 1, download_cache::max_age);
  testing::internal::CaptureStderr();
  {
    auto maintenance = download_cache::start_maintenance(root.path(), std::chrono::milliseconds(20));
    ASSERT_TRUE(maintenance) << maintenance.error();
    // Passes that find the lock taken skip the round and say nothing.
    await_full_pass(root.path());
    EXPECT_TRUE(fs::exists(stale));
    // Once it is free, a later pass evicts.
    held.reset();
    EXPECT_TRUE(wait_until([&] { return !fs::exists(stale); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(foreign));
    // Any other failure is a warning, on every pass.
    fs::rename(downloads, root / "moved");
    fs::create_directory_symlink(root / "moved", downloads);
    await_full_pass(root.path());
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  const std::string warning = "Kestrune download cache: download directory path is not a regular directory\n";
  ASSERT_FALSE(logged.empty());
  for (std::size_t at = 0; at < logged.size(); at += warning.size())
    ASSERT_EQ(logged.substr(at, warning.size()), warning) << logged;
}

}  // namespace
