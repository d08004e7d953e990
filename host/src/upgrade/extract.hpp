// Safe extraction of an Agent release archive into an empty staging
// directory, the slot file manifest it leaves there, and the check that an
// existing slot holds only what the daemon put there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

// One regular file of an archive's listing, in listing order.
struct ListedFile {
  std::string target;  // where it goes in the slot; empty for a file passed over
  bool executable = false;
  std::uint64_t size = 0;
};

// An archive whose two listings passed every check: the files extraction
// writes, in the order tar writes them.
struct CheckedArchive {
  std::vector<ListedFile> files;
};

// Lists, checks and extracts `archive` into `destination` (empty, created by
// the caller); only the release's `commit` and `platform` are read. Check
// failures begin with "archive_extract_failed: ". Setting `cancel` stops
// the tar run under way and fails the extraction.
kestrune::Status extract(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         const Release& release, const kestrune::StopToken* cancel = nullptr);

// The first half of `extract`: both listings of `archive`, checked for an
// extraction into `destination`, which need not exist yet. Reads nothing
// but the archive.
kestrune::Result<CheckedArchive> check_listings(const std::filesystem::path& archive,
                                                const std::filesystem::path& destination, const Release& release,
                                                const kestrune::StopToken* cancel = nullptr);

// The second half: writes the checked files of `archive` into
// `destination` (empty, created by the caller) with the slot file manifest.
kestrune::Status extract_checked(const std::filesystem::path& archive, const std::filesystem::path& destination,
                                 const CheckedArchive& checked, const kestrune::StopToken* cancel = nullptr);

// True for the files of other ways of deploying the Agent that a release
// archive lists and a slot never holds (`path` normalised, relative).
bool is_deployment_file(std::string_view path);

// A non-empty relative path of plain names that cannot leave the slot.
bool is_safe_relative_path(std::string_view path);

// Succeeds when `slot` holds only what the daemon owns (by its manifest, or
// the built-in list without one) and may therefore be replaced.
kestrune::Status require_owned_position(const std::filesystem::path& slot);

}  // namespace agent_update
