#include "upgrade/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include <sys/stat.h>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"
#include "update/download.hpp"
#include "update/download_cache.hpp"
#include "update/manifest.hpp"
#include "update/verify.hpp"
#include "upgrade/extract.hpp"

namespace agent_update {
namespace {

namespace fs = std::filesystem;
using kestrune::errno_text;
using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using kestrune::Status;
using namespace std::chrono_literals;

// Another download (a Service update, another staging) may hold the cache.
constexpr std::chrono::milliseconds cache_wait = 180s;
// The room made in the cache, and the largest archive accepted.
constexpr std::uint64_t max_archive_bytes = 2'000'000'000;
constexpr std::string_view executable_name = "kestrune-agent";

constexpr std::string_view text_digest_mismatch =
    "archive_digest_mismatch: Agent release verification failed; new version not started";
constexpr std::string_view text_cancelled = "Agent installation cancelled";
constexpr std::string_view text_sweep_failed = "failed to remove abandoned Agent staging directories";
constexpr std::string_view log_category = "agent_update";
constexpr std::string_view text_install_root = "Agent install root is not a regular directory";
constexpr std::string_view prefix_archive = "archive_";
constexpr std::string_view prefix_extract = "archive_extract_failed: ";
constexpr std::string_view prefix_codesign = "codesign_verify_failed: ";
constexpr std::string_view prefix_inspect =
    "coexist_inspect_failed: failed to verify staged Agent coexistence declaration: ";
constexpr std::string_view text_commit_mismatch =
    "coexist_inspect_failed: Agent binary version does not match release metadata";
constexpr std::string_view text_cached_removal = "failed to remove cached Agent archive";
constexpr std::string_view text_staging_cleanup = "failed to clean up staging directory";
constexpr std::string_view text_inspect_target = "failed to inspect Agent target slot";
constexpr std::string_view text_target_type = "Agent target slot is not a regular directory";
constexpr std::string_view text_old_slot_cleanup = "new version is ready, but failed to clean up old slot";
constexpr std::string_view text_restore_failed = "restore failed";
constexpr std::string_view text_swap_failed = "failed to atomically replace Agent slot";
constexpr std::string_view text_invalid_live = "invalid live Agent slot list; refusing replacement";
constexpr std::string_view text_both_live = "two Agent generations are running; new version must wait in queue";

bool cancelled(const kestrune::StopToken* cancel) { return kestrune::stopped(cancel); }

// The release as the download step knows releases: an application build
// without a declared size.
update::UpdateManifest as_manifest(const Release& release) {
  update::UpdateManifest manifest;
  manifest.version = release.commit;
  manifest.commit = release.commit;
  manifest.arch = release.platform;
  manifest.built_at = release.built_at;
  manifest.min_macos = std::string(update::default_min_macos());
  manifest.url = release.url;
  manifest.sha256 = release.sha256;
  return manifest;
}

// A regular file of a plausible size whose digest is the announced one.
Status check_archive(const fs::path& archive, const Release& release) {
  struct stat st {};
  if (::lstat(archive.c_str(), &st) != 0) return fail(errno_text(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!S_ISREG(st.st_mode) || size == 0 || size > max_archive_bytes) return fail(std::string(text_digest_mismatch));
  auto digest = update::file_sha256(archive);
  if (!digest) return fail(digest.error());
  if (*digest != release.sha256) return fail(std::string(text_digest_mismatch));
  return {};
}

// Brings the archive into the cache unless it is there, and checks it. An
// archive the cache kept that fails the check is replaced once: an empty file
// left by an interrupted download takes no room, so making room never evicts
// it, and keeping it would block every upgrade until it grows stale. A fresh
// download that fails is final.
Status fetch_checked_archive(const fs::path& archive, const Release& release, const kestrune::StopToken* cancel) {
  std::error_code ec;
  const bool cached = fs::symlink_status(archive, ec).type() != fs::file_type::not_found;
  if (!cached) {
    if (auto fetched = update::download_archive_cancellable(as_manifest(release), archive, cancel); !fetched)
      return fetched;
  }
  auto checked = check_archive(archive, release);
  if (checked || !cached) return checked;
  if (!fs::remove(archive, ec) && ec)
    return fail(kestrune::join_failures({checked.error(), failure(text_cached_removal, errno_text(ec.value()))}));
  if (auto fetched = update::download_archive_cancellable(as_manifest(release), archive, cancel); !fetched)
    return fetched;
  return check_archive(archive, release);
}

// `agent` under the data root, created when missing; never through a link,
// since the slots must live where the daemon thinks they do.
Result<fs::path> install_root(const fs::path& data_root) {
  const fs::path root = layout::agent_dir(data_root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail(errno_text(ec.value()));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return fail(std::string(text_install_root));
  return root;
}

fs::path run_dir_name(const fs::path& root, layout::Slot slot, std::string_view kind, std::uint64_t ns) {
  return root / ("." + std::string(layout::slot_text(slot)) + std::string(kind) + std::to_string(ns));
}

// Extraction, signatures and the declaration of the staged Agent, each
// failure carrying the prefix that classifies it.
Result<CoexistInfo> verify_staged(const fs::path& staging, const fs::path& archive, const Release& release,
                                  const kestrune::StopToken* cancel) {
  if (auto extracted = extract(archive, staging, release, cancel); !extracted) {
    if (extracted.error().starts_with(prefix_archive)) return fail(extracted.error());
    return fail(std::string(prefix_extract) + extracted.error());
  }
  if (auto sealed = verify_agent_signatures(staging); !sealed)
    return fail(std::string(prefix_codesign) + sealed.error());
  auto info = inspect(staging / executable_name);
  if (!info) return fail(std::string(prefix_inspect) + info.error());
  if (info->version.commit != release.commit) return fail(std::string(text_commit_mismatch));
  return info;
}

// Removes the staging directory after a failure; a removal that fails too
// is added to the text, since it leaves a directory behind.
std::string clean_staging_error(const fs::path& staging, std::string error) {
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return kestrune::join_failures({error, failure(text_staging_cleanup, errno_text(ec.value()))});
  return error;
}

Status rename_path(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(errno_text(errno));
  return {};
}

Status remove_old_slot(const fs::path& old) {
  std::error_code ec;
  fs::remove_all(old, ec);
  if (ec) return fail(failure(text_old_slot_cleanup, errno_text(ec.value())));
  return {};
}

// The activation proper; the caller removes the staging directory when it fails.
Status activate(const StagedAgent& staged, const fs::path& target, const std::function<Status()>& prepare) {
  const auto run_prepare = [&]() -> Status { return prepare ? prepare() : Status{}; };
  struct stat st {};
  bool parked = false;
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(failure(text_inspect_target, errno_text(errno)));
    if (auto prepared = run_prepare(); !prepared) return prepared;
  } else {
    if (!S_ISDIR(st.st_mode)) return fail(std::string(text_target_type));
    if (auto owned = require_owned_position(target); !owned) return owned;
    if (auto prepared = run_prepare(); !prepared) return prepared;
    if (staged.exchange) {
      // The slot path holds a slot at every moment: the old one until the
      // swap, the new one after it.
      if (auto swapped = exchange_slots(staged.staging_dir, target); !swapped) return swapped;
      return remove_old_slot(staged.staging_dir);
    }
    if (auto moved = rename_path(target, staged.previous_dir); !moved) return moved;
    parked = true;
  }
  if (auto placed = rename_path(staged.staging_dir, target); !placed) {
    if (!parked) return placed;
    if (auto restored = rename_path(staged.previous_dir, target); !restored)
      return fail(kestrune::join_failures({placed.error(), failure(text_restore_failed, restored.error())}));
    return placed;
  }
  if (parked) return remove_old_slot(staged.previous_dir);
  return {};
}

// What a name in `agent` says about the run that made it: ".", the slot,
// "-stage-" or "-previous-", and the nanoseconds; nullopt for other names.
struct RunName {
  layout::Slot slot;
  bool parked = false;
  std::uint64_t ns = 0;
};

std::optional<RunName> abandoned_run(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  name.remove_prefix(1);
  for (const layout::Slot slot : {layout::Slot::a, layout::Slot::b}) {
    const std::string_view slot_name = layout::slot_text(slot);
    if (!name.starts_with(slot_name)) continue;
    std::string_view rest = name.substr(slot_name.size());
    for (const auto& [kind, parked] : {std::pair{std::string_view("-stage-"), false}, std::pair{std::string_view("-previous-"), true}}) {
      if (!rest.starts_with(kind)) continue;
      auto ns = kestrune::text::parse_decimal(rest.substr(kind.size()));
      if (!ns) return std::nullopt;
      return RunName{slot, parked, *ns};
    }
  }
  return std::nullopt;
}

}  // namespace

// Slot "b" when only "a" runs and the other way round; with nothing
// running, the slot that does not route.
Result<layout::Slot> choose_target(const fs::path& data_root, const std::vector<std::string>& live_slots) {
  if (!live_slots.empty()) {
    if (live_slots.size() > 2) return fail(std::string(text_invalid_live));
    bool a = false;
    bool b = false;
    for (const std::string& slot : live_slots) {
      auto parsed = layout::parse_slot(slot);
      if (!parsed) return fail(std::string(text_invalid_live));
      (*parsed == layout::Slot::a ? a : b) = true;
    }
    if (a && b) return fail(std::string(text_both_live));
    return a ? layout::Slot::b : layout::Slot::a;
  }
  auto current = layout::read_current_slot(data_root);
  if (!current) return fail(current.error());
  if (!current->has_value()) return layout::Slot::a;
  return layout::other_slot(**current);
}

Result<StagedAgent> stage_release(const fs::path& data_root, Release release, layout::Slot slot,
                                  const kestrune::StopToken* cancel) {
  // The cache stays held until the end, so no other download or staging
  // can evict or replace the archive while it is checked and unpacked.
  auto cache = download_cache::DownloadCache::acquire_wait(data_root, cache_wait, cancel);
  if (!cache) return fail(cache.error());
  if (auto room = cache->prepare(max_archive_bytes); !room) return fail(room.error());
  const fs::path archive = layout::downloads_dir(data_root) / release.filename;
  if (auto fetched = fetch_checked_archive(archive, release, cancel); !fetched) return fail(fetched.error());
  if (cancelled(cancel)) return fail(std::string(text_cancelled));
  auto root = install_root(data_root);
  if (!root) return fail(root.error());
  auto ns = kestrune::epoch_nanoseconds();
  if (!ns) return fail(ns.error());
  const fs::path staging = run_dir_name(*root, slot, "-stage-", *ns);
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(errno_text(errno));

  auto info = verify_staged(staging, archive, release, cancel);
  if (!info) return fail(clean_staging_error(staging, info.error()));
  if (auto done = cache->completed(archive); !done) return fail(clean_staging_error(staging, done.error()));
  return StagedAgent{.install_root = *root,
                     .slot = slot,
                     .staging_dir = staging,
                     .previous_dir = run_dir_name(*root, slot, "-previous-", *ns),
                     .release = std::move(release),
                     .coexist = std::move(*info),
                     .exchange = false};
}

Result<PreparedAgent> StagedAgent::apply_after(std::function<Status()> prepare) && {
  const fs::path target = install_root / layout::slot_text(slot);
  if (auto activated = activate(*this, target, prepare); !activated)
    return fail(clean_staging_error(staging_dir, activated.error()));
  return PreparedAgent{.slot = slot,
                       .binary = target / executable_name,
                       .coexist = std::move(coexist),
                       .release = std::move(release)};
}

Result<PreparedAgent> prepare_release_policy(const fs::path& data_root, Release release,
                                             const std::vector<std::string>& live_slots,
                                             const kestrune::StopToken* cancel) {
  auto target = choose_target(data_root, live_slots);
  if (!target) return fail(target.error());
  auto staged = stage_release(data_root, std::move(release), *target, cancel);
  if (!staged) return fail(staged.error());
  // Nothing runs from the target slot, so there is nothing to stop first,
  // and the old slot is moved aside rather than swapped.
  return std::move(*staged).apply_after({});
}

Status remove_abandoned_runs(const fs::path& data_root) {
  const fs::path root = layout::agent_dir(data_root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return {};
  // Every staging run holds the cache from its first step to its last, so
  // while it is free no run is under way to own what is found here.
  auto cache = download_cache::DownloadCache::acquire(data_root);
  if (!cache) return {};
  struct Run {
    fs::path path;
    layout::Slot slot;
    bool parked = false;
    std::uint64_t ns = 0;
  };
  std::vector<Run> runs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto run = abandoned_run(it->path().filename().string()))
      runs.push_back({it->path(), run->slot, run->parked, run->ns});
  }
  if (ec) return fail(errno_text(ec.value()));
  // A slot parked by an activation that never finished is the only copy of
  // that slot: the newest one goes back where it came from.
  std::sort(runs.begin(), runs.end(), [](const Run& x, const Run& y) { return x.ns > y.ns; });
  std::vector<std::string> failures;
  for (const Run& run : runs) {
    const fs::path slot = root / layout::slot_text(run.slot);
    struct stat st {};
    if (run.parked && ::lstat(slot.c_str(), &st) != 0 && errno == ENOENT) {
      if (auto restored = rename_path(run.path, slot); !restored) failures.push_back(restored.error());
      continue;
    }
    fs::remove_all(run.path, ec);
    if (ec) failures.push_back(failure(run.path.string(), ec.message()));
  }
  if (failures.empty()) return {};
  const std::string text = failure(text_sweep_failed, kestrune::join_failures(failures));
  service_log::emit(service_log::Level::warn, log_category, text);
  return fail(text);
}

Status exchange_slots(const fs::path& a, const fs::path& b) {
  for (const fs::path* path : {&a, &b})
    if (path->native().find('\0') != std::string::npos)
      return fail(std::string("path contains an interior NUL byte"));
  if (auto swapped = platform::rename_swap(a, b); !swapped) return fail(failure(text_swap_failed, swapped.error()));
  return {};
}

}  // namespace agent_update
