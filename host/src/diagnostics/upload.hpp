// Signed requests to the diagnostic service: one POST through the system's
// curl, signed with the device key, and the service's receipt.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "diagnostics/device.hpp"

namespace diagnostics {

// Where a user-approved report goes.
inline constexpr std::string_view snapshot_path = "/api/v1/diagnostics/snapshot";
// Where the daemon's automatic beacons go.
inline constexpr std::string_view beacon_path = "/api/v1/diagnostics/service-beacon";

// Sends the body to the path, signed with the device key; the receipt's
// status ("accepted", "retry_later", or "discarded" for a beacon) or a
// fixed failure text. Keeps no state; safe on several threads at once.
kestrune::Result<std::string> send(const std::filesystem::path& data_root, const Device& device,
                                   std::string_view path, std::string_view body);

// Checks and sends a report the user approved: {"status": the receipt's
// status} or the first failure's text.
kestrune::Result<kestrune::json::Value> submit(const std::filesystem::path& data_root, std::string_view body);

}  // namespace diagnostics
