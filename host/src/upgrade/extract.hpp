// Safe extraction of an Agent release archive into an empty staging
// directory, the slot file manifest it leaves there, and the check that an
// existing slot holds only what the daemon put there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "upgrade/release.hpp"

namespace agent_update {

// The manifest of the files extracted into a slot.
inline constexpr std::string_view slot_manifest_name = ".kestrune-slot-files.json";
// At most this many entries besides the root.
inline constexpr std::size_t max_archive_entries = 4'096;
// At most this many bytes of extracted content in all.
inline constexpr std::uint64_t max_extracted_bytes = 536'870'912;

// Lists, checks and extracts `archive` into `destination` (empty, created by
// the caller); only the release's `commit` and `platform` are read. Check
// failures begin with "archive_extract_failed: ". Setting `cancel` stops
// the tar run under way and fails the extraction.
kestrune::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const Release& release, const kestrune::StopToken* cancel = nullptr);

// True for the files of other ways of deploying the Agent that a release
// archive lists and a slot never holds (`path` normalised, relative).
bool is_deployment_file(std::string_view path);

// A non-empty relative path of plain names that cannot leave the slot.
bool is_safe_relative_path(std::string_view path);

// Succeeds when `slot` holds only what the daemon owns (by its manifest, or
// the built-in list without one) and may therefore be replaced.
kestrune::Status require_owned_position(const std::filesystem::path& slot);

}  // namespace agent_update
