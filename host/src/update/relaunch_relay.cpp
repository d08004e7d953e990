#include "update/relaunch_relay.hpp"

#include <utility>

#include "foundation/service_log.hpp"
#include "process/child_reaper.hpp"
#include "update/pending_backups.hpp"

namespace gui_launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view text_cleanup_warning = "deferred backup cleanup warning after GUI relaunch";
constexpr std::string_view text_relay_failed = "host-relayed management window relaunch failed";
using kestrune::fail;
using kestrune::Result;

}  // namespace

Result<GuiPing> relay_launch_after_exit(const fs::path& bundle, bool background, const fs::path& data_root,
                                       const process_identity::ProcessIdentity& previous,
                                       std::chrono::milliseconds exit_timeout,
                                       std::chrono::milliseconds takeover_timeout) {
  if (auto exited = wait_for_gui_exit(previous, data_root, exit_timeout); !exited) return fail(exited.error());
  auto launched = launch_bundle_gui(bundle, background, data_root);
  if (!launched) return fail(kestrune::failure("failed to launch replacement management window", launched.error()));
  owned_command::Child* child = launched->child ? &*launched->child : nullptr;
  auto takeover = wait_for_gui_takeover(data_root, previous.pid, child, takeover_timeout);
  if (launched->child) {
    // A reaper that cannot start leaves a zombie behind; the relay has no
    // better way out than to end as failed.
    if (auto reaper = child_reaper::adopt(std::move(*launched->child)); !reaper) return fail(reaper.error());
  }
  if (!takeover) return fail(kestrune::failure("replacement management window takeover failed", takeover.error()));
  const pending_backups::CleanupReport report = pending_backups::cleanup(data_root, bundle);
  for (const std::string& warning : report.warnings)
    service_log::emit(service_log::Level::warn, "gui_relaunch",
                      kestrune::failure(text_cleanup_warning, warning));
  return takeover;
}

void run_relaunch_relay(const fs::path& bundle, bool background, const fs::path& data_root,
                        const process_identity::ProcessIdentity& previous) {
  constexpr std::chrono::seconds relay_exit_timeout{5};
  constexpr std::chrono::seconds relay_takeover_timeout{10};
  auto relayed = relay_launch_after_exit(bundle, background, data_root, previous, relay_exit_timeout,
                                         relay_takeover_timeout);
  if (!relayed)
    service_log::emit(service_log::Level::warn, "gui_relaunch",
                      kestrune::failure(text_relay_failed, relayed.error()));
}

}  // namespace gui_launch
