#include "update/settle.hpp"

#include "base/json.hpp"
#include "base/private_file.hpp"
#include "foundation/layout.hpp"
#include "update/install.hpp"
#include "update/leftovers.hpp"
#include "update/manifest.hpp"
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

// The old bundle a leftover holds, when it holds one: the backup is the
// old bundle itself, a staging folder holds a bundle under the archive's
// name.
fs::path bundle_in(const UpdateLeftover& leftover) {
  return leftover.backup ? leftover.path : leftover.path / app_bundle_name;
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

}  // namespace

Settlement settle_unfinished_install(const fs::path& data_root, const fs::path& bundle,
                                     std::string_view running_commit) {
  auto installed = AppIdentity::read(bundle);
  for (const UpdateLeftover& leftover : abandoned_leftovers(data_root, bundle)) {
    const fs::path old_bundle = bundle_in(leftover);
    std::error_code ec;
    if (!fs::is_directory(old_bundle, ec)) continue;
    auto old = AppIdentity::read(old_bundle);
    if (!old) continue;
    if (installed) {
      // Before the exchange a staging folder holds the newer bundle: the
      // bundle in place was never touched.
      UpdateManifest in_place;
      in_place.version = installed->version;
      in_place.commit = installed->commit;
      in_place.built_at = installed->built_at;
      if (!leftover.backup && !in_place.newer_than(*old)) continue;
      if (installed->commit == running_commit) {
        if (recorded_as_installed(data_root, installed->commit)) return {};
        if (auto committed = commit_in_place(data_root, *installed, *old); !committed)
          return {Settlement::Kind::kept,
                  "failed to commit update state: " + committed.error() + "; old bundle kept at " + old_bundle.string(),
                  leftover.path};
        return {Settlement::Kind::committed,
                "committed Service update to " + installed->version + " left by a stopped shell update helper",
                std::nullopt};
      }
    }
    // What runs is the old bundle: it goes back in place.
    if (old->commit != running_commit)
      return {Settlement::Kind::kept,
              "unfinished Service update left by a stopped shell update helper kept at " + old_bundle.string() +
                  ": neither bundle is the running Service",
              leftover.path};
    if (auto restored = rollback_app(bundle, old_bundle); !restored)
      return {Settlement::Kind::kept, restored.error(), leftover.path};
    return {Settlement::Kind::restored,
            "restored Service " + old->version + " after an update a stopped shell update helper left unfinished",
            std::nullopt};
  }
  return {};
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
  std::vector<fs::path> keep;
  if (settled.keep) keep.push_back(*settled.keep);
  for (std::string& problem : remove_update_leftovers(data_root, bundle, keep))
    report.warnings.push_back(std::move(problem));
  return report;
}

}  // namespace update
