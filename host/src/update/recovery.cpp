#include "update/recovery.hpp"
#include "update/service_update.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "channel/remote.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "platform/platform.hpp"

namespace update {
namespace {

using kestrune::fail;
using kestrune::Status;


std::string with_backup(std::string_view what, std::string_view cause, const std::filesystem::path& backup) {
  std::string text(what);
  text.append(cause).append(text_backup_kept).append(backup.string());
  return text;
}

bool exists_no_follow(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

Status run_resume(std::optional<RecoveryStep>& resume) {
  if (!resume) return {};
  if (auto resumed = (*resume)(); !resumed)
    return fail(std::string(text_committed_not_resumed) + resumed.error() + std::string(text_backup_preserved));
  return {};
}

// Stops whatever daemon runs, puts the old bundle back and starts the
// previous daemon; the text says how far that got.
std::string recover(std::string_view cause, RecoveryStep stop, const std::function<Status()>& roll_back,
                    RecoveryStep restart) {
  std::string text(cause);
  if (auto stopped = stop(); !stopped) return text.append(text_not_confirmed_stopped).append(stopped.error());
  if (auto rolled = roll_back(); !rolled)
    return text.append("; ").append(rolled.error()).append(text_previous_not_started);
  if (auto restarted = restart(); !restarted)
    return text.append(text_restored_without_runtime).append(restarted.error());
  return text.append(text_restored_previous);
}

}  // namespace

RecoveryStep stop_step(const std::filesystem::path& data_root) {
  return [data_root]() -> Status {
    auto client = service_update::connect_daemon(data_root);
    if (client) {
      // The Agents a daemon gives up here are already known to the caller.
      if (auto detached = service_update::detach_answering(*client, data_root); !detached)
        return fail(detached.error());
      return {};
    }
    // Only whether a daemon still serves the data root matters here: a
    // free service.lock says none does, and it is let go at once. Reading
    // the Agents as well would let a broken new daemon (one that died at
    // start) keep the old version from coming back.
    auto lock = instance::InstanceLock::acquire(layout::service_lock(data_root));
    if (!lock) return fail(lock.error());
    if (!lock->has_value()) return fail(client.error());
    return {};
  };
}

RecoveryStep resume_step(const std::filesystem::path& data_root) {
  return [data_root]() { return service_update::resume(data_root); };
}

RecoveryPlan RecoveryPlan::create(const std::filesystem::path& data_root, RecoveryStep restart) {
  return RecoveryPlan{.stop = stop_step(data_root),
                      .restart = std::move(restart),
                      .resume = std::nullopt,
                      .desktop_application = false};
}

RecoveryPlan RecoveryPlan::with_resume(RecoveryPlan plan, const std::filesystem::path& data_root) {
  plan.resume = resume_step(data_root);
  return plan;
}

std::string restore_stopped_runtime(std::string_view cause, RecoveryStep restart) {
  std::string text(cause);
  if (auto restarted = restart(); !restarted) return text.append(text_unchanged_not_restored).append(restarted.error());
  return text.append(text_restored_unchanged);
}

std::string recover_after_failure(const std::filesystem::path& bundle, const std::filesystem::path& backup,
                                  std::string_view cause, RecoveryStep stop, RecoveryStep restart) {
  return recover(cause, std::move(stop), [&] { return rollback_app(bundle, backup); }, std::move(restart));
}

std::string recover_unbacked(const std::filesystem::path& bundle, const std::filesystem::path& old_bundle,
                             std::string_view cause, RecoveryStep restart) {
  if (auto rolled = rollback_app(bundle, old_bundle); !rolled)
    return std::string(cause).append("; ").append(rolled.error()).append(text_previous_not_started);
  return restore_stopped_runtime(cause, std::move(restart));
}

Status rollback_app(const std::filesystem::path& bundle, const std::filesystem::path& backup) {
  if (!exists_no_follow(bundle)) {
    std::error_code ec;
    std::filesystem::rename(backup, bundle, ec);
    if (ec) return fail(with_backup(text_restore_previous, ec.message(), backup));
    return {};
  }
  // One exchange puts the old bundle back, so the bundle path is never
  // empty; the new version then lies at the backup path.
  if (auto swapped = platform::rename_swap(bundle, backup); !swapped)
    return fail(with_backup(text_restore_previous, swapped.error(), backup));
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (ec)
    service_log::emit(service_log::Level::warn, service_update::update_log_category,
                      with_backup(text_remove_new, ec.message(), backup));
  return {};
}

Status finish_committed_update(const std::filesystem::path& backup, std::optional<RecoveryStep> resume) {
  if (auto resumed = run_resume(resume); !resumed) return resumed;
  std::error_code ec;
  std::filesystem::remove_all(backup, ec);
  if (ec)
    service_log::emit(service_log::Level::warn, service_update::update_log_category, with_backup(text_cleanup_warning, ec.message(), backup));
  return {};
}

Status finish_committed_update(std::optional<RecoveryStep> resume) { return run_resume(resume); }

}  // namespace update
