// The install transaction: the one routine that replaces the application
// bundle on disk, as a fixed list of named steps. Every failure after the
// daemon was stopped ends in a recovery that puts the previous bundle and
// daemon back, and the failure text says how far it got.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "update/leftovers.hpp"
#include "update/manifest.hpp"
#include "update/recovery.hpp"
#include "update/verify.hpp"

namespace update {

// The steps of the transaction, in the order they run.
enum class InstallStep : std::uint8_t {
  fetch_manifest,
  validate_manifest,
  compare_installed,
  acquire_cache,
  prepare_cache,
  download,
  lock_install,
  check_digest,
  read_installed,
  find_install_dir,
  create_staging,
  extract,
  verify,
  normalize_modes,
  compare_archive,
  check_rebuild,
  prove_new_shell,
  stop_service,
  swap_bundles,
  move_old_aside,
  remove_staging,
  register_bundle,
  relaunch,
  commit_version,
  finish,
  unlock_install,
  remove_archive,
  release_cache,
};

inline constexpr std::size_t install_step_count = 28;

// Every step in order, and its name.
const std::array<InstallStep, install_step_count>& install_steps();
std::string_view step_name(InstallStep step);
// The step of a name, if any.
std::optional<InstallStep> step_named(std::string_view name);

// How long the transaction waits for the download cache.
inline constexpr std::chrono::milliseconds cache_wait{180'000};
// Room prepared in the cache when the manifest gives no size.
inline constexpr std::uint64_t unknown_size_bytes = 2'000'000'000;
// Each new executable must prove its commit within this time.
inline constexpr std::chrono::milliseconds version_probe_timeout{3'000};
inline constexpr std::size_t version_output_cap_bytes = 65'536;
inline constexpr int staging_attempts = 100;

inline constexpr std::string_view text_no_parent = "current App path has no parent directory";
inline constexpr std::string_view text_lock_held =
    "another update transaction is already replacing this Kestrune; replacement not entered";
inline constexpr std::string_view text_rebuild_mismatch = "update archive commit or build time does not match metadata";

// A removable directory the transaction extracts into: removed with
// everything under it when dropped while armed (errors ignored).
class StagingGuard {
 public:
  explicit StagingGuard(std::filesystem::path dir) : dir_(std::move(dir)) {}
  StagingGuard(StagingGuard&& other) noexcept : dir_(std::move(other.dir_)), armed_(std::exchange(other.armed_, false)) {}
  StagingGuard& operator=(StagingGuard&&) = delete;
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  ~StagingGuard();

  // From now on the directory stays when the guard is dropped.
  void disarm() { armed_ = false; }
  [[nodiscard]] const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool armed_ = true;
};

// The exclusive lock beside a bundle that keeps a second transaction from
// replacing it; released when dropped. The lock file stays.
class InstallLock {
 public:
  static kestrune::Result<InstallLock> acquire(const std::filesystem::path& bundle);
  // ".Kestrune.update.<16 hex digits>.lock" beside the bundle.
  static kestrune::Result<std::filesystem::path> lock_path(const std::filesystem::path& bundle);

 private:
  explicit InstallLock(kestrune::UniqueFd fd) : fd_(std::move(fd)) {}
  kestrune::UniqueFd fd_;
};

// A new, empty directory ".Kestrune.update-<pid>-<tag>-<counter>" (mode 0700)
// in `parent`.
kestrune::Result<std::filesystem::path> create_exclusive_staging(const std::filesystem::path& parent,
                                                                 std::string_view tag);

// Runs the bundle's three executables with "--version"; each must report
// `commit`.
kestrune::Status verify_new_shell_runs(const std::filesystem::path& bundle, std::string_view commit);

// Touches the bundle and registers it with LaunchServices when it lies in
// /Applications or ~/Applications.
void refresh_macos_bundle_registration(const std::filesystem::path& bundle);

// Writes `updates/current.json`.
kestrune::Status promote_version(const std::filesystem::path& data_root, std::string_view installed_version,
                                 std::string_view previous_version, const UpdateManifest& manifest,
                                 const std::filesystem::path& archive);

// What a finished transaction installed.
struct InstallOutcome {
  std::string version;
  std::string previous_version;
  // The old bundle, when the plan asked to keep it.
  std::optional<std::filesystem::path> kept_backup;
};

// One transaction's inputs.
struct InstallRequest {
  // The update source of this architecture (".../service/<arch>").
  std::string manifest_base;
  std::filesystem::path data_root;
  std::filesystem::path bundle;
  AppIdentity installed;
  std::string arch;
  std::optional<ExpectedIdentity> expected;
  // Takes the running daemon out of the way without stopping the Agents.
  RecoveryStep stop_hook;
  // Starts the daemon from the new bundle and proves it.
  RecoveryStep restart_hook;
  RecoveryPlan plan;
  // Queues the old bundle kept for the desktop application. It runs while
  // the install lock is still held: a daemon that starts once the lock is
  // free takes any unqueued backup for a dead helper's, which its sweep
  // keeps only while a desktop application runs.
  std::function<void(const std::filesystem::path& backup)> queue_kept_backup;
  // Told after each step that succeeded; a test stops the transaction there.
  std::function<void(InstallStep)> after_step;
};

// Runs the transaction: the outcome, or the failure text (after a recovery
// when the daemon had been stopped).
kestrune::Result<InstallOutcome> run_update_inner(InstallRequest request);

}  // namespace update
