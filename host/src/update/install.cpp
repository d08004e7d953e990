/*
 * Carries out an in-app update as one Transaction that walks a fixed table of steps: fetch and
 * check the manifest, download, unpack beside the installed bundle, prove the new programs, stop
 * the daemon, swap the bundles, restart, record the version and clean up. The steps talk to each
 * other only through the Transaction's fields, so their order matters: later ones use the cache
 * lock, install lock and staging directory without testing that they exist. A failure before the
 * swap leaves the installed bundle where it is, while one between the swap and the written version
 * record goes through a recovery call. The functions after the class are the building blocks for
 * locking, staging, probing and recording.
 */
#include "update/install.hpp"
#include "update/service_update.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/fnv.hpp"
#include "base/json.hpp"
#include "base/path_compare.hpp"
#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"
#include "platform/tool_paths.hpp"
#include "process/command.hpp"
#include "process/owned_command.hpp"
#include "update/download.hpp"
#include "update/download_cache.hpp"
#include "update/leftovers.hpp"
#include "update/update_check.hpp"

namespace update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
namespace fs = std::filesystem;

constexpr mode_t lock_create_mode = 0666;
// Set with fchmod after the open, because the mode given to open is cut by the umask and is
// ignored for a lock file that already exists.
constexpr mode_t lock_mode = 0600;
constexpr mode_t staging_create_mode = 0777;
// Set with chmod after mkdir, so the final mode does not depend on the umask.
constexpr mode_t staging_mode = 0700;
constexpr std::string_view lock_prefix = ".Kestrune.update.";
constexpr std::string_view lock_suffix = ".lock";
constexpr std::string_view staging_prefix = ".Kestrune.update-";
constexpr std::string_view lock_entry = "in-app";
constexpr std::string_view date_format = "+%Y-%m-%dT%H:%M:%SZ";
constexpr std::string_view current_record = "current.json";
constexpr std::string_view current_record_temp = "current.json.tmp";
// Paths relative to `Contents/MacOS` in the bundle; the last one lies in a subdirectory there.
constexpr std::array<std::string_view, 3> shell_components = {"Kestrune", "kestrune-desktop-hostd", "bin/kestrune"};
// Test builds only: the bound of each "--version" run in milliseconds, so
// that the end-to-end updates, whose sanitized programs may take seconds to
// start on a loaded machine, wait for the answer itself.
constexpr const char* test_version_probe_variable = "KESTRUNE_TEST_VERSION_PROBE_MS";

// The order here is the order of execution, since `run` walks this array. A new step needs its
// entry here, its case in `run_step` and a larger `install_step_count`. An entry too few would
// still compile, and the value-initialised element left at the end would run the step with value 0
// again under an empty name.
constexpr std::array<std::pair<InstallStep, std::string_view>, install_step_count> step_table = {{
    {InstallStep::fetch_manifest, "fetch_manifest"},
    {InstallStep::validate_manifest, "validate_manifest"},
    {InstallStep::compare_installed, "compare_installed"},
    {InstallStep::acquire_cache, "acquire_cache"},
    {InstallStep::prepare_cache, "prepare_cache"},
    {InstallStep::download, "download"},
    {InstallStep::lock_install, "lock_install"},
    {InstallStep::check_digest, "check_digest"},
    {InstallStep::read_installed, "read_installed"},
    {InstallStep::find_install_dir, "find_install_dir"},
    {InstallStep::create_staging, "create_staging"},
    {InstallStep::extract, "extract"},
    {InstallStep::verify, "verify"},
    {InstallStep::normalize_modes, "normalize_modes"},
    {InstallStep::compare_archive, "compare_archive"},
    {InstallStep::check_rebuild, "check_rebuild"},
    {InstallStep::prove_new_shell, "prove_new_shell"},
    {InstallStep::stop_service, "stop_service"},
    {InstallStep::swap_bundles, "swap_bundles"},
    {InstallStep::move_old_aside, "move_old_aside"},
    {InstallStep::remove_staging, "remove_staging"},
    {InstallStep::register_bundle, "register_bundle"},
    {InstallStep::relaunch, "relaunch"},
    {InstallStep::commit_version, "commit_version"},
    {InstallStep::finish, "finish"},
    {InstallStep::unlock_install, "unlock_install"},
    {InstallStep::remove_archive, "remove_archive"},
    {InstallStep::release_cache, "release_cache"},
}};

// Runs a short local tool with every stream on the null device and ignores
// how it ends.
void run_quietly(owned_command::Command command) {
  // With no pipes there is nothing to drain, so the plain wait below cannot stall on a child
  // blocked by a full pipe.
  command.set_stdin(owned_command::Stdio::null)
      .set_stdout(owned_command::Stdio::null)
      .set_stderr(owned_command::Stdio::null);
  if (auto child = command.spawn()) (void)child->wait();
}

// Current UTC time such as `2031-04-05T06:07:08Z`, or an empty string when the tool cannot run or
// fails. The record is then written without a time, because a missing date is no reason to undo an
// installed update.
std::string install_date() {
  owned_command::Command date{fs::path(platform::tools::date)};
  date.arg("-u").arg(std::string(date_format));
  auto ran = date.output();
  if (!ran || !ran->status.success()) return {};
  // The copy is made within this expression because the trimmed text is only a view into the
  // temporary string.
  return std::string(kestrune::text::trim(kestrune::text::utf8_lossy(ran->out)));
}

std::string system_error(const std::error_code& ec) { return ec.message(); }

// The state of one transaction as it passes through its steps. A failed
// step returns the final text; what is held is released when the
// transaction is dropped.
class Transaction {
 public:
  explicit Transaction(InstallRequest request) : r_(std::move(request)) {}

  // Stops at the first failing step, and `after_step` hears only of steps that succeeded. Nothing
  // is rolled back here: a step that fails after the swap has already done its own recovery and
  // returns the final text. The outcome is moved out, so a Transaction serves for one run.
  Result<InstallOutcome> run() {
    for (const auto& [step, name] : step_table) {
      if (auto done = run_step(step); !done) return fail(done.error());
      if (r_.after_step) r_.after_step(step);
    }
    return std::move(outcome_);
  }

 private:
  // There is no default case, and a value outside the enumeration would reach `std::unreachable`,
  // which is undefined behaviour. Dereferencing `cache_` and `staging_` relies on `acquire_cache`
  // and `create_staging` having succeeded earlier in the table.
  Status run_step(InstallStep step) {
    switch (step) {
      case InstallStep::fetch_manifest: return fetch_manifest();
      case InstallStep::validate_manifest: return validate_manifest(manifest_, r_.arch);
      case InstallStep::compare_installed: return compare_installed();
      case InstallStep::acquire_cache: return acquire_cache();
      // A manifest without a size still reserves room, using the assumed `unknown_size_bytes`.
      case InstallStep::prepare_cache: return cache_->prepare(manifest_.size.value_or(unknown_size_bytes));
      case InstallStep::download: return download();
      case InstallStep::lock_install: return lock_install();
      case InstallStep::check_digest: return check_archive_digest(manifest_, archive_);
      case InstallStep::read_installed: return read_installed();
      case InstallStep::find_install_dir: return find_install_dir();
      case InstallStep::create_staging: return create_staging();
      case InstallStep::extract: return extract_archive(archive_, staging_->path());
      case InstallStep::verify: return verify();
      case InstallStep::normalize_modes: return normalize_install_modes(new_bundle_, new_bundle_);
      case InstallStep::compare_archive: return compare_archive();
      case InstallStep::check_rebuild: return check_rebuild();
      case InstallStep::prove_new_shell: return prove_new_shell();
      // The hook is taken out of the request before the call, so no later code can run it again.
      // This is the first step that disturbs the running service; everything that can refuse the
      // update by inspecting it has already run.
      case InstallStep::stop_service: return std::exchange(r_.stop_hook, nullptr)();
      case InstallStep::swap_bundles: return swap_bundles();
      case InstallStep::move_old_aside: return move_old_aside();
      case InstallStep::remove_staging: return remove_staging();
      case InstallStep::register_bundle: return register_bundle();
      // The restart runs first, as an argument, and `after_swap` then only judges its result. This
      // hook is separate from `plan.restart`, which is kept for bringing the previous daemon back.
      case InstallStep::relaunch: return after_swap("post-update health check failed", std::exchange(r_.restart_hook, nullptr)());
      case InstallStep::commit_version: return commit_version();
      case InstallStep::finish: return finish();
      case InstallStep::unlock_install: return unlock_install();
      case InstallStep::remove_archive: return remove_archive();
      case InstallStep::release_cache: return release_cache();
    }
    std::unreachable();
  }

  Status fetch_manifest() {
    auto fetched = fetch_manifest_cancellable(r_.manifest_base, nullptr);
    if (!fetched) return fail(fetched.error());
    manifest_ = std::move(*fetched);
    return {};
  }

  // An early refusal, before anything is downloaded, judged by the version the caller passed in.
  // `compare_archive` asks again with the identity read from disk under the install lock, since
  // another installer may have finished in the meantime.
  Status compare_installed() {
    if (manifest_.newer_than(r_.installed)) return {};
    return fail("candidate version " + manifest_.version + " is not newer than current version " +
                r_.installed.version);
  }

  // The lock stays held until `release_cache`, so cache maintenance cannot evict the archive
  // between its download and its extraction. No cancel token is passed, so a wait for another
  // holder ends only with the lock or after `cache_wait`.
  Status acquire_cache() {
    auto cache = download_cache::DownloadCache::acquire_wait(r_.data_root, cache_wait, nullptr);
    if (!cache) return fail(cache.error());
    cache_.emplace(std::move(*cache));
    return {};
  }

  Status download() {
    archive_ = staging_path(r_.data_root, manifest_);
    return download_archive_cancellable(manifest_, archive_, nullptr);
  }

  // Taken after the cache lock and released before it. The download is finished by now, so a slow
  // transfer does not keep other installers of this bundle out.
  Status lock_install() {
    auto lock = InstallLock::acquire(r_.bundle);
    if (!lock) return fail(lock.error());
    lock_.emplace(std::move(*lock));
    // Folders of helpers that died halfway are nobody's any more, but for
    // the bundle a running desktop application may run from; only a holder
    // of this lock may take them away.
    // The helper's lines all go at warning level: it keeps no log of its own.
    const LeftoverReport swept = sweep_before_install(r_.data_root, r_.bundle);
    for (const auto* lines : {&swept.info, &swept.warnings})
      for (const std::string& line : *lines)
        service_log::emit(service_log::Level::warn, service_update::update_log_category, line);
    return {};
  }

  // Read under the install lock, so this is the version really being replaced, whatever the caller
  // believed when it made the request.
  Status read_installed() {
    auto identity = AppIdentity::read(r_.bundle);
    if (!identity) return fail(identity.error());
    previous_ = std::move(*identity);
    outcome_.previous_version = previous_.version;
    return {};
  }

  Status find_install_dir() {
    install_dir_ = r_.bundle.parent_path();
    // A bare relative name such as `Kestrune.app` has no parent part, and staging needs a
    // directory beside the bundle.
    if (install_dir_.empty()) return fail(std::string(text_no_parent));
    return {};
  }

  // Staging lies next to the bundle so that the later swap and rename are plain directory
  // operations within one volume; a rename cannot cross volumes.
  Status create_staging() {
    auto staging = create_exclusive_staging(install_dir_, manifest_.commit);
    if (!staging) return fail(staging.error());
    // From here until `swap_bundles` disarms the guard, any failure deletes the unpacked files
    // when the Transaction is dropped.
    staging_.emplace(*staging);
    new_bundle_ = *staging / app_bundle_name;
    backup_ = backup_path_of(*staging);
    return {};
  }

  Status verify() {
    auto facts = verify_extracted_app(manifest_, new_bundle_, r_.arch, r_.expected);
    if (!facts) return fail(facts.error());
    // The version comes from the unpacked application itself, and it is this one that
    // `check_rebuild` compares and `commit_version` records.
    outcome_.version = facts->version;
    return {};
  }

  Status compare_archive() {
    if (manifest_.newer_than(previous_)) return {};
    return fail("update archive version " + outcome_.version + " is not newer than installed version " +
                previous_.version);
  }

  // A rebuild of the installed version must be the build the manifest names.
  Status check_rebuild() {
    // Different versions need no further proof. If both say 1.4.0, for example, the commit and the
    // build time must both agree with the manifest, since the version alone cannot tell the two
    // builds apart.
    if (outcome_.version != previous_.version) return {};
    auto rebuilt = AppIdentity::read(new_bundle_);
    if (!rebuilt || rebuilt->commit != manifest_.commit) return fail(std::string(text_rebuild_mismatch));
    // Compares parsed times instead of raw strings. Two missing times count as equal, while a
    // missing one never matches a parsed one.
    const auto time_of = [](const std::optional<std::string>& text) -> std::optional<UtcTime> {
      if (!text) return std::nullopt;
      return utc_time(*text);
    };
    if (time_of(rebuilt->built_at) != time_of(manifest_.built_at)) return fail(std::string(text_rebuild_mismatch));
    return {};
  }

  // Runs before `stop_service`, so a bundle whose programs do not start or report another commit
  // is refused while the old daemon is still untouched. Without `expected` the probe is skipped.
  Status prove_new_shell() {
    if (!r_.expected) return {};
    return verify_new_shell_runs(new_bundle_, manifest_.commit);
  }

  // One exchange puts the new bundle at the bundle path and the old one in
  // the staging directory, so the bundle path is never empty. It stands for
  // moving the old bundle aside and the new one in; when it fails nothing
  // has moved and no new daemon ever ran, so the state is that of a failed
  // move aside: only the previous daemon needs starting again.
  Status swap_bundles() {
    if (auto swapped = platform::rename_swap(r_.bundle, new_bundle_); !swapped)
      return fail(restore_stopped_runtime(kestrune::failure("failed to back up current App", swapped.error()),
                                          std::exchange(r_.plan.restart, nullptr)));
    // The staging directory now holds the old bundle: it must survive.
    staging_->disarm();
    // The paths have changed meaning: the name that held the new bundle now holds the old one, and
    // the new one sits at `r_.bundle`. No later step may treat `new_bundle_` as the new version.
    old_bundle_ = new_bundle_;
    return {};
  }

  // Takes the old bundle out of the staging directory, so that `remove_staging` can delete that
  // directory without destroying the only copy to go back to.
  Status move_old_aside() {
    std::error_code ec;
    fs::rename(old_bundle_, backup_, ec);
    if (ec) {
      std::string text = recover_unbacked(r_.bundle, old_bundle_,
                                          kestrune::failure("failed to back up current App", system_error(ec)),
                                          std::exchange(r_.plan.restart, nullptr));
      // Emptied by the rollback; anything still in it (a bundle that could
      // not be moved or removed) keeps it, as the text says.
      (void)::rmdir(staging_->path().c_str());
      return fail(std::move(text));
    }
    // Recovery in `after_swap` and the clean-up in `finish` both go by `old_bundle_`, so it must
    // follow the move.
    old_bundle_ = backup_;
    return {};
  }

  // Errors are ignored, as a leftover directory does not harm the installed update. The guard was
  // disarmed at the swap, so the reset deletes nothing itself.
  Status remove_staging() {
    std::error_code ec;
    fs::remove_all(staging_->path(), ec);
    staging_.reset();
    return {};
  }

  Status register_bundle() {
    refresh_macos_bundle_registration(r_.bundle);
    return {};
  }

  // Before the commit every failure puts the old bundle and daemon back.
  Status after_swap(std::string_view what, Status result) {
    if (result) return {};
    // Unlike the failed swap, this also hands over the stop hook, because the new daemon may
    // already be running and the bundle is about to change under it.
    return fail(recover_after_failure(r_.bundle, old_bundle_, kestrune::failure(what, result.error()),
                                      std::exchange(r_.plan.stop, nullptr), std::exchange(r_.plan.restart, nullptr)));
  }

  // The last step that can be undone. Once the record is in place, an error from `finish` is
  // reported but the new bundle stays installed.
  Status commit_version() {
    return after_swap("failed to commit update state",
                      promote_version(r_.data_root, outcome_.version, previous_.version, manifest_, archive_));
  }

  Status finish() {
    // With a desktop application the old bundle's path is not given to `finish_committed_update`;
    // it is reported as the kept backup and queued instead. The other branch passes the path
    // along.
    if (r_.plan.desktop_application) {
      outcome_.kept_backup = old_bundle_;
      Status finished = finish_committed_update(std::move(r_.plan.resume));
      // Kept either way ("old backup preserved" after a failed resume):
      // queued, it goes once nothing runs from it any more.
      if (r_.queue_kept_backup) r_.queue_kept_backup(old_bundle_);
      return finished;
    }
    return finish_committed_update(old_bundle_, std::move(r_.plan.resume));
  }

  Status unlock_install() {
    lock_.reset();
    return {};
  }

  // The update is in place: an archive left behind costs only room, which
  // the cache's own maintenance wins back later.
  Status remove_archive() {
    // `completed` works on the cache directory, so it has to run while the cache lock is still
    // held, before `release_cache`.
    if (auto removed = cache_->completed(archive_); !removed)
      service_log::emit(service_log::Level::warn, service_update::update_log_category,
                        "update succeeded, but failed to remove the downloaded archive: " + removed.error());
    return {};
  }

  Status release_cache() {
    cache_.reset();
    return {};
  }

  // Declaration order matters when a step fails, since members are destroyed in reverse:
  // `staging_` deletes its directory while `lock_` is still held, and `cache_` is let go after
  // both.
  InstallRequest r_;
  UpdateManifest manifest_;
  std::optional<download_cache::DownloadCache> cache_;
  fs::path archive_;
  std::optional<InstallLock> lock_;
  AppIdentity previous_;
  fs::path install_dir_;
  std::optional<StagingGuard> staging_;
  fs::path new_bundle_;
  // Empty until the swap, then the path inside staging, then the backup path.
  fs::path old_bundle_;
  fs::path backup_;
  InstallOutcome outcome_;
};

}  // namespace

// Derived from the step table, so the two cannot disagree. The array is built once on first use
// and the reference stays valid for the rest of the program.
const std::array<InstallStep, install_step_count>& install_steps() {
  static const std::array<InstallStep, install_step_count> steps = [] {
    std::array<InstallStep, install_step_count> all{};
    for (std::size_t i = 0; i < install_step_count; ++i) all[i] = step_table[i].first;
    return all;
  }();
  return steps;
}

// Gives an empty view for a value that the table does not hold.
std::string_view step_name(InstallStep step) {
  for (const auto& [s, name] : step_table)
    if (s == step) return name;
  return {};
}

std::optional<InstallStep> step_named(std::string_view name) {
  for (const auto& [s, n] : step_table)
    if (n == name) return s;
  return std::nullopt;
}

StagingGuard::~StagingGuard() {
  if (!armed_) return;
  // The error code overload keeps `remove_all` from throwing on a file system error, which would
  // end the program if it left a destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// The lock name is made from the resolved path, so a bundle reached through a symbolic link and by
// its real path shares one lock, while two bundles in the same folder get different ones. If the
// path cannot be resolved, it is used as given. The lock lies beside the bundle and not in the
// data root, so processes with different data roots still exclude each other.
Result<fs::path> InstallLock::lock_path(const fs::path& bundle) {
  std::error_code ec;
  fs::path resolved = fs::canonical(bundle, ec);
  if (ec) resolved = bundle;
  const fs::path parent = resolved.parent_path();
  if (parent.empty()) return fail(std::string(text_no_parent));
  const std::string digits = kestrune::hex16(kestrune::fnv1a64(kestrune::text::utf8_lossy(resolved.native())));
  return parent / (std::string(lock_prefix) + digits + std::string(lock_suffix));
}

Result<InstallLock> InstallLock::acquire(const fs::path& bundle) {
  auto path = lock_path(bundle);
  if (!path) return fail(path.error());
  // The lock lies in a folder others may write to under a predictable name:
  // never follow a link there, and only a regular file will do.
  const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, lock_create_mode);
  if (fd < 0) return fail(kestrune::sys_failure("failed to open install lock", errno));
  kestrune::UniqueFd owned(fd);
  struct stat st {};
  // Checks the opened descriptor and not the path, so the file examined is the one that gets
  // locked.
  if (::fstat(fd, &st) != 0) return fail(kestrune::sys_failure("failed to open install lock", errno));
  if (!S_ISREG(st.st_mode)) return fail("failed to open install lock: not a regular file");
  (void)::fchmod(fd, lock_mode);
  // Does not wait; any failure of flock is reported as the lock being held. The lock belongs to
  // this open file, so a second `acquire` in the same process fails too, and the kernel drops it
  // when the process dies, so a lock file left on disk blocks nobody.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(std::string(text_lock_held));
  const std::string body = "{\"pid\":" + std::to_string(::getpid()) + ",\"entry\":\"" + std::string(lock_entry) + "\"}\n";
  // Written only once the lock is held, so a loser never overwrites the holder's note. Truncating
  // first keeps the tail of a longer earlier note from remaining. The text, such as
  // `{"pid":812,"entry":"in-app"}`, is informative and exclusion does not depend on it, so write
  // errors are ignored.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, body.data(), body.size(), 0);
  return InstallLock(std::move(owned));
}

// Process 812 with tag `ab12` first tries `.Kestrune.update-812-ab12-0`. The process number keeps
// running processes apart and the atomic counter keeps threads apart.
Result<fs::path> create_exclusive_staging(const fs::path& parent, std::string_view tag) {
  static std::atomic<std::uint64_t> counter{0};
  for (int attempt = 0; attempt < staging_attempts; ++attempt) {
    const std::uint64_t n = counter.fetch_add(1);
    const fs::path dir = parent / (std::string(staging_prefix) + std::to_string(::getpid()) + "-" +
                                   std::string(tag) + "-" + std::to_string(n));
    // mkdir both tests for the name and claims it in one step. An existing directory, perhaps left
    // by an earlier process with the same number, is never reused: the loop goes on to the next
    // counter value, while any other error ends it at once.
    if (::mkdir(dir.c_str(), staging_create_mode) == 0) {
      (void)::chmod(dir.c_str(), staging_mode);
      return dir;
    }
    if (errno != EEXIST) return fail(kestrune::sys_failure("failed to create update staging directory", errno));
  }
  return fail("unable to create a unique update staging directory");
}

namespace {

std::chrono::milliseconds version_probe_bound() {
  // The environment variable is consulted only in builds with test hooks; elsewhere the fixed
  // bound holds.
  if constexpr (build_settings::test_hooks) {
    if (const auto ms = kestrune::env::milliseconds(test_version_probe_variable)) return *ms;
  }
  return version_probe_timeout;
}

}  // namespace

// Each component must exit successfully and print `commit: ` followed by the expected commit on
// its standard output. They run one after another with a bound each, so the whole check may take
// about three times the bound.
Status verify_new_shell_runs(const fs::path& bundle, std::string_view commit) {
  const std::string expected = "commit: " + std::string(commit);
  for (std::string_view component : shell_components) {
    owned_command::Command command{bundle / "Contents" / "MacOS" / std::string(component)};
    command.arg("--version");
    auto ran = owned_command::output_cancellable(std::move(command), version_probe_bound(), version_output_cap_bytes);
    if (!ran) return fail(ran.error());
    if (!ran->status.success() || kestrune::text::utf8_lossy(ran->out).find(expected) == std::string::npos)
      return fail("new Service component " + std::string(component) + " version does not match update metadata");
  }
  return {};
}

void refresh_macos_bundle_registration(const fs::path& bundle) {
  owned_command::Command touch{fs::path(platform::tools::touch)};
  // `-c` keeps touch from creating a file when the bundle is missing; for an existing one it
  // renews the modification time.
  touch.arg("-c").arg(bundle.string());
  run_quietly(std::move(touch));
  if (bundle.extension() != ".app") return;
  const fs::path parent = bundle.parent_path();
  // Only a bundle directly inside `/Applications` or the user's own `Applications` is registered;
  // one in `/Applications/Tools` is only touched. An empty HOME is passed over because it would
  // yield the relative path `Applications`.
  bool registered_place = kestrune::same_path_components(parent, "/Applications");
  if (auto home = kestrune::env::raw("HOME"); home && !home->empty())
    registered_place = registered_place || kestrune::same_path_components(parent, fs::path(*home) / "Applications");
  if (!registered_place) return;
  owned_command::Command lsregister{fs::path(platform::tools::lsregister)};
  lsregister.arg("-f").arg(bundle.string());
  run_quietly(std::move(lsregister));
}

// Writes the record to a temporary file and renames it over `current.json`, so a reader finds
// either the previous record or the complete new one.
Status promote_version(const fs::path& data_root, std::string_view installed_version,
                       std::string_view previous_version, const UpdateManifest& manifest, const fs::path& archive) {
  const fs::path updates = layout::updates_dir(data_root);
  std::error_code ec;
  fs::create_directories(updates, ec);
  if (ec) return fail(kestrune::failure("failed to create updates directory", system_error(ec)));
  const std::string archive_name = archive.filename().string();
  // An archive name that is not UTF-8 is recorded as an empty string, because JSON text cannot
  // carry it.
  const kestrune::json::Value record = {
      {"archive", kestrune::text::is_utf8(archive_name) ? archive_name : std::string()},
      {"archive_sha256", manifest.sha256},
      {"commit", manifest.commit},
      {"installed_at", install_date()},
      {"previous_version", std::string(previous_version)},
      {"version", std::string(installed_version)},
  };
  std::string text;
  try {
    text = record.dump(2);
  } catch (const std::exception& e) {
    // The exception becomes an ordinary failure so that `commit_version` can still put the old
    // bundle back; thrown further, it would skip that recovery.
    return fail(kestrune::failure("failed to serialize update state", e.what()));
  }
  const fs::path temp = updates / current_record_temp;
  // The temporary name is fixed, so truncation clears whatever an interrupted run left. Within a
  // transaction the cache lock, one per data root, keeps two installers from writing it together.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(kestrune::sys_failure("failed to write update state", errno));
  kestrune::UniqueFd owned(fd);
  if (auto written = kestrune::write_all(fd, text); !written)
    return fail(kestrune::failure("failed to write update state", written.error()));
  owned.reset();
  fs::rename(temp, updates / current_record, ec);
  if (ec) return fail(kestrune::failure("failed to commit update state", system_error(ec)));
  return {};
}

// The Transaction is a temporary that dies at the end of this statement, so whatever a failed run
// still holds is released before the caller sees the error.
Result<InstallOutcome> run_update_inner(InstallRequest request) { return Transaction(std::move(request)).run(); }

}  // namespace update
