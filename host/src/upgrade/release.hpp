// Agent releases as the download server announces them: the metadata
// document `agent/latest.txt`, fetched from the ordered download bases with
// fail-over, read, and passed through the staged-rollout gate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "foundation/agent_upgrade_record.hpp"

namespace agent_update {

// One announced Agent release.
struct Release {
  std::string commit;
  std::string tag;
  std::string built_at;
  std::string filename;
  // 64 lower-case hexadecimal characters.
  std::string sha256;
  std::string platform;
  // The base that answered, without trailing "/", then "/agent/" and the
  // file name; a file-system path for a local-directory base.
  std::string url;

  bool operator==(const Release&) const = default;
};

// The most the metadata document may hold, in bytes.
inline constexpr std::size_t max_metadata_bytes = 65'536;

// The Agent platform of this build ("darwin-arm64" on the target system).
std::string_view platform_name();

// The expected archive name: "kestrune-agent_<platform>_<commit>.tar.gz".
std::string archive_filename(std::string_view platform, std::string_view commit);

// The entry point: reads the rollout bucket, `early_access` and the cloud
// base override (a failure to read any counts as bucket 0, early access
// off), then fetches with fail-over.
kestrune::Result<Release> check_cancellable(std::string_view update_base,
                                            const kestrune::StopToken* cancel);

// Fetches `agent/latest.txt` from each base in order; the first document
// that arrives decides, a parse failure included.
kestrune::Result<Release> check_failover(std::string_view update_base, std::string_view cloud_base_override,
                                         std::string_view locale, const std::vector<std::string>& extra_bases,
                                         std::uint8_t bucket, bool early_access,
                                         const kestrune::StopToken* cancel);

// Reads one metadata document that came from `base`.
kestrune::Result<Release> parse_release_with_rollout(std::string_view text, std::string_view base,
                                                     std::string_view platform, std::uint8_t bucket,
                                                     bool early_access);

// What the upgrade status shows of a release: the tag as version, unless
// it is empty or "---", then the commit.
upgrade_status::PendingAgentRelease pending_release(const Release& release);

}  // namespace agent_update
