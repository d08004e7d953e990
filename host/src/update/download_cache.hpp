// The download cache `updates/downloads`: every use is a transaction under
// the exclusive lock `updates/.downloads.lock`, shared by every process that
// downloads update archives. Making room evicts the cache's own archives,
// oldest first; stale ones go in any case.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "base/periodic.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"
#include "base/unique_fd.hpp"

namespace download_cache {

// Room of the cache, in bytes.
inline constexpr std::uint64_t capacity_bytes = 2'000'000'000;
// A recognised archive this old is removed whether room is needed or not.
inline constexpr std::chrono::seconds max_age{604'740};
// How often the daemon's maintenance cleans the cache.
inline constexpr std::chrono::seconds maintenance_interval{60};

// The failure when another process holds the transaction lock (followed by
// ": " and the system error).
inline constexpr std::string_view text_busy = "another download transaction is already running";

// One held transaction: the lock is released when this is dropped.
class DownloadCache {
 public:
  // Takes the lock now or fails; never waits.
  static kestrune::Result<DownloadCache> acquire(const std::filesystem::path& data_root);
  // Retries `acquire` every 100 ms while another process holds the lock,
  // until `timeout` passes or `cancel` is set.
  static kestrune::Result<DownloadCache> acquire_wait(const std::filesystem::path& data_root,
                                                      std::chrono::milliseconds timeout,
                                                      const kestrune::StopToken* cancel);

  // Makes room for a download of `incoming` bytes: removes recognised
  // archives that are stale, then the oldest until everything fits.
  kestrune::Status prepare(std::uint64_t incoming);
  // Removes a finished download, which must lie in the cache directory.
  kestrune::Status completed(const std::filesystem::path& file);

  [[nodiscard]] const std::filesystem::path& downloads() const { return downloads_; }

 private:
  DownloadCache(std::filesystem::path downloads, kestrune::UniqueFd lock)
      : downloads_(std::move(downloads)), lock_(std::move(lock)) {}
  std::filesystem::path downloads_;
  kestrune::UniqueFd lock_;
};

// True for a name the cache may remove: an application archive, or (outside
// the legacy `updates` directory) an Agent archive.
bool is_recognised(std::string_view name, bool legacy);

// The daemon's cache maintenance: one pass now and one every `interval`
// (60 s in the daemon), skipping a round while another transaction holds the
// lock. Dropping the guard stops and joins the thread.
class Maintenance {
 public:
  Maintenance(Maintenance&&) noexcept = default;
  Maintenance& operator=(Maintenance&&) noexcept = default;
  ~Maintenance();

 private:
  friend kestrune::Result<Maintenance> start_maintenance(const std::filesystem::path& data_root,
                                                         std::chrono::milliseconds interval);
  explicit Maintenance(kestrune::PeriodicWorker worker) : worker_(std::move(worker)) {}
  kestrune::PeriodicWorker worker_;
};

// Starts the maintenance thread; "failed to spawn thread" when it cannot.
kestrune::Result<Maintenance> start_maintenance(const std::filesystem::path& data_root,
                                                std::chrono::milliseconds interval = maintenance_interval);

}  // namespace download_cache
