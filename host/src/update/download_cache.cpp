/*
 * Guards the download directory with a file lock and keeps its contents within a fixed capacity.
 * Acquiring secures the directories, takes the lock and hands its descriptor to the returned
 * DownloadCache, whose prepare makes room before a download and whose completed removes the
 * archive afterwards. File names decide what may be deleted, while unrecognised regular files in
 * the cache still count against the capacity. A periodic worker runs the same acquire and prepare
 * steps in the background and gives way when another holder has the lock.
 */
#include "update/download_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "base/clock.hpp"
#include "base/path_compare.hpp"
#include "base/poll.hpp"
#include "base/text.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"

namespace download_cache {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::sys_failure;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds lock_wait_step = 100ms;
constexpr mode_t directory_mode = 0700;
constexpr mode_t lock_file_mode = 0600;
constexpr std::string_view log_category = "download_cache";
constexpr std::string_view thread_name = "download-cache-maintenance";
constexpr std::size_t min_commit_digits = 7;
constexpr std::size_t max_commit_digits = 40;
constexpr std::array<std::string_view, 2> archive_arches = {"arm64", "x86_64"};
constexpr std::array<std::string_view, 4> agent_platforms = {"darwin-arm64", "darwin-amd64", "linux-arm64",
                                                              "linux-amd64"};

// An empty text passes, so is_version and is_agent_archive test the length themselves.
bool all_of(std::string_view text, std::string_view allowed) {
  return text.find_first_not_of(allowed) == std::string_view::npos;
}

// Exactly three non-empty groups of digits: "1.2.3" passes, "1.2" ends with two groups, and "1..3"
// fails on its empty middle group.
bool is_version(std::string_view text) {
  std::size_t groups = 0;
  for (;;) {
    const auto dot = text.find('.');
    const auto group = text.substr(0, dot);
    if (group.empty() || !all_of(group, "0123456789")) return false;
    ++groups;
    if (dot == std::string_view::npos) return groups == 3;
    text.remove_prefix(dot + 1);
  }
}

// "Kestrune_<version>_<arch>[_<digits>].app.zip"; the time part only in the
// cache itself, never in the legacy directory.
bool is_app_archive(std::string_view name, bool legacy) {
  constexpr std::string_view prefix = "Kestrune_", suffix = ".app.zip";
  // The length test keeps the unsigned subtraction below from wrapping.
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
    return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto underscore = middle.find('_');
  if (underscore == std::string_view::npos || !is_version(middle.substr(0, underscore))) return false;
  middle.remove_prefix(underscore + 1);
  // The arch is matched as a prefix rather than cut at the next underscore, because "x86_64"
  // contains one itself.
  for (std::string_view arch : archive_arches) {
    if (!middle.starts_with(arch)) continue;
    const std::string_view rest = middle.substr(arch.size());
    if (legacy) return rest.empty();
    // In the cache the underscore is required: "Kestrune_1.2.3_arm64_17.app.zip" is recognised,
    // the same name without "_17" is not.
    return rest.starts_with('_') && all_of(rest.substr(1), "0123456789");
  }
  return false;
}

// "kestrune-agent_<platform>_<7 to 40 hex digits>.tar.gz".
bool is_agent_archive(std::string_view name) {
  constexpr std::string_view prefix = "kestrune-agent_", suffix = ".tar.gz";
  if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
    return false;
  std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  for (std::string_view platform : agent_platforms) {
    // The prefix test must come first: it ensures that the substr position lies within the text.
    // For a name ending right after the platform, substr gives an empty piece and the name is
    // refused.
    if (!middle.starts_with(platform) || middle.substr(platform.size(), 1) != "_") continue;
    const std::string_view commit = middle.substr(platform.size() + 1);
    return commit.size() >= min_commit_digits && commit.size() <= max_commit_digits &&
           all_of(commit, "0123456789abcdefABCDEF");
  }
  return false;
}

// What prepare needs to know of one file. removable is set from the name alone; a file without it
// is counted but never deleted.
struct CachedFile {
  fs::path path;
  struct timespec modified{};
  std::uint64_t size = 0;
  bool removable = false;
};

// Creates the directory if needed and sets mode 0700 on an existing one too. lstat looks at the
// path itself, so a symbolic link is refused even when it leads to a directory.
Status secure_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(kestrune::failure("failed to create download directory", ec.message()));
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return fail(sys_failure("failed to inspect download directory", errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::string("download directory path is not a regular directory"));
  if (::chmod(dir.c_str(), directory_mode) != 0) return fail(sys_failure("failed to secure download directory", errno));
  return {};
}

// Every regular file of the cache, or (legacy) the recognised archives an
// earlier version left in `updates`.
Status cache_files(const fs::path& dir, bool legacy, std::vector<CachedFile>& into) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
  if (!listing) return fail(sys_failure("failed to read download cache", errno));
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(sys_failure("failed to read cache entry", errno));
      return {};
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const fs::path path = dir / raw;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail(sys_failure("failed to inspect cache entry", errno));
    const std::string name = kestrune::text::utf8_lossy(raw);
    const bool recognised = is_recognised(name, legacy);
    // Directories, links and other special entries are left out and their size is not counted. In
    // the legacy directory unknown files are ignored as well, since it holds more than archives.
    if (!S_ISREG(st.st_mode) || (legacy && !recognised)) continue;
    into.push_back({path, st.st_mtim, static_cast<std::uint64_t>(st.st_size), recognised});
  }
}

// The path breaks ties between equal times, so the order of deletion does not depend on the order
// of listing.
bool older_first(const CachedFile& a, const CachedFile& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
  return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end());
}

// A modification time in the future counts as not old.
bool is_stale(const CachedFile& file) {
  const auto now = kestrune::real_time().wall().time_since_epoch();
  const auto age = now - (std::chrono::seconds(file.modified.tv_sec) + std::chrono::nanoseconds(file.modified.tv_nsec));
  return age >= max_age;
}

// One maintenance pass: a busy cache is skipped without a word.
void maintain_once(const fs::path& data_root) {
  Status outcome = [&]() -> Status {
    auto cache = DownloadCache::acquire(data_root);
    if (!cache) return fail(cache.error());
    // An incoming size of 0 leaves the whole capacity as budget, so this removes stale archives
    // and trims only a cache that is already over it. The lock is released when the local cache
    // object goes away.
    return cache->prepare(0);
  }();
  if (!outcome && !outcome.error().starts_with(text_busy))
    service_log::emit(service_log::Level::warn, log_category, "Kestrune download cache: " + outcome.error());
}

}  // namespace

bool is_recognised(std::string_view name, bool legacy) {
  return is_app_archive(name, legacy) || (!legacy && is_agent_archive(name));
}

// The updates directory is secured first because the lock file is created after it, and the
// downloads directory is touched only once the lock is held. The lock belongs to the open
// descriptor, so it lasts as long as the returned object keeps that open, and the system drops it
// if the process dies.
Result<DownloadCache> DownloadCache::acquire(const fs::path& data_root) {
  if (auto secured = secure_directory(layout::updates_dir(data_root)); !secured) return fail(secured.error());
  const fs::path lock_path = layout::downloads_lock(data_root);
  kestrune::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, lock_file_mode));
  if (!lock) return fail(sys_failure("failed to open download lock", errno));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    // acquire_wait and maintain_once know a busy cache only by an error starting with text_busy,
    // so this message must keep that beginning and other failures must not share it.
    if (err == EWOULDBLOCK) return fail(sys_failure(text_busy, err));
    return fail(sys_failure("failed to acquire download lock", err));
  }
  const fs::path downloads = layout::downloads_dir(data_root);
  if (auto secured = secure_directory(downloads); !secured) return fail(secured.error());
  return DownloadCache(downloads, std::move(lock));
}

// Repeats acquire every 100 ms while the lock is busy. Success, a stop or any other error ends the
// wait at once through outcome; an empty outcome afterwards means that the deadline passed.
Result<DownloadCache> DownloadCache::acquire_wait(const fs::path& data_root, std::chrono::milliseconds timeout,
                                                  const kestrune::StopToken* cancel) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Result<DownloadCache>> outcome;
  std::string last;
  kestrune::poll_until(deadline, lock_wait_step, [&] {
    // Asked before each attempt, so a stop already visible here does not take the lock.
    if (kestrune::stopped(cancel)) {
      outcome = fail(std::string("download transaction cancelled while waiting for download lock"));
      return true;
    }
    auto cache = acquire(data_root);
    if (cache || !cache.error().starts_with(text_busy)) {
      outcome = std::move(cache);
      return true;
    }
    last = std::move(cache.error());
    return false;
  });
  if (outcome) return std::move(*outcome);
  return fail(kestrune::failure("timed out waiting for active download transaction to finish", last));
}

// Deletes stale archives in any case, then the oldest ones until the incoming bytes fit. With a
// capacity of 100 and 30 incoming the budget is 70; fresh archives of 40, 30 and 20 total 90, so
// the oldest goes, 50 remain and the others stay.
Status DownloadCache::prepare(std::uint64_t incoming) {
  // Also keeps the budget subtraction below from wrapping.
  if (incoming > capacity_bytes) return fail(std::string("update download exceeds cache capacity"));
  std::vector<CachedFile> files;
  if (auto listed = cache_files(downloads_, false, files); !listed) return listed;
  if (auto listed = cache_files(downloads_.parent_path(), true, files); !listed) return listed;
  std::stable_sort(files.begin(), files.end(), older_first);
  std::uint64_t total = 0;
  for (const CachedFile& f : files) total += f.size;
  const std::uint64_t budget = capacity_bytes - incoming;
  for (const CachedFile& f : files) {
    if (!f.removable || (!is_stale(f) && budget >= total)) continue;
    // A failed removal ends the pass; files deleted before it stay deleted.
    if (::unlink(f.path.c_str()) != 0) return fail(sys_failure("failed to clean download cache", errno));
    total -= f.size;
  }
  if (budget < total) return fail(std::string("insufficient download cache capacity due to non-removable files"));
  return {};
}

Status DownloadCache::completed(const fs::path& file) {
  // Only a file directly inside the downloads directory is accepted, so neither a nested path nor
  // a legacy archive can be removed through this call.
  const fs::path parent = file.parent_path();
  if (!kestrune::same_path_components(parent, downloads_))
    return fail(std::string("download file does not belong to the active cache"));
  if (::unlink(file.c_str()) != 0)
    return fail(sys_failure("update succeeded, but failed to remove downloaded file", errno));
  return {};
}

// Gives the worker a limited time to stop. A destructor cannot return the failure, so it is
// logged.
Maintenance::~Maintenance() {
  if (auto stopped = worker_.stop(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout);
      !stopped)
    service_log::emit(service_log::Level::warn, log_category, "Kestrune cache maintenance thread failed");
}

Result<Maintenance> start_maintenance(const fs::path& data_root, std::chrono::milliseconds interval) {
  auto worker = kestrune::PeriodicWorker::start(std::string(thread_name), interval, kestrune::PeriodicWorker::First::now,
                                                [data_root] { maintain_once(data_root); });
  if (!worker) return fail(worker.error());
  return Maintenance(std::move(*worker));
}

}  // namespace download_cache
