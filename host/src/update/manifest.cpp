/*
 * Turns the update source's JSON into a manifest, checks that manifest against this Mac and
 * decides whether one build is later than another. `parse_manifest_with_rollout` checks field
 * types and picks either the published manifest or the rollout candidate; the contents are not
 * judged until `validate_manifest`, so a parsed manifest has to pass through it before its fields
 * are used. `newer_than` then sets the manifest against an `AppIdentity` read from a bundle's
 * Info.plist, by version first and build time second. Nothing is kept between calls, and failures
 * come back as texts.
 */
#include "update/manifest.hpp"

#include <sys/stat.h>

#include <array>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/tool_paths.hpp"
#include "process/command.hpp"
#include "process/plist_value.hpp"

namespace update {
namespace {

using kestrune::fail;
using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

constexpr std::string_view min_macos_floor = "13.0";
// A rollout reaches buckets below its percent; buckets run 0 to 99.
constexpr std::uint64_t max_percent_value = 255;
// `percent` parses up to 255, but a value from 101 to 255 switches the rollout off instead of
// covering everyone.
constexpr unsigned max_rollout_percent = 100;
constexpr unsigned max_bucket = 99;

constexpr std::string_view text_not_json = "update metadata is not valid JSON";

// ---- reading the document ----

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for field `" + std::string(key) + "`: expected " + std::string(expected);
}

Result<std::string> required_text(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return fail(missing_field(key));
  if (!it->is_string()) return fail(wrong_type(key, "a string"));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(wrong_type(key, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_size(const Value& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::uint64_t>();
  if (!it->is_number_unsigned()) return fail(wrong_type(key, "an unsigned 64-bit integer or null"));
  return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

Result<UpdateManifest> manifest_of(const Value& object) {
  if (!object.is_object()) return fail(std::string("invalid type: expected a manifest object"));
  UpdateManifest m;
  auto version = required_text(object, "version");
  if (!version) return fail(version.error());
  auto arch = required_text(object, "arch");
  if (!arch) return fail(arch.error());
  auto commit = required_text(object, "commit");
  if (!commit) return fail(commit.error());
  auto built_at = optional_text(object, "built_at");
  if (!built_at) return fail(built_at.error());
  m.min_macos = std::string(default_min_macos());
  // Only a missing key takes the default; a null here is an error, unlike for `built_at` and
  // `size`.
  if (object.contains("min_macos")) {
    auto min_macos = required_text(object, "min_macos");
    if (!min_macos) return fail(min_macos.error());
    m.min_macos = std::move(*min_macos);
  }
  auto url = required_text(object, "url");
  if (!url) return fail(url.error());
  auto sha256 = required_text(object, "sha256");
  if (!sha256) return fail(sha256.error());
  auto size = optional_size(object, "size");
  if (!size) return fail(size.error());
  m.version = std::move(*version);
  m.arch = std::move(*arch);
  m.commit = std::move(*commit);
  m.built_at = std::move(*built_at);
  m.url = std::move(*url);
  m.sha256 = std::move(*sha256);
  m.size = *size;
  return m;
}

struct Rollout {
  std::uint64_t percent = 0;
  bool paused = false;
  UpdateManifest candidate;
};

Result<std::optional<Rollout>> rollout_of(const Value& envelope) {
  const auto it = envelope.find("rollout");
  if (it == envelope.end() || it->is_null()) return std::optional<Rollout>();
  if (!it->is_object()) return fail(wrong_type("rollout", "an object or null"));
  Rollout r;
  const auto percent = it->find("percent");
  if (percent == it->end()) return fail(missing_field("percent"));
  if (!percent->is_number_unsigned() || percent->get<std::uint64_t>() > max_percent_value)
    return fail(wrong_type("percent", "an integer from 0 to 255"));
  r.percent = percent->get<std::uint64_t>();
  if (const auto paused = it->find("paused"); paused != it->end()) {
    if (!paused->is_boolean()) return fail(wrong_type("paused", "a boolean"));
    r.paused = paused->get<bool>();
  }
  const auto candidate = it->find("candidate");
  if (candidate == it->end()) return fail(missing_field("candidate"));
  // The candidate is a full manifest: it takes nothing from the published one, so each required
  // field must be repeated.
  auto manifest = manifest_of(*candidate);
  if (!manifest) return fail(manifest.error());
  r.candidate = std::move(*manifest);
  return std::optional<Rollout>(std::move(r));
}

// ---- versions ----

std::vector<std::uint64_t> version_numbers(std::string_view text) {
  // A part that does not parse counts as 0, so `14.beta` gives {14, 0}, and an empty text gives
  // {0}: the result has at least one number.
  std::vector<std::uint64_t> numbers;
  for (;;) {
    const auto dot = text.find('.');
    std::string_view part = kestrune::text::trim(text.substr(0, dot));
    if (part.starts_with('+')) part.remove_prefix(1);
    numbers.push_back(kestrune::text::parse_decimal(part).value_or(0));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return numbers;
}

// Exactly `min_parts` to `max_parts` non-empty groups of ASCII digits joined by ".".
bool is_dotted_number(std::string_view text, std::size_t min_parts, std::size_t max_parts) {
  // `1.2.3` counts three parts; an empty text, `1..3` and `1.2.` fail on their empty part. The
  // length of a group is not limited.
  std::size_t parts = 0;
  for (;;) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts >= min_parts && parts <= max_parts;
}

// ---- times ----

bool is_leap(std::uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::uint32_t days_in_month(std::uint32_t year, std::uint32_t month) {
  static constexpr std::array<std::uint32_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// `at` must not lie past the end, or `substr` throws. The parse is dereferenced unchecked, which
// holds because callers ask for at most four characters, all tested as digits just before.
std::optional<std::uint32_t> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  const std::string_view part = text.substr(at, count);
  if (part.size() != count || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return static_cast<std::uint32_t>(*kestrune::text::parse_decimal(part));
}

}  // namespace

std::string_view default_min_macos() { return min_macos_floor; }

Result<AppIdentity> AppIdentity::read(const std::filesystem::path& bundle) {
  const auto plist = bundle / "Contents" / "Info.plist";
  auto version = plist_value(plist, "CFBundleShortVersionString");
  if (!version) return fail(version.error());
  // The version is required; the other two stay empty when their key cannot be read, and
  // `newer_than` then does not rank builds of the same version.
  AppIdentity identity{.version = std::move(*version), .commit = {}, .built_at = std::nullopt};
  if (auto commit = plist_value(plist, "KestruneCommit")) identity.commit = std::move(*commit);
  if (auto built_at = plist_value(plist, "KestruneBuiltAt")) identity.built_at = std::move(*built_at);
  return identity;
}

std::optional<std::filesystem::path> app_bundle_for(const std::filesystem::path& executable) {
  // Climbs from the executable, so the innermost `.app` with a regular Info.plist wins over one
  // that encloses it; an `.app` folder without that file is passed over.
  for (auto dir = executable.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (dir.extension() == ".app") {
      struct stat st{};
      const auto plist = dir / "Contents" / "Info.plist";
      if (::stat(plist.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dir;
    }
    // The root is its own parent, so without this the loop would not end.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

Result<UpdateManifest> parse_manifest_with_rollout(std::string_view body, std::uint8_t bucket, bool early_access) {
  auto envelope = kestrune::json::parse_strict(body);
  // Each stage runs if the one before succeeded, otherwise it carries that error on. All of them
  // are reported with the same text, and a malformed rollout fails the whole document even when
  // the published manifest is fine.
  Result<UpdateManifest> published = envelope ? manifest_of(*envelope) : fail(envelope.error());
  Result<std::optional<Rollout>> rollout = published ? rollout_of(*envelope) : fail(published.error());
  if (!rollout) return fail(kestrune::failure(text_not_json, rollout.error()));
  const auto& r = *rollout;
  // With percent 20, buckets 0 to 19 get the candidate and 20 to 99 the published manifest. Early
  // access skips the percent test, so it gets the candidate even at 0, but not while paused.
  if (r && !r->paused && r->percent <= max_rollout_percent && bucket <= max_bucket &&
      (early_access || bucket < r->percent))
    return r->candidate;
  return std::move(*published);
}

Status validate_manifest(const UpdateManifest& manifest, std::string_view device_arch) {
  if (!is_dotted_number(manifest.version, 3, 3))
    return fail("update version must be three dot-separated numbers and cannot be an arbitrary path");
  if (kestrune::text::trim(manifest.url).empty())
    return fail("update metadata is missing download URL (official update source is not configured)");
  if (kestrune::text::trim(manifest.sha256).size() != 64) return fail("update metadata is missing a valid SHA-256");
  // The commit becomes part of the install's staging directory name beside
  // the bundle: a "/" or ".." there would place it elsewhere.
  if (!kestrune::text::is_hex(manifest.commit))
    return fail("update metadata commit must be hexadecimal");
  if (manifest.arch != device_arch)
    return fail("update archive architecture " + manifest.arch + " does not match current device " +
                std::string(device_arch));
  // Asked last, so a program is started only for a manifest whose own fields passed.
  auto system = system_version();
  if (!system) return fail(system.error());
  if (is_newer(manifest.min_macos, *system))
    return fail("current macOS " + *system + " is below the minimum required version " + manifest.min_macos);
  return {};
}

Result<std::string> system_version() {
  auto output = owned_command::Command(std::filesystem::path(platform::tools::sw_vers)).arg("-productVersion").output();
  if (!output) return fail(kestrune::failure("failed to read system version", output.error()));
  if (!output->status.success()) return fail("failed to read system version");
  return std::string(kestrune::text::trim(kestrune::text::utf8_lossy(output->out)));
}

bool is_newer(std::string_view a, std::string_view b) {
  auto left = version_numbers(a);
  auto right = version_numbers(b);
  // Vectors compare element by element, so 1.10.0 beats 1.9.3 (10 > 9). Padding with zeros is
  // needed because a longer vector wins over its own prefix: without it 1.2.0 would count as newer
  // than 1.2.
  const std::size_t length = std::max(left.size(), right.size());
  left.resize(length, 0);
  right.resize(length, 0);
  return left > right;
}

std::optional<UtcTime> utc_time(std::string_view text) {
  // Only UTC is accepted, as `Z` or `+00:00`. Other offsets, `-00:00` among them, give no time
  // instead of being converted.
  if (text.ends_with('Z') || text.ends_with('z'))
    text.remove_suffix(1);
  else if (text.ends_with("+00:00"))
    text.remove_suffix(6);
  else
    return std::nullopt;
  // Length of `YYYY-MM-DDTHH:MM:SS`; a fraction's dot has to sit at exactly this index.
  constexpr std::size_t seconds_end = 19;
  std::string_view fraction;
  if (const auto dot = text.find('.'); dot != std::string_view::npos) {
    if (dot != seconds_end) return std::nullopt;
    fraction = text.substr(dot + 1);
    if (fraction.empty() || fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    text = text.substr(0, dot);
  }
  if (text.size() != seconds_end || text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') ||
      text[13] != ':' || text[16] != ':')
    return std::nullopt;
  const auto year = digits_at(text, 0, 4), month = digits_at(text, 5, 2), day = digits_at(text, 8, 2),
             hour = digits_at(text, 11, 2), minute = digits_at(text, 14, 2), second = digits_at(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // The month is tested before `days_in_month` uses it as an index. A leap second, written as 60,
  // is refused.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 || *minute > 59 ||
      *second > 59)
    return std::nullopt;
  // With trailing zeros gone, `.50` and `.5` give the same digits, and text order agrees with
  // value: `25` sorts before `3`, as 0.25 is below 0.3.
  std::string digits(fraction);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return UtcTime{*year, *month, *day, *hour, *minute, *second, std::move(digits)};
}

bool UpdateManifest::newer_than(const AppIdentity& installed) const {
  if (is_newer(version, installed.version)) return true;
  // Compared as text: `1.2` and `1.2.0` are neither newer nor the same here, so the answer is
  // false.
  if (version != installed.version) return false;
  if (commit.empty() || installed.commit.empty() || commit == installed.commit) return false;
  const auto mine = built_at ? utc_time(*built_at) : std::nullopt;
  const auto theirs = installed.built_at ? utc_time(*installed.built_at) : std::nullopt;
  // A rebuild of one version counts as newer only if both sides have a readable time and the
  // manifest's is strictly later; a missing or unparsable time on either side gives false.
  return mine && theirs && *mine > *theirs;
}

}  // namespace update
