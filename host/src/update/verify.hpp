// Trusting a downloaded application archive: its size and digest, its
// extraction, the extracted bundle's identity, executables, entries, code
// signature and Gatekeeper assessment; then its file modes normalised.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "process/command.hpp"
#include "update/manifest.hpp"

namespace update {

// The signing identity every update must carry.
struct ExpectedIdentity {
  std::string team_id;
  std::string bundle_id;

  // The build settings, overridden by KESTRUNE_DESKTOP_EXPECTED_TEAM_ID and
  // KESTRUNE_DESKTOP_EXPECTED_BUNDLE_ID; a blank team fails closed.
  static kestrune::Result<ExpectedIdentity> from_env();
};

// What `codesign -dv --verbose=4` shows of a signature.
struct CodeSignDetails {
  std::optional<std::string> authority;
  std::optional<std::string> team_id;
  std::optional<std::string> identifier;
  bool adhoc = false;

  // The authority, else "adhoc" for an ad-hoc seal, else "unknown".
  [[nodiscard]] std::string signature() const;
};

// What a successful verification found.
struct ArchiveFacts {
  std::string version;
  std::string architectures;
  std::string signature;
  std::optional<std::string> team_id;
};

// The most entries an update bundle may hold.
inline constexpr std::size_t max_bundle_entries = 4'096;

// "shasum -a 256" of the file: the digest text.
kestrune::Result<std::string> file_sha256(const std::filesystem::path& path);

// The archive is a regular file of the manifest's size and digest (letter
// case ignored).
kestrune::Status check_archive_digest(const UpdateManifest& manifest, const std::filesystem::path& archive);

// Extracts the archive into `destination` with "ditto -x -k".
kestrune::Status extract_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

// Every check of an extracted bundle, in order; the first failure's text.
// Without an identity the requirement and Gatekeeper checks are skipped.
kestrune::Result<ArchiveFacts> verify_extracted_app(const UpdateManifest& manifest, const std::filesystem::path& bundle,
                                                    std::string_view device_arch,
                                                    const std::optional<ExpectedIdentity>& identity);

// The three executables are regular files and three different files.
kestrune::Status verify_distinct_binaries(const std::filesystem::path& bundle);

// "lipo -archs": the architecture list, or nullopt.
std::optional<std::string> lipo_arch(const std::filesystem::path& path);

// The bundle's minimum system: two or three numbers, at least 13.0, and not
// above the running system.
kestrune::Status validate_minimum_macos(std::string_view bundle_minimum, std::string_view system_version);

// The allow-list walk below `dir`: types, modes, links, count (shared
// through `counter`).
kestrune::Status verify_dir_entries(const std::filesystem::path& root, const std::filesystem::path& dir,
                                    std::size_t& counter);

// `path` relative to `root` ("/"-separated), or the whole path when it is
// not under the root.
std::string relative_entry(const std::filesystem::path& root, const std::filesystem::path& path);

// Sets the install modes of `path` and everything below it.
kestrune::Status normalize_install_modes(const std::filesystem::path& root, const std::filesystem::path& path);

// Runs a signing tool with a 60 s limit and 256 KiB of output.
kestrune::Result<owned_command::Output> run_signature_command(std::string_view program,
                                                              const std::vector<std::string>& args);

// "codesign --verify --deep --strict".
kestrune::Status codesign_verifies(const std::filesystem::path& path);

// "codesign -dv --verbose=4", parsed; all absent when it cannot run.
CodeSignDetails codesign_details(const std::filesystem::path& path);

// The explicit Developer ID requirement on the bundle and its three
// executables, each with its own identifier.
kestrune::Status codesign_checks_requirement(const std::filesystem::path& bundle, const ExpectedIdentity& identity);

// The explicit requirement with `identity.bundle_id` as the identifier.
kestrune::Status check_component_requirement(const std::filesystem::path& path, const ExpectedIdentity& identity);

// The requirement without an identifier: only the team.
kestrune::Status check_team_requirement(const std::filesystem::path& path, std::string_view team_id);

// "/usr/sbin/spctl" with `args`.
kestrune::Status command_ok(const std::vector<std::string>& args);

}  // namespace update
