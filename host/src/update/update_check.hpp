// Fetching `latest.json` with origin failover, and the update check that
// decides whether the published build replaces the installed one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "update/manifest.hpp"

namespace update {

// Largest `latest.json` accepted from a server, in bytes.
inline constexpr std::size_t max_manifest_bytes = 65'536;

// The fetch as the system runs it: this installation's rollout bucket and
// early-access setting, the environment's cloud base URL, no extra bases.
kestrune::Result<UpdateManifest> fetch_manifest_cancellable(std::string_view manifest_base,
                                                            const kestrune::StopToken* cancel);

// Fetches `latest.json` from the first source that answers: both built-in
// download origins (preferred first) when the base lies on one, else the base
// and the extra bases; a local directory is read directly. A manifest served
// over http(s) has its `url` moved onto the serving origin, and may not name
// a local path.
kestrune::Result<UpdateManifest> fetch_manifest_failover(std::string_view manifest_base,
                                                         std::string_view cloud_base_url, std::string_view locale,
                                                         const std::vector<std::string>& extra_bases,
                                                         std::uint8_t bucket, bool early_access,
                                                         const kestrune::StopToken* cancel);

// Fetches and validates the manifest; the manifest when it is newer than the
// installed build, nullopt when it is not.
kestrune::Result<std::optional<UpdateManifest>> check_for_update_cancellable(std::string_view manifest_base,
                                                                             const AppIdentity& installed,
                                                                             std::string_view device_arch,
                                                                             const kestrune::StopToken* cancel);

}  // namespace update
