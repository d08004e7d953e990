// The published application build (`latest.json`), the installed bundle's
// identity, and the rules that compare them: version order, build times and
// the validation of a manifest against the running system.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace update {

// What the installed bundle says of itself in Contents/Info.plist.
struct AppIdentity {
  std::string version;
  // Empty when KestruneCommit is missing or unreadable.
  std::string commit;
  // Absent when KestruneBuiltAt is missing or unreadable.
  std::optional<std::string> built_at;

  // Reads the three keys; only a failure to read the version is an error.
  static kestrune::Result<AppIdentity> read(const std::filesystem::path& bundle);
};

// One downloadable application build as the download server publishes it.
struct UpdateManifest {
  std::string version;
  std::string arch;
  std::string commit;
  std::optional<std::string> built_at;
  std::string min_macos;
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;

  // True when this build should replace the installed one: a higher version,
  // or the same version text with another commit and a later build time.
  [[nodiscard]] bool newer_than(const AppIdentity& installed) const;

  bool operator==(const UpdateManifest&) const = default;
};

// The minimum macOS a manifest without `min_macos` asks for: "13.0".
std::string_view default_min_macos();

// The nearest ancestor of the executable named "*.app" that holds a regular
// Contents/Info.plist; nullopt when there is none.
std::optional<std::filesystem::path> app_bundle_for(const std::filesystem::path& executable);

// Reads a `latest.json` body and picks the published build or, when this
// installation's bucket (or early access) admits it, the rollout candidate.
// Failure: "update metadata is not valid JSON: " and the reader's text.
kestrune::Result<UpdateManifest> parse_manifest_with_rollout(std::string_view body, std::uint8_t bucket,
                                                             bool early_access);

// Checks version form, URL, digest length, that the commit is hexadecimal,
// architecture and minimum system, in that order; the first failure's text.
kestrune::Status validate_manifest(const UpdateManifest& manifest, std::string_view device_arch);

// The running system's version ("sw_vers -productVersion").
kestrune::Result<std::string> system_version();

// True when version `a` is higher than `b`: dot-separated numbers, missing
// or unreadable parts counting as 0.
bool is_newer(std::string_view a, std::string_view b);

// A UTC time read from an RFC 3339 text ending in "Z" or "+00:00". Compares
// field by field, the fraction digits (trailing zeros removed) last.
struct UtcTime {
  std::uint32_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;
  auto operator<=>(const UtcTime&) const = default;
};

// The time of a text, or nullopt when it is not a valid UTC time.
std::optional<UtcTime> utc_time(std::string_view text);

}  // namespace update
