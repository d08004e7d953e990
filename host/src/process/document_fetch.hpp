// A small document (update metadata and the like) fetched with fail-over:
// the bases are tried in order, a web base with curl, any other as a local
// directory, and the first document that arrives is the answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "foundation/config_paths.hpp"
#include "process/command.hpp"

namespace document_fetch {

// How the document's bytes become text.
enum class Text {
  // Invalid UTF-8 is replaced, never refused.
  lossy,
  // A document that is not UTF-8 counts as a base that gave none.
  strict,
};

// What to fetch below each base.
struct Request {
  // Relative to the base, e.g. "latest.json".
  std::string_view path;
  // The most the document may hold, in bytes.
  std::size_t max_bytes;
  Text text = Text::lossy;
};

// Why one base gave no document.
struct Miss {
  enum class Kind {
    // curl could not run or finish (a time-out, the stop token, more output
    // than the cap); `detail` is that failure.
    run,
    // curl exited unsuccessfully; `detail` is its standard error, trimmed.
    status,
    // Larger than the cap; for a local base `detail` is the reader's cause.
    too_large,
    // A local file could not be read; `detail` is the reader's cause.
    read,
    // Not UTF-8 (strict text only); `detail` is the standard text for it.
    not_utf8,
  };
  Kind kind;
  // The base was a web base, not a local directory.
  bool remote;
  std::string detail;
};

// The document and the base it came from.
struct Document {
  std::string body;
  std::string base;
  bool remote;
};

// The base names a web location rather than a local directory.
bool is_remote(std::string_view base);

// Fetches `request.path` below each base in order until one gives a
// document. Only the last web base gets curl's own retries, since it alone
// has nothing to fall back on. When none answers, the failure is the last
// base's miss as `describe` words it; a stop token set before a base ends
// the fetch with the cancel text. `bases` must not be empty.
kestrune::Result<Document> fetch_first(const std::vector<std::string>& bases, const Request& request,
                                       const std::function<std::string(const Miss&)>& describe,
                                       const kestrune::StopToken* cancel);

// Runs a fail-over fetch, `failover(base, cloud_base_url, locale,
// extra_bases, bucket, early_access, cancel)`, as the system runs it: the
// environment's cloud base URL, no locale, no extra bases, and this
// installation's rollout bucket and early-access setting. A stop token set
// already ends it with the cancel text before any setting is read.
template <typename Failover>
auto fetch_as_installed(Failover&& failover, std::string_view base, const kestrune::StopToken* cancel)
    -> decltype(failover(base, std::string_view(), std::string_view(), std::vector<std::string>(), std::uint8_t{},
                         false, cancel)) {
  if (kestrune::stopped(cancel)) return kestrune::fail(std::string(owned_command::cancelled_text));
  const config_paths::RolloutStanding standing = config_paths::rollout_standing();
  return failover(base, config_paths::cloud_base_url(), "", {}, standing.bucket, standing.early_access, cancel);
}

}  // namespace document_fetch
