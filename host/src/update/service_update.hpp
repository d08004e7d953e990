// The daemon's update check: runs outside the Service update lock while the
// stored phase says "checking", so a second check or an apply waits its turn.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "foundation/service_update_record.hpp"

namespace service_update {

// The Service update state the daemon keeps, under the Service update lock:
// a leaf lock, taken with no other lock of the daemon after it.
using SharedSnapshot = kestrune::Guarded<ServiceUpdateSnapshot>;

// The service log category of the Service update's install, recovery and
// shell update helper.
inline constexpr std::string_view update_log_category = "service_update";

// The failure of a check on a lock whose previous holder failed.
inline constexpr std::string_view text_status_unavailable = "Service update status unavailable";

// The manifest base of an update base: empty when the base is blank, else
// the base without trailing "/" followed by "/service/" and this build's
// architecture.
std::string manifest_base(std::string_view update_base);

// One check of the bundle against the update base: a fresh snapshot, phase
// available (the release's fields) or current (the installed bundle's).
kestrune::Result<ServiceUpdateSnapshot> check_bundle_cancellable(const std::filesystem::path& bundle,
                                                                 std::string_view update_base,
                                                                 const kestrune::StopToken* stop);

// Runs one check and stores its outcome in the shared snapshot (a failed
// check marks the phase failed and keeps the earlier release data; the two
// Agent flags are never changed by a check). While a check or an apply is
// under way the stored snapshot is returned unchanged. When `stop` is set by
// the time the check returns, the snapshot from before it is put back.
kestrune::Result<ServiceUpdateSnapshot> check_cancellable(SharedSnapshot& shared,
                                                          const std::filesystem::path& bundle,
                                                          std::string_view update_base,
                                                          const kestrune::StopToken* stop);

}  // namespace service_update
