// A small document (update metadata and the like) fetched with fail-over:
// the bases are tried in order, a web base with curl, any other as a local
// directory, and the first document that arrives is the answer.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"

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

}  // namespace document_fetch
