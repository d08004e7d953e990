/*
 * Compares the installed bundle with what the update source offers and publishes the answer as a
 * snapshot. check_cancellable marks the shared snapshot as checking, gives up its lock during the
 * slow comparison in check_bundle_cancellable, then locks again to store the outcome or put the
 * earlier state back.
 */
#include "update/service_update.hpp"

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "update/update_check.hpp"

namespace service_update {
namespace {

using kestrune::fail;
using kestrune::Result;

}  // namespace

std::string manifest_base(std::string_view update_base) {
  // A blank base gives an empty result; otherwise "base/" becomes "base/service/" followed by the
  // architecture, without a doubled slash.
  if (kestrune::text::trim(update_base).empty()) return {};
  return std::string(kestrune::text::trim_trailing_slashes(update_base)) + "/service/" +
         std::string(build_settings::architecture);
}

Result<ServiceUpdateSnapshot> check_bundle_cancellable(const std::filesystem::path& bundle,
                                                       std::string_view update_base, const kestrune::StopToken* stop) {
  auto installed = update::AppIdentity::read(bundle);
  if (!installed) return fail(installed.error());
  auto found = update::check_for_update_cancellable(manifest_base(update_base), *installed,
                                                    build_settings::architecture, stop);
  if (!found) return fail(found.error());
  ServiceUpdateSnapshot snapshot;
  // No update found is a success, not an error; the snapshot then describes the installed build in
  // both its offered and current fields.
  if (*found) {
    snapshot.phase = UpdatePhase::available;
    snapshot.available = true;
    snapshot.version = (*found)->version;
    snapshot.commit = (*found)->commit;
    snapshot.built_at = (*found)->built_at;
  } else {
    snapshot.phase = UpdatePhase::current;
    snapshot.version = installed->version;
    snapshot.commit = installed->commit;
    snapshot.built_at = installed->built_at;
  }
  snapshot.current_version = installed->version;
  snapshot.current_commit = installed->commit;
  snapshot.checked_at = checked_at();
  snapshot.can_self_update = true;
  return snapshot;
}

Result<ServiceUpdateSnapshot> check_cancellable(kestrune::Guarded<ServiceUpdateSnapshot>& shared,
                                                const std::filesystem::path& bundle, std::string_view update_base,
                                                const kestrune::StopToken* stop) {
  ServiceUpdateSnapshot before;
  {
    auto held = shared.lock();
    if (held.poisoned()) return fail(std::string(text_status_unavailable));
    // A check or an update already under way is not joined or repeated; the caller gets its
    // momentary state.
    if (held->phase == UpdatePhase::checking || held->phase == UpdatePhase::applying) return *held;
    before = *held;
    held->phase = UpdatePhase::checking;
  }
  auto outcome = check_bundle_cancellable(bundle, update_base, stop);
  auto held = shared.lock();
  if (held.poisoned()) return fail(std::string(text_status_unavailable));
  // A stop discards even a finished outcome. Restoring the copy also takes the phase out of
  // checking, which would otherwise turn away every later check.
  if (kestrune::stopped(stop)) {
    *held = before;
  } else {
    held->checked(std::move(outcome));
    // Carried over from the copy because check_bundle_cancellable does not fill these two in.
    held->blocking_agent_upgrade = before.blocking_agent_upgrade;
    held->coexisting = before.coexisting;
  }
  return *held;
}

}  // namespace service_update
