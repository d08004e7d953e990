/*
 * Starts an Agent in two short turns under the host lock with an unlocked gap between them. The
 * first turn only finds out whether there is anything to run; if not, a release is fetched and
 * staged in the gap, and the second turn starts that slot. Otherwise the second turn restarts the
 * current slot, by a path that depends on whether its recorded process still lives. Cancellation
 * is tested before the first turn and again before the second.
 */
#include "upgrade/agent_start.hpp"

#include <optional>
#include <string_view>

#include "foundation/layout.hpp"
#include "foundation/settings.hpp"
#include "upgrade/release.hpp"
#include "upgrade/staging.hpp"

namespace upgrade {
namespace {

namespace fs = std::filesystem;
using kestrune::fail;
using kestrune::Status;
using supervisor::StatusRevision;

constexpr std::string_view text_startup_cancelled = "Agent startup cancelled";
constexpr std::string_view text_management_unavailable = "Agent management state is unavailable";

// Either flag alone is enough. This is a momentary look, so it is repeated after the long
// download.
bool refused(const supervisor::Host& host, const AgentStart& start) {
  return start.stopping.load() || host.cancel->is_set();
}

// The place a user can put the Agent by hand when it cannot be downloaded.
std::string download_failure(const fs::path& data_root, std::string_view error) {
  return "Agent download failed: " + std::string(error) +
         ". You can manually place the verified Agent binary and helper binaries in " +
         layout::slot_dir(data_root, layout::Slot::a).string();
}

// Check, then stage: the current release fetched, verified and staged into
// a slot. Runs without the host lock, since the download may take minutes.
kestrune::Result<agent_update::PreparedAgent> check_and_stage(const supervisor::Host& host, const AgentStart& start) {
  // A settings error goes back as it is; the advice to place the binaries by hand is added only to
  // failures of the check and the staging.
  auto base = settings::update_base_in_force(start.data_root, start.default_update_base);
  if (!base) return fail(base.error());
  // The token stays alive in this frame while both calls use its address.
  const kestrune::StopToken stop = host.cancel->token();
  auto release = agent_update::check_cancellable(*base, &stop);
  if (!release) return fail(download_failure(start.data_root, release.error()));
  auto prepared = agent_update::prepare_release_policy(start.data_root, std::move(*release), {}, &stop);
  if (!prepared) return fail(download_failure(start.data_root, prepared.error()));
  return prepared;
}

// The error-code overload does not throw: a path that cannot be examined counts as having no file.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Under the host lock: the slot's recorded Agent started again, or, when it
// died, replaced by a standby that is told which process it replaces.
Status restart_current_slot(supervisor::Supervisor& supervisor, const AgentStart& start) {
  const layout::Slot slot = supervisor.current_slot();
  // Two layers: the result fails when the identity cannot be read, while an empty optional inside
  // it means that none is recorded.
  auto recorded = supervisor.identity_for_slot(slot);
  if (!recorded) return fail(recorded.error());
  if (!recorded->has_value()) return supervisor.start(start.host_version, start.cloud_base_url);
  auto alive = (*recorded)->is_alive();
  if (!alive) return fail(alive.error());
  if (*alive) return supervisor.start(start.host_version, start.cloud_base_url);
  // The standby must be up before it is promoted; if its start fails, promotion is not tried. The
  // dead process's identity goes to the promotion as the one being replaced.
  if (auto standby = supervisor.start_replacement_standby(slot, start.host_version, start.cloud_base_url); !standby)
    return standby;
  return supervisor.promote_standby(slot, **recorded);
}

}  // namespace

Status start_serving_agent(supervisor::Host& host, const AgentStart& start) {
  // Kept in a named variable until the function returns, so the operation spans the download as
  // well as both locked turns.
  const auto operation = StatusRevision::begin(host.status_revision);
  if (refused(host, start)) return fail(std::string(text_startup_cancelled));
  // Declared outside the block so that the answer outlives the lock, which is released at the
  // closing brace.
  bool nothing_to_run = false;
  {
    auto supervisor = host.supervisor.lock();
    if (supervisor.poisoned()) return fail(std::string(text_management_unavailable));
    auto live = supervisor->live_slots();
    if (!live) return fail(live.error());
    // Both must hold: a live slot, or an executable already in place, is enough to skip the
    // download.
    nothing_to_run = live->empty() && !regular_file_exists(supervisor->paths().agent_executable);
  }
  std::optional<agent_update::PreparedAgent> staged;
  if (nothing_to_run) {
    auto prepared = check_and_stage(host, start);
    if (!prepared) return fail(prepared.error());
    staged = std::move(*prepared);
  }
  if (refused(host, start)) return fail(std::string(text_startup_cancelled));

  auto supervisor = host.supervisor.lock();
  if (supervisor.poisoned()) return fail(std::string(text_management_unavailable));
  // A freshly staged release starts in the slot that staging chose, whatever the current slot is.
  if (staged) return supervisor->start_slot(staged->slot, start.host_version, start.cloud_base_url);
  return restart_current_slot(*supervisor, start);
}

}  // namespace upgrade
