// Undoing or completing a bundle swap: the recovery plan's stop, restart and
// resume steps, the two recoveries for a failure before and after the swap,
// the rollback of the bundle and the finish after the commit. Every recovery
// returns one text that begins with the cause of the failure and says what
// the recovery achieved.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/service_handover.hpp"

namespace update {

// A step of the plan: run at most once; one never run is dropped without
// effect.
using RecoveryStep = std::function<kestrune::Status()>;

inline constexpr std::string_view text_restored_unchanged =
    "; installation files and data are unchanged, restored previous runtime state";
inline constexpr std::string_view text_unchanged_not_restored =
    "; installation files and data are unchanged, failed to restore previous runtime state: ";
inline constexpr std::string_view text_not_confirmed_stopped =
    "; new instance could not be confirmed stopped; diagnostic and recovery materials preserved without rolling "
    "back files, restoring data, or starting previous version: ";
inline constexpr std::string_view text_previous_not_started = "; previous version was not started";
inline constexpr std::string_view text_restored_previous = "; restored previous version, data, and runtime state";
inline constexpr std::string_view text_restored_without_runtime =
    "; app and data restored, but failed to restore runtime state: ";
inline constexpr std::string_view text_remove_new = "failed to remove new version: ";
inline constexpr std::string_view text_restore_previous = "failed to restore previous version: ";
inline constexpr std::string_view text_backup_kept = "; backup kept at ";
inline constexpr std::string_view text_committed_not_resumed =
    "new version committed, but failed to resume Service management state: ";
inline constexpr std::string_view text_backup_preserved = "; old backup preserved";
inline constexpr std::string_view text_cleanup_warning = "update succeeded, but failed to clean up old version backup: ";

// What the install transaction holds to undo or complete a swap.
struct RecoveryPlan {
  // Makes sure no daemon serves the data root any longer (a daemon that
  // answers is detached, its Agents keep running).
  RecoveryStep stop;
  // Starts the previous daemon from the bundle path, expecting the previous
  // commit.
  RecoveryStep restart;
  // Tells the relaunched daemon to resume supervision.
  std::optional<RecoveryStep> resume;
  // Keep the old bundle (for the deferred-backup queue) instead of deleting it.
  bool desktop_application = false;

  // The stop step of the data root and the given restart step; no resume.
  static RecoveryPlan create(const std::filesystem::path& data_root, RecoveryStep restart);
  // The plan with the resume step of the data root set (or replaced).
  static RecoveryPlan with_resume(RecoveryPlan plan, const std::filesystem::path& data_root);
};

// The stop step of a data root: a daemon that answers is detached; with
// none answering, a free service.lock is enough.
RecoveryStep stop_step(const std::filesystem::path& data_root);
// The resume step of a data root.
RecoveryStep resume_step(const std::filesystem::path& data_root);

// The daemon was stopped and the bundle is unchanged: starts the previous
// daemon again.
std::string restore_stopped_runtime(std::string_view cause, RecoveryStep restart);

// The old bundle lies at `backup` (the new one may be at `bundle`, a daemon
// may run from it): stops whatever daemon runs, puts the old bundle back and
// starts the previous daemon.
std::string recover_after_failure(const std::filesystem::path& bundle, const std::filesystem::path& backup,
                                  std::string_view cause, RecoveryStep stop, RecoveryStep restart);

// The new bundle is in place but the old one, at `old_bundle`, could not
// be moved to its backup name: exchanges them back, removes the new one and
// starts the previous daemon. No daemon of the new bundle ran yet.
std::string recover_unbacked(const std::filesystem::path& bundle, const std::filesystem::path& old_bundle,
                             std::string_view cause, RecoveryStep restart);

// Puts the bundle at `backup` back at `bundle` without ever leaving `bundle`
// empty, then deletes the version it replaced.
kestrune::Status rollback_app(const std::filesystem::path& bundle, const std::filesystem::path& backup);

// After the commit: resumes, then deletes the old bundle (a failure to delete
// is only a logged warning).
kestrune::Status finish_committed_update(const std::filesystem::path& backup, std::optional<RecoveryStep> resume);

// After the commit, keeping the old bundle: only resumes.
kestrune::Status finish_committed_update(std::optional<RecoveryStep> resume);

}  // namespace update
