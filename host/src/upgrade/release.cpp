/*
 * Turns the plain-text metadata on a download server into one checked Release for a platform.
 * check_cancellable goes through check_failover, which gathers the bases, takes the first document
 * that arrives and hands it to parse_release_with_rollout. There the lines become a key table, the
 * rollout gate picks the regular or the prefixed keys, and commit, file name and digest are
 * checked before the URL is built. No state is kept between calls, and a failed step comes back as
 * error text, not as a half-filled release.
 */
#include "upgrade/release.hpp"

#include <algorithm>
#include <map>

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/rollout.hpp"
#include "process/document_fetch.hpp"

namespace agent_update {
namespace {

using kestrune::fail;
using kestrune::Result;
namespace text = kestrune::text;

constexpr std::string_view metadata_path = "agent/latest.txt";
// Buckets run 0 to 99; a percentage above 100 never opens the gate.
constexpr unsigned bucket_count = 100;
constexpr unsigned max_rollout_percent = 100;
// Values from 101 to 255 are read as they stand so that rollout_open can refuse them; falling back
// to 0 would still let early access through.
constexpr std::uint64_t max_percent_value = 255;
constexpr std::size_t min_commit_chars = 7;
constexpr std::size_t max_commit_chars = 40;
constexpr std::size_t digest_chars = 64;

constexpr std::string_view text_not_configured = "Agent update source is not configured";
constexpr std::string_view text_fetch_failed = "failed to fetch Agent update metadata";
constexpr std::string_view text_too_large = "Agent metadata is too large";
constexpr std::string_view text_bad_format = "invalid update metadata format";
constexpr std::string_view text_duplicate = "update metadata contains duplicate fields";
constexpr std::string_view text_missing = "update metadata is missing ";
constexpr std::string_view text_not_agent = "download target is not Agent";
constexpr std::string_view text_bad_commit = "invalid Agent version identifier";
constexpr std::string_view text_filename_mismatch = "Agent release filename mismatch";
constexpr std::string_view text_bad_digest = "invalid Agent digest format";

// rollout_open looks for the full key "rollout_commit", so this prefix and that key have to change
// together.
constexpr std::string_view rollout_prefix = "rollout_";

// The metadata's key table; keys compare byte for byte.
using Fields = std::map<std::string, std::string, std::less<>>;

// Splits each line at its first colon, so a value may hold colons itself: "built_at: 10:30" gives
// "built_at" and "10:30". Blank lines are skipped, a line without a colon fails the whole
// document, and an empty document gives an empty table.
Result<Fields> parse_fields(std::string_view document) {
  Fields fields;
  while (!document.empty()) {
    const auto end = document.find('\n');
    const std::string_view line = text::trim(document.substr(0, end));
    // The last line may lack its newline: `end` is then npos, the line above has taken the rest,
    // and the empty view ends the loop.
    document = end == std::string_view::npos ? std::string_view() : document.substr(end + 1);
    if (line.empty()) continue;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return fail(std::string(text_bad_format));
    const auto [_, inserted] =
        fields.emplace(std::string(text::trim(line.substr(0, colon))), std::string(text::trim(line.substr(colon + 1))));
    // emplace keeps the first value of a repeated key, so without this check the later line would
    // vanish silently.
    if (!inserted) return fail(std::string(text_duplicate));
  }
  return fields;
}

// The value of `key`; a missing key names itself.
Result<std::string> field(const Fields& fields, std::string_view key) {
  const auto it = fields.find(key);
  if (it == fields.end()) return fail(std::string(text_missing) + std::string(key));
  return it->second;
}

// An optional "+" and digits, at most 255; anything else counts as 0.
std::uint64_t rollout_percent(const Fields& fields) {
  const auto it = fields.find("rollout_percent");
  if (it == fields.end()) return 0;
  std::string_view digits = it->second;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  return text::parse_decimal(digits, max_percent_value).value_or(0);
}

// With a percentage of 25, buckets 0 to 24 pass and 25 does not. Early access skips only that
// comparison: it passes even at 0 percent, but not during a pause, above 100 percent, or with a
// bucket outside 0 to 99.
bool rollout_open(const Fields& fields, std::uint8_t bucket, bool early_access) {
  if (!fields.contains("rollout_commit")) return false;
  if (const auto paused = fields.find("rollout_paused");
      paused != fields.end() && text::iequals_ascii(paused->second, "true"))
    return false;
  const std::uint64_t percent = rollout_percent(fields);
  return bucket < bucket_count && percent <= max_rollout_percent && (early_access || bucket < percent);
}

// Why a base gave no document, in the Agent check's words.
std::string describe_miss(const document_fetch::Miss& miss) {
  using Kind = document_fetch::Miss::Kind;
  // Only these two kinds get wording of their own; the others keep the detail that the fetch
  // supplied.
  switch (miss.kind) {
    case Kind::status:
      return kestrune::failure(text_fetch_failed, miss.detail);
    case Kind::too_large:
      return std::string(text_too_large);
    case Kind::run:
    case Kind::read:
    case Kind::not_utf8:
      break;
  }
  return miss.detail;
}

}  // namespace

std::string_view platform_name() { return build_settings::agent_platform; }

std::string archive_filename(std::string_view platform, std::string_view commit) {
  std::string name = "kestrune-agent_";
  name.append(platform).append("_").append(commit).append(".tar.gz");
  return name;
}

upgrade_status::PendingAgentRelease pending_release(const Release& release) {
  // Releases built without a tag carry "---" in its place.
  const bool untagged = release.tag.empty() || release.tag == "---";
  return {.version = untagged ? release.commit : release.tag, .commit = release.commit, .built_at = release.built_at};
}

// The component is checked before the gate and without a prefix, so a document for another
// component fails whatever its rollout keys say. The first failed check decides the error text.
Result<Release> parse_release_with_rollout(std::string_view document, std::string_view base,
                                           std::string_view platform, std::uint8_t bucket, bool early_access) {
  auto fields = parse_fields(document);
  if (!fields) return fail(fields.error());
  auto component = field(*fields, "component");
  if (!component) return fail(component.error());
  if (*component != "agent") return fail(std::string(text_not_agent));

  // An open gate reads every release key with the prefix: a rollout
  // announced without its own file name is an error, never the regular
  // release in disguise.
  const std::string prefix(rollout_open(*fields, bucket, early_access) ? rollout_prefix : "");
  // Metadata keys spell the platform with underscores: "darwin-arm64" is looked up as
  // "filename_darwin_arm64", or "rollout_filename_darwin_arm64" behind an open gate. The file name
  // itself keeps the hyphen.
  std::string platform_key(platform);
  std::replace(platform_key.begin(), platform_key.end(), '-', '_');

  Release release;
  auto commit = field(*fields, prefix + "commit");
  if (!commit) return fail(commit.error());
  // The commit becomes part of the expected file name and so of the URL, which is why its length
  // and form are settled first.
  if (commit->size() < min_commit_chars || commit->size() > max_commit_chars || !kestrune::text::is_hex(*commit))
    return fail(std::string(text_bad_commit));
  release.commit = std::move(*commit);

  auto filename = field(*fields, prefix + "filename_" + platform_key);
  if (!filename) return fail(filename.error());
  // Requiring the exact expected name ties the file to this platform and commit, and refuses a
  // name that carries a path.
  if (*filename != archive_filename(platform, release.commit)) return fail(std::string(text_filename_mismatch));
  release.filename = std::move(*filename);

  auto digest = field(*fields, prefix + "sha256sum_" + platform_key);
  if (!digest) return fail(digest.error());
  if (digest->size() != digest_chars || !kestrune::text::is_hex(*digest)) return fail(std::string(text_bad_digest));
  // Either letter case is accepted, but the record keeps a single spelling.
  release.sha256 = text::ascii_lower(*digest);

  // The tag and the build time must be present but may be empty; their content is not checked.
  auto tag = field(*fields, prefix + "tag");
  if (!tag) return fail(tag.error());
  release.tag = std::move(*tag);
  auto built_at = field(*fields, prefix + "built_at");
  if (!built_at) return fail(built_at.error());
  release.built_at = std::move(*built_at);

  release.platform = std::string(platform);
  release.url = std::string(text::trim_trailing_slashes(base)) + "/agent/" + release.filename;
  return release;
}

// A later base is tried only while no document has arrived. The base that answered is passed on
// with the body, so the archive URL points to the same place as the metadata.
Result<Release> check_failover(std::string_view update_base, std::string_view cloud_base_override,
                               std::string_view locale, const std::vector<std::string>& extra_bases,
                               std::uint8_t bucket, bool early_access, const kestrune::StopToken* cancel) {
  const std::vector<std::string> bases =
      rollout::ordered_download_bases(update_base, cloud_base_override, locale, extra_bases);
  if (bases.empty()) return fail(std::string(text_not_configured));
  auto document = document_fetch::fetch_first(
      bases, {.path = metadata_path, .max_bytes = max_metadata_bytes, .text = document_fetch::Text::strict},
      describe_miss, cancel);
  if (!document) return fail(document.error());
  // The first document that arrives decides: a malformed one is never
  // papered over by a later base.
  return parse_release_with_rollout(document->body, document->base, platform_name(), bucket, early_access);
}

Result<Release> check_cancellable(std::string_view update_base, const kestrune::StopToken* cancel) {
  return document_fetch::fetch_as_installed(check_failover, update_base, cancel);
}

}  // namespace agent_update
