// Whether an extracted Agent may run at all (every native executable of its
// slot signed by the expected team, the known components with their own
// identifiers) and whether it may run beside the generation already serving
// (its coexistence declaration).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace agent_update {

// The Agent's own version, as it declares it.
struct AgentVersion {
  std::string tag;
  std::string commit;
  std::string build_time;

  bool operator==(const AgentVersion&) const = default;
};

// What the Agent prints when started with "--coexist-info".
struct CoexistInfo {
  AgentVersion version;
  std::string minimum_coexisting_version;
  std::uint64_t service_interface_version = 0;
  std::uint64_t coexist_schema = 0;

  bool operator==(const CoexistInfo&) const = default;
};

// The text that marks a Service update as blocking the Agent upgrade.
inline constexpr std::string_view text_service_too_old =
    "new Agent requires a newer version of Kestrune Service; please upgrade Service first";

// "YYYY-MM-DD hh:mm:ss", a real calendar time from 1970 on.
bool valid_build_time(std::string_view text);

// Checks the signatures of every component and every other native
// executable of the slot.
kestrune::Status verify_agent_signatures(const std::filesystem::path& slot);

// Reads a declaration: one JSON object (a key given twice is refused,
// unknown keys are skipped) or the array of its four values; the reader's
// own failure text. Judges none of the values.
kestrune::Result<CoexistInfo> parse_coexist_info(std::string_view json_text);

// Runs the Agent with "--coexist-info" and reads its declaration; refuses
// one whose interface version this host does not serve or whose times
// are not valid build times.
kestrune::Result<CoexistInfo> inspect(const std::filesystem::path& agent_executable);

// True when the new generation may run beside the running one.
bool can_coexist(const CoexistInfo& running, const CoexistInfo& incoming);

}  // namespace agent_update
