/*
 * Clears away what dead update helpers left beside an installed bundle, sparing what a live
 * helper, the deferred-backup queue or a running desktop application may still need. Both the
 * reading of held bundles and the removal start from a fresh `abandoned_leftovers` scan, so
 * renames made in between are seen. `sweep_before_install` works out which bundle the one in place
 * replaced; `sweep_update_leftovers` then settles what to keep, and removal comes last. The state
 * they share is the directory and the queue on disk, which is why the sweeps belong under the
 * install lock.
 */
#include "update/leftovers.hpp"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/layout.hpp"
#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"
#include "update/pending_backups.hpp"

namespace update {
namespace {

namespace fs = std::filesystem;

// The closing dash matters: it keeps the install lock's `.Kestrune.update.<hex>.lock` out of the
// scan, since a dot follows there.
constexpr std::string_view leftover_prefix = ".Kestrune.update-";
constexpr std::string_view leftover_backup_suffix = ".backup";
// Highest value of a signed 32-bit `pid_t`; a larger number in a name is refused instead of
// turning negative later.
constexpr std::uint32_t max_pid = 0x7fffffff;

fs::path resolved_or_same(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  return ec ? path : canonical;
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<pid>-<commit>-<counter>", the part of a staging name after the prefix:
// the helper's pid when the name has that form.
std::optional<std::uint32_t> helper_pid_of(std::string_view rest) {
  // For `412-ab12-0` the dashes are at 3 and 8, giving pid `412` and counter `0`. Searching from
  // both ends lets the middle part hold dashes of its own, while `412-0`, `412--0` and `412-ab12-`
  // are all refused.
  const std::size_t first = rest.find('-');
  const std::size_t last = rest.rfind('-');
  if (first == std::string_view::npos || last == first || last + 1 >= rest.size()) return std::nullopt;
  const std::string_view pid = rest.substr(0, first);
  if (!all_digits(pid) || !all_digits(rest.substr(last + 1)) || last == first + 1) return std::nullopt;
  const auto value = kestrune::text::parse_decimal(pid, max_pid);
  if (!value || *value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Keeps `replaced` for a desktop application that answered "ping": queued
// under its backup name with the application as holder, as a helper that
// had lived would have queued it.
void queue_for_application(const fs::path& data_root, const fs::path& bundle, const gui_launch::RunningGui& gui,
                           const UpdateLeftover& replaced, LeftoverReport& report, std::vector<fs::path>& keep) {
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
      // The bundle is still inside the staging folder, so the folder itself has to be kept or the
      // removal that follows would delete it.
      keep.push_back(replaced.path);
      return;
    }
  }
  // Kept before the queue is tried, so a failed record still leaves the backup in place for this
  // sweep. After a rename the emptied staging folder is not in `keep` and goes with the other
  // leftovers.
  keep.push_back(backup);
  if (auto recorded = pending_backups::record(data_root, backup, bundle, gui.holder); !recorded) {
    report.warnings.push_back("failed to record deferred Service backup for cleanup: " + recorded.error());
    return;
  }
  report.info.push_back("kept the previous Service bundle at " + backup.string() +
                        " until the running desktop application exits");
}

// The leftovers holding a bundle older than the one in place, or every
// readable one when the bundle in place cannot be read.
std::vector<UpdateLeftover> older_than_in_place(const fs::path& data_root, const fs::path& bundle) {
  const auto installed = AppIdentity::read(bundle);
  std::vector<UpdateLeftover> older;
  for (HeldBundle& held : held_bundles(data_root, bundle))
    if (!installed || later_build(*installed, held.identity)) older.push_back(std::move(held.leftover));
  return older;
}

}  // namespace

fs::path backup_path_of(const fs::path& staging) {
  // Appended to the whole name, so `.Kestrune.update-412-ab12-0` becomes
  // `.Kestrune.update-412-ab12-0.backup` and still parses to pid 412 once the suffix is cut.
  return staging.parent_path() / (staging.filename().string() + std::string(leftover_backup_suffix));
}

std::vector<UpdateLeftover> find_update_leftovers(const fs::path& install_dir) {
  std::vector<UpdateLeftover> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(install_dir, ec)) {
    const std::string file_name = entry.path().filename().string();
    std::string_view name = file_name;
    if (!name.starts_with(leftover_prefix)) continue;
    name.remove_prefix(leftover_prefix.size());
    const bool backup = name.ends_with(leftover_backup_suffix);
    if (backup) name.remove_suffix(leftover_backup_suffix.size());
    const auto pid = helper_pid_of(name);
    if (!pid) continue;
    struct stat st {};
    // `lstat` looks at the entry itself, so a link to a directory fails the test.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    found.push_back({entry.path(), *pid, backup});
  }
  // Directory order is unspecified; sorting gives `replaced_by` a fixed first choice among equal
  // builds.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return found;
}

bool helper_alive(std::uint32_t pid) {
  if (process_identity::exited_process(pid)) return false;
  auto program = process_identity::native_program_path(pid);
  // Only a process known to be absent counts as gone; on any other error the answer is true and
  // its folder stays. A pid taken over by another process of the same program also reads as alive,
  // which puts the clean-up off.
  if (!program) return program.error().kind != process_identity::ObserveError::Kind::absent;
  // The pid names another program now: the helper is long gone.
  return program->filename() == build_settings::hostd_program;
}

std::vector<UpdateLeftover> abandoned_leftovers(const fs::path& data_root, const fs::path& bundle) {
  const fs::path install_dir = resolved_or_same(bundle).parent_path();
  if (install_dir.empty()) return {};
  // Queued backups wait for their holder; with an unreadable queue no
  // backup is known to be free.
  auto queued = pending_backups::load_entries(layout::pending_backups(data_root));
  std::vector<UpdateLeftover> free;
  for (UpdateLeftover& leftover : find_update_leftovers(install_dir)) {
    if (leftover.helper_pid == static_cast<std::uint32_t>(::getpid()) || helper_alive(leftover.helper_pid)) continue;
    if (leftover.backup) {
      if (!queued) continue;
      // Both sides are resolved, so a queued path spelled through a link still matches the one
      // found here.
      const fs::path here = resolved_or_same(leftover.path);
      const bool held = std::any_of(queued->begin(), queued->end(), [&](const pending_backups::PendingBackup& entry) {
        return resolved_or_same(entry.backup_path) == here;
      });
      if (held) continue;
    }
    free.push_back(std::move(leftover));
  }
  return free;
}

std::vector<std::string> remove_update_leftovers(const fs::path& data_root, const fs::path& bundle,
                                                 const std::vector<fs::path>& keep) {
  std::vector<std::string> problems;
  for (const UpdateLeftover& leftover : abandoned_leftovers(data_root, bundle)) {
    // An exact comparison: entries of `keep` need the spelling `find_update_leftovers` gives,
    // which paths taken from an `UpdateLeftover` or built from one by `backup_path_of` have.
    if (std::find(keep.begin(), keep.end(), leftover.path) != keep.end()) continue;
    std::error_code ec;
    fs::remove_all(leftover.path, ec);
    if (ec)
      problems.push_back("failed to remove update leftover " + leftover.path.string() + ": " + ec.message());
  }
  return problems;
}

fs::path bundle_in(const UpdateLeftover& leftover) {
  return leftover.backup ? leftover.path : leftover.path / app_bundle_name;
}

std::vector<HeldBundle> held_bundles(const fs::path& data_root, const fs::path& bundle) {
  std::vector<HeldBundle> held;
  for (UpdateLeftover& leftover : abandoned_leftovers(data_root, bundle)) {
    std::error_code ec;
    // A helper that died before extracting leaves a staging folder without a bundle; it is skipped
    // here but can still be removed.
    if (!fs::is_directory(bundle_in(leftover), ec)) continue;
    auto identity = AppIdentity::read(bundle_in(leftover));
    if (identity) held.push_back({std::move(leftover), std::move(*identity)});
  }
  return held;
}

bool later_build(const AppIdentity& a, const AppIdentity& b) {
  UpdateManifest release;
  release.version = a.version;
  release.commit = a.commit;
  release.built_at = a.built_at;
  if (release.newer_than(b)) return true;
  const auto time_of = [](const AppIdentity& identity) {
    return identity.built_at ? utc_time(*identity.built_at) : std::nullopt;
  };
  // Reached when the update rule finds `a` no later, which for equal versions needs both times.
  // With 1.4.0 on both sides and different commits, a parsable time on `a` and none on `b` makes
  // `a` later; an unparsable time counts as none.
  return a.version == b.version && !a.commit.empty() && !b.commit.empty() && a.commit != b.commit &&
         time_of(a).has_value() && !time_of(b).has_value();
}

const HeldBundle* replaced_by(const std::vector<HeldBundle>& held, const AppIdentity& installed) {
  // Points into `held`, so it is valid while that vector lives unchanged. With 1.5.0 installed and
  // 1.3.0, 1.4.0 and 1.6.0 held, 1.3.0 is taken, then 1.4.0 displaces it and 1.6.0 fails the first
  // test.
  const HeldBundle* best = nullptr;
  for (const HeldBundle& candidate : held)
    if (later_build(installed, candidate.identity) &&
        (best == nullptr || later_build(candidate.identity, best->identity)))
      best = &candidate;
  return best;
}

LeftoverReport sweep_update_leftovers(const fs::path& data_root, const fs::path& bundle, std::vector<fs::path> keep,
                                      const std::vector<UpdateLeftover>& replaced) {
  LeftoverReport report;
  std::vector<UpdateLeftover> older = older_than_in_place(data_root, bundle);
  if (!replaced.empty() || !older.empty()) {
    const gui_launch::RunningGui gui = gui_launch::observe_running_gui(data_root);
    if (gui.answered) {
      for (const UpdateLeftover& leftover : replaced)
        queue_for_application(data_root, bundle, gui, leftover, report, keep);
    } else if (gui.lock_held) {
      // An application that tells nothing of itself may have started before
      // any of the exchanges whose helpers died since: every older bundle
      // stays where it is, unqueued, since a queue entry without a holder
      // would go at the next clean-up pass.
      for (const UpdateLeftover& leftover : replaced)
        if (std::none_of(older.begin(), older.end(), [&](const auto& o) { return o.path == leftover.path; }))
          older.push_back(leftover);
      for (const UpdateLeftover& leftover : older) {
        keep.push_back(leftover.path);
        report.info.push_back("kept the previous Service bundle at " + bundle_in(leftover).string() +
                              " while a desktop application holds gui.lock");
      }
    }
  }
  // Scans again, so a backup renamed above is seen under its new name and spared through `keep`.
  // If no application answers or holds the lock, older bundles go here too.
  for (std::string& problem : remove_update_leftovers(data_root, bundle, keep))
    report.warnings.push_back(std::move(problem));
  return report;
}

LeftoverReport sweep_before_install(const fs::path& data_root, const fs::path& bundle) {
  const std::vector<HeldBundle> held = held_bundles(data_root, bundle);
  std::vector<UpdateLeftover> replaced;
  if (auto installed = AppIdentity::read(bundle)) {
    // Held bundles no older than the one in place are not chosen, so the sweep removes them; an
    // extracted bundle whose helper died before the exchange is such a case.
    if (const HeldBundle* old = replaced_by(held, *installed)) replaced.push_back(old->leftover);
  } else {
    for (const HeldBundle& h : held) replaced.push_back(h.leftover);
  }
  return sweep_update_leftovers(data_root, bundle, {}, replaced);
}

}  // namespace update
