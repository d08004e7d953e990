/*
 * Works out, at daemon level, how far an interrupted bundle exchange got, by comparing the running
 * commit with the bundle in place and with the bundles held in leftovers. From that it writes the
 * missing install record, puts the running bundle back, or keeps the old one. The sweep of
 * leftovers follows under the same install lock and is told which of them to spare.
 */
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

std::string kept_text(const HeldBundle& old) {
  return "unfinished Service update left by a stopped shell update helper kept at " +
         bundle_in(old.leftover).string() + ": neither bundle is the running Service";
}

// The newest archive of `version` still in the download cache.
std::optional<fs::path> cached_archive_of(const fs::path& data_root, std::string_view version) {
  // The closing "_" ends the version: "Kestrune_1.2_" does not match an archive of 1.2.3.
  const std::string start = std::string(archive_prefix) + std::string(version) + "_";
  std::optional<fs::path> newest;
  std::error_code ec;
  // With the error code, a missing or unreadable downloads directory yields an empty loop and so
  // no archive.
  for (const auto& entry : fs::directory_iterator(layout::downloads_dir(data_root), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(start) || !name.ends_with(archive_suffix) || !entry.is_regular_file(ec)) continue;
    // Newest means the greatest file name compared as text; file times are not consulted.
    if (!newest || name > newest->filename().string()) newest = entry.path();
  }
  return newest;
}

// Whether `updates/current.json` already records `commit`.
bool recorded_as_installed(const fs::path& data_root, std::string_view commit) {
  // A record that is missing, too long, malformed or without a text commit counts as not recorded,
  // so the caller writes it anew.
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
    // Path and digest are set together: if hashing fails both stay empty, and the record names no
    // archive it has no digest for.
    if (auto digest = file_sha256(*cached)) {
      archive = *cached;
      manifest.sha256 = *digest;
    }
  }
  return promote_version(data_root, installed.version, previous.version, manifest, archive);
}

}  // namespace

// Say B is in place and a leftover holds the older A. Running B commits B with A as previous,
// running A puts A back, and running some other commit keeps A and changes nothing.
Settlement settle_unfinished_install(const fs::path& data_root, const fs::path& bundle,
                                     std::string_view running_commit) {
  // `replaced` and `latest` below point into this vector, so it must outlive them unchanged.
  const std::vector<HeldBundle> held = held_bundles(data_root, bundle);
  if (held.empty()) return {};
  auto installed = AppIdentity::read(bundle);
  const HeldBundle* replaced = installed ? replaced_by(held, *installed) : nullptr;

  if (installed && installed->commit == running_commit) {
    if (replaced == nullptr) return {};
    Settlement settled{.kind = Settlement::Kind::none, .message = {}, .keep = {}, .replaced = replaced->leftover};
    // The helper died after recording but before clearing up: there is nothing to commit or log,
    // yet the sweep still has to learn which leftover was replaced.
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
    // Age plays no part here: the first leftover with the running commit is taken, even if the
    // bundle in place is unreadable.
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
    // No leftover is older than the bundle in place, so none is worth keeping and the sweep gets
    // an empty keep list.
    if (replaced == nullptr) return {};
    return {.kind = Settlement::Kind::kept,
            .message = kept_text(*replaced),
            .keep = {replaced->leftover.path},
            .replaced = std::nullopt};
  }
  // Nothing readable at the bundle path tells which leftover holds the old
  // bundle: none goes.
  const HeldBundle* latest = &held.front();
  // The latest build only supplies the path named in the message; every held leftover goes on the
  // keep list.
  for (const HeldBundle& h : held)
    if (later_build(h.identity, latest->identity)) latest = &h;
  Settlement kept{.kind = Settlement::Kind::kept,
                  .message = kept_text(*latest),
                  .keep = {},
                  .replaced = std::nullopt};
  for (const HeldBundle& h : held) kept.keep.push_back(h.leftover.path);
  return kept;
}

LeftoverReport settle_and_remove_leftovers(const fs::path& data_root, const fs::path& bundle,
                                           std::string_view running_commit) {
  // Nothing to look at: the lock file is not made beside a bundle that no
  // update ever touched.
  std::error_code ec;
  // Resolving links finds the directory the bundle really lies in; if that fails, as for a missing
  // bundle, the path is used as given.
  const fs::path resolved = fs::canonical(bundle, ec);
  if (find_update_leftovers((ec ? bundle : resolved).parent_path()).empty()) return {};
  auto lock = InstallLock::acquire(bundle);
  // A live transaction holds it: its helper owns everything beside the bundle.
  if (!lock) return {};
  // Settling comes before the sweep, which could otherwise remove the very bundle that has to be
  // put back.
  const Settlement settled = settle_unfinished_install(data_root, bundle, running_commit);
  std::vector<UpdateLeftover> replaced;
  if (settled.replaced) replaced.push_back(*settled.replaced);
  LeftoverReport report = sweep_update_leftovers(data_root, bundle, settled.keep, replaced);
  // The settlement's line goes to the front, so the log tells what was settled before what was
  // swept.
  if (settled.kind == Settlement::Kind::committed || settled.kind == Settlement::Kind::restored)
    report.info.insert(report.info.begin(), settled.message);
  else if (settled.kind == Settlement::Kind::kept)
    report.warnings.insert(report.warnings.begin(), settled.message);
  return report;
}

}  // namespace update
