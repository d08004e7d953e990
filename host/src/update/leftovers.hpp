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

namespace update {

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

}  // namespace update
