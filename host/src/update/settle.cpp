#include "update/settle.hpp"

#include "base/json.hpp"
#include "base/private_file.hpp"
#include "foundation/layout.hpp"
#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"
#include "update/install.hpp"
#include "update/leftovers.hpp"
#include "update/manifest.hpp"
#include "update/pending_backups.hpp"
#include "update/recovery.hpp"
#include "update/verify.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view archive_prefix = "Kestrune_";
constexpr std::string_view archive_suffix = ".app.zip";
constexpr std::string_view installed_record = "current.json";
// The record is six short texts; anything longer is not ours.
constexpr std::size_t installed_record_max_bytes = 65'536;

// The bundle a leftover holds: the backup is a bundle itself, a staging
// folder holds one under the archive's name.
fs::path bundle_in(const UpdateLeftover& leftover) {
  return leftover.backup ? leftover.path : leftover.path / app_bundle_name;
}

// A readable bundle a dead helper's folder holds.
struct HeldBundle {
  UpdateLeftover leftover;
  AppIdentity identity;
};

std::vector<HeldBundle> held_bundles(const fs::path& data_root, const fs::path& bundle) {
  std::vector<HeldBundle> held;
  for (UpdateLeftover& leftover : abandoned_leftovers(data_root, bundle)) {
    std::error_code ec;
    if (!fs::is_directory(bundle_in(leftover), ec)) continue;
    auto identity = AppIdentity::read(bundle_in(leftover));
    if (identity) held.push_back({std::move(leftover), std::move(*identity)});
  }
  return held;
}

// Whether `a` is a later build than `b`, by the rule that decides updates.
bool later_build(const AppIdentity& a, const AppIdentity& b) {
  UpdateManifest release;
  release.version = a.version;
  release.commit = a.commit;
  release.built_at = a.built_at;
  return release.newer_than(b);
}

// The latest build among the held bundles `accepted` takes (the first in
// name order among equals), so that no order of names decides.
template <typename Accept>
const HeldBundle* latest_held(const std::vector<HeldBundle>& held, Accept accepted) {
  const HeldBundle* best = nullptr;
  for (const HeldBundle& candidate : held)
    if (accepted(candidate) && (best == nullptr || later_build(candidate.identity, best->identity)))
      best = &candidate;
  return best;
}

std::string kept_text(const HeldBundle& old) {
  return "unfinished Service update left by a stopped shell update helper kept at " +
         bundle_in(old.leftover).string() + ": neither bundle is the running Service";
}

// The newest archive of `version` still in the download cache.
std::optional<fs::path> cached_archive_of(const fs::path& data_root, std::string_view version) {
  const std::string start = std::string(archive_prefix) + std::string(version) + "_";
  std::optional<fs::path> newest;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(layout::downloads_dir(data_root), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(start) || !name.ends_with(archive_suffix) || !entry.is_regular_file(ec)) continue;
    if (!newest || name > newest->filename().string()) newest = entry.path();
  }
  return newest;
}

// Whether `updates/current.json` already records `commit`.
bool recorded_as_installed(const fs::path& data_root, std::string_view commit) {
  auto text = kestrune::read_file(layout::updates_dir(data_root) / installed_record, installed_record_max_bytes);
  if (!text) return false;
  auto value = kestrune::json::parse(*text);
  if (!value || !value->is_object()) return false;
  const auto it = value->find("commit");
  return it != value->end() && it->is_string() && it->get<std::string>() == commit;
}

// Writes the record of the bundle in place, with the archive it came from
// when the cache still has it.
kestrune::Status commit_in_place(const fs::path& data_root, const AppIdentity& installed,
                                 const AppIdentity& previous) {
  UpdateManifest manifest;
  manifest.version = installed.version;
  manifest.commit = installed.commit;
  fs::path archive;
  if (auto cached = cached_archive_of(data_root, installed.version)) {
    if (auto digest = file_sha256(*cached)) {
      archive = *cached;
      manifest.sha256 = *digest;
    }
  }
  return promote_version(data_root, installed.version, previous.version, manifest, archive);
}

// A desktop application that answers "ping" was started before the
// exchange and may still load resources from the replaced bundle: it is
// queued for deferred deletion with the application as holder, as a helper
// that had lived would have queued it, instead of being swept away now.
void keep_for_running_application(const fs::path& data_root, const fs::path& bundle, const UpdateLeftover& replaced,
                                  LeftoverReport& report, std::vector<fs::path>& keep) {
  auto answered = gui_launch::ping_gui(data_root);
  if (!answered) return;
  std::optional<process_identity::ProcessIdentity> holder;
  if (auto observed = process_identity::ProcessIdentity::observe(answered->pid)) holder = std::move(*observed);
  fs::path backup = replaced.path;
  if (!replaced.backup) {
    // The queue takes only a backup's name: the bundle goes where the
    // helper would have moved it next.
    backup = backup_path_of(replaced.path);
    std::error_code ec;
    fs::rename(bundle_in(replaced), backup, ec);
    if (ec) {
      report.warnings.push_back("failed to keep the previous Service bundle for the running desktop application: " +
                                ec.message() + "; kept at " + bundle_in(replaced).string());
      keep.push_back(replaced.path);
      return;
    }
  }
  keep.push_back(backup);
  if (auto recorded = pending_backups::record(data_root, backup, bundle, holder); !recorded) {
    report.warnings.push_back("failed to record deferred Service backup for cleanup: " + recorded.error());
    return;
  }
  report.info.push_back("kept the previous Service bundle at " + backup.string() +
                        " until the running desktop application exits");
}

}  // namespace

Settlement settle_unfinished_install(const fs::path& data_root, const fs::path& bundle,
                                     std::string_view running_commit) {
  const std::vector<HeldBundle> held = held_bundles(data_root, bundle);
  if (held.empty()) return {};
  auto installed = AppIdentity::read(bundle);
  const HeldBundle* replaced =
      installed ? latest_held(held, [&](const HeldBundle& h) { return later_build(*installed, h.identity); })
                : nullptr;

  if (installed && installed->commit == running_commit) {
    if (replaced == nullptr) return {};
    Settlement settled{.kind = Settlement::Kind::none, .message = {}, .keep = {}, .replaced = replaced->leftover};
    if (recorded_as_installed(data_root, installed->commit)) return settled;
    if (auto committed = commit_in_place(data_root, *installed, replaced->identity); !committed) {
      settled.kind = Settlement::Kind::kept;
      settled.message = "failed to commit update state: " + committed.error() + "; old bundle kept at " +
                        bundle_in(replaced->leftover).string();
      settled.keep = {replaced->leftover.path};
      return settled;
    }
    settled.kind = Settlement::Kind::committed;
    settled.message = "committed Service update to " + installed->version + " left by a stopped shell update helper";
    return settled;
  }

  // What runs is not the bundle in place: the leftover holding it goes back.
  for (const HeldBundle& runs : held) {
    if (runs.identity.commit != running_commit) continue;
    if (auto restored = rollback_app(bundle, bundle_in(runs.leftover)); !restored)
      return {.kind = Settlement::Kind::kept,
              .message = restored.error(),
              .keep = {runs.leftover.path},
              .replaced = std::nullopt};
    return {.kind = Settlement::Kind::restored,
            .message = "restored Service " + runs.identity.version +
                       " after an update a stopped shell update helper left unfinished",
            .keep = {},
            .replaced = std::nullopt};
  }

  if (installed) {
    if (replaced == nullptr) return {};
    return {.kind = Settlement::Kind::kept,
            .message = kept_text(*replaced),
            .keep = {replaced->leftover.path},
            .replaced = std::nullopt};
  }
  // Nothing readable at the bundle path tells which leftover holds the old
  // bundle: none goes.
  Settlement kept{.kind = Settlement::Kind::kept,
                  .message = kept_text(*latest_held(held, [](const HeldBundle&) { return true; })),
                  .keep = {},
                  .replaced = std::nullopt};
  for (const HeldBundle& h : held) kept.keep.push_back(h.leftover.path);
  return kept;
}

LeftoverReport settle_and_remove_leftovers(const fs::path& data_root, const fs::path& bundle,
                                           std::string_view running_commit) {
  LeftoverReport report;
  // Nothing to look at: the lock file is not made beside a bundle that no
  // update ever touched.
  std::error_code ec;
  const fs::path resolved = fs::canonical(bundle, ec);
  if (find_update_leftovers((ec ? bundle : resolved).parent_path()).empty()) return report;
  auto lock = InstallLock::acquire(bundle);
  // A live transaction holds it: its helper owns everything beside the bundle.
  if (!lock) return report;
  const Settlement settled = settle_unfinished_install(data_root, bundle, running_commit);
  if (settled.kind == Settlement::Kind::committed || settled.kind == Settlement::Kind::restored)
    report.info.push_back(settled.message);
  else if (settled.kind == Settlement::Kind::kept)
    report.warnings.push_back(settled.message);
  std::vector<fs::path> keep = settled.keep;
  if (settled.replaced) keep_for_running_application(data_root, bundle, *settled.replaced, report, keep);
  for (std::string& problem : remove_update_leftovers(data_root, bundle, keep))
    report.warnings.push_back(std::move(problem));
  return report;
}

}  // namespace update
