// The shell update helper: the daemon program started with the single
// argument "--apply-service-update". It detaches the running daemon (its
// Agents keep running), replaces the bundle through the install
// transaction, relaunches and resumes the daemon, hands the desktop
// application over and reports one outcome line; on failure it puts the
// previous daemon back in charge of the Agents.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"
#include "update/service_handover.hpp"

namespace service_update {

inline constexpr std::string_view apply_flag = "--apply-service-update";
inline constexpr std::string_view result_file_variable = "KESTRUNE_SERVICE_UPDATE_RESULT_FILE";
inline constexpr std::string_view caller_variable = "KESTRUNE_SERVICE_UPDATE_CALLER";

// How long a relaunched desktop application has to take over.
inline constexpr std::chrono::milliseconds gui_takeover_timeout{10'000};
// How long the helper waits for old bundles whose holder is leaving.
inline constexpr std::chrono::milliseconds backup_cleanup_wait{3'000};

inline constexpr std::string_view text_not_a_bundle = "shell update applies only to an app bundle";

// Runs the helper when the first argument after the program name is
// "--apply-service-update" and returns true (the program then exits with
// code 0 whatever the outcome); false otherwise.
bool run_if_requested(std::span<const std::string> args, LiveAgentsReader read_live);

// One update of the bundle from the update base: the result object
// (`gui_handoff`, `previous_version`, `version`) or the failure text.
kestrune::Result<kestrune::json::Value> apply(const std::filesystem::path& data_root, std::string_view update_base,
                                              const std::filesystem::path& bundle, LiveAgentsReader read_live);

// After a failed update that had stopped the daemon, with the previous
// bundle still in place: a daemon that answers is told to resume; with none
// answering the previous daemon is started again and then told to resume.
// `error` comes back with what of this failed appended.
std::string restore_previous(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
                             const AgentIdentities& detached, const std::string& previous_commit, std::string error);

// The outcome document as one compact line without its line feed.
std::string outcome_line(const kestrune::Result<kestrune::json::Value>& outcome);

// Writes the outcome to the result file named by the environment, when it
// lies directly in the data root's `run`; every failure is ignored.
void write_result_file(const std::filesystem::path& data_root, std::string_view line);

}  // namespace service_update
