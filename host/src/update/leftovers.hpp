// What a shell update helper that died halfway leaves beside the installed
// bundle: its staging folder (a whole or partial new bundle, or the old one
// after the exchange) and the old bundle's backup. A later transaction and
// every daemon start clear them away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "update/manifest.hpp"

namespace update {

// The bundle's directory name inside an update archive, and so inside a
// staging folder.
inline constexpr std::string_view app_bundle_name = "Kestrune Service.app";

// A folder ".Kestrune.update-<pid>-<commit>-<N>" (or that name + ".backup")
// beside the bundle, a real directory, with the pid of the helper that made
// it.
struct UpdateLeftover {
  std::filesystem::path path;
  std::uint32_t helper_pid = 0;
  bool backup = false;
};

// The name a staging folder's old bundle is moved to: the folder's own name
// + ".backup", beside it.
std::filesystem::path backup_path_of(const std::filesystem::path& staging);

// The folders of that name directly in `install_dir`; links and files of
// that name are not folders of a transaction and are not listed.
std::vector<UpdateLeftover> find_update_leftovers(const std::filesystem::path& install_dir);

// Whether `pid` still names a running shell update helper (the daemon
// program); a process that cannot be looked at counts as one.
bool helper_alive(std::uint32_t pid);

// The leftovers beside `bundle` that may go: their helper is gone and the
// deferred-backup queue of `data_root` does not hold them.
std::vector<UpdateLeftover> abandoned_leftovers(const std::filesystem::path& data_root,
                                                const std::filesystem::path& bundle);

// Removes the abandoned leftovers beside `bundle`, except `keep`; the
// returned texts say what could not be removed.
std::vector<std::string> remove_update_leftovers(const std::filesystem::path& data_root,
                                                 const std::filesystem::path& bundle,
                                                 const std::vector<std::filesystem::path>& keep = {});

// The bundle a leftover holds: a backup is a bundle itself, a staging
// folder holds one under the archive's name.
std::filesystem::path bundle_in(const UpdateLeftover& leftover);

// A readable bundle in an abandoned leftover beside `bundle`.
struct HeldBundle {
  UpdateLeftover leftover;
  AppIdentity identity;
};
std::vector<HeldBundle> held_bundles(const std::filesystem::path& data_root, const std::filesystem::path& bundle);

// Whether `a` is a later build than `b`, by the rule that decides updates;
// of two builds of one version with different commits, one that carries a
// build time is later than one that carries none (builds before the key
// existed).
bool later_build(const AppIdentity& a, const AppIdentity& b);

// The held bundle the one in place (`installed`) replaced: the latest build
// older than it (the first in name order among equals), or none.
const HeldBundle* replaced_by(const std::vector<HeldBundle>& held, const AppIdentity& installed);

// Lines for the service log, warnings apart.
struct LeftoverReport {
  std::vector<std::string> info;
  std::vector<std::string> warnings;
};

// Under the install lock: removes the abandoned leftovers beside `bundle`
// except `keep`, and except those a desktop application may still run from
// (gui_launch::observe_running_gui), since one started before an exchange
// runs from the bundle it replaced. For an application that answers "ping"
// that is `replaced`, which goes under its backup name into the
// deferred-backup queue with the application as holder. For one that only
// holds gui.lock it is every leftover holding a bundle older than the one in
// place (it may have started before several exchanges whose helpers died),
// and each stays where it is, for the next sweep to look again (a queue
// entry without a holder would go at the next clean-up pass).
LeftoverReport sweep_update_leftovers(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
                                      std::vector<std::filesystem::path> keep,
                                      const std::vector<UpdateLeftover>& replaced);

// The sweep of a transaction that has just taken the install lock: the
// bundle in place tells which leftover holds the bundle it replaced; when it
// cannot be read, any readable one may.
LeftoverReport sweep_before_install(const std::filesystem::path& data_root, const std::filesystem::path& bundle);

}  // namespace update
