/*
 * Looks for one document under several bases in turn and returns the first copy that passes its
 * checks. fetch_first picks curl or the local disk by the base's prefix, and both ways end in
 * as_text. A failure at one base becomes a Miss, which is described and then followed by the next
 * base; the caller sees only the last description.
 */
#include "process/document_fetch.hpp"

#include <chrono>
#include <expected>
#include <filesystem>

#include "base/private_file.hpp"
#include "base/text.hpp"
#include "process/curl.hpp"
#include "process/owned_command.hpp"

namespace document_fetch {
namespace {

using kestrune::fail;
using kestrune::Result;
namespace text = kestrune::text;
using namespace std::chrono_literals;

// Leaves room for curl's own limits: a retry may start up to 15 seconds in and run 15 more, about
// 30 in all.
constexpr std::chrono::milliseconds fetch_timeout = 31s;
constexpr std::string_view curl_max_time_seconds = "15";
constexpr std::string_view last_base_retries = "2";

// The bytes as the request wants its text, or why they are not.
std::expected<std::string, Miss> as_text(std::string bytes, const Request& request, bool remote) {
  if (request.text == Text::lossy) return text::utf8_lossy(bytes);
  if (!text::is_utf8(bytes)) return std::unexpected(Miss{Miss::Kind::not_utf8, remote, std::string(text::not_utf8_text)});
  return bytes;
}

// Only the last base gets curl's retries; an earlier one that fails gives way to the next.
// Trailing slashes are trimmed, so base "x//" and path "a" join as "x/a".
std::expected<std::string, Miss> fetch_remote(std::string_view base, const Request& request, bool last,
                                              const kestrune::StopToken* cancel) {
  owned_command::Command curl =
      curl::get({.url = std::string(text::trim_trailing_slashes(base)) + "/" + std::string(request.path),
                 .max_time_seconds = curl_max_time_seconds,
                 .max_bytes = request.max_bytes,
                 .retries = last ? last_base_retries : "0"});
  auto output = owned_command::output_cancellable(std::move(curl), fetch_timeout, request.max_bytes, cancel);
  if (!output) return std::unexpected(Miss{Miss::Kind::run, true, std::move(output.error())});
  if (!output->status.success())
    return std::unexpected(Miss{Miss::Kind::status, true, std::string(text::trim(text::utf8_lossy(output->err)))});
  // A body of exactly `max_bytes` passes; one byte more is a miss.
  if (output->out.size() > request.max_bytes) return std::unexpected(Miss{Miss::Kind::too_large, true, {}});
  return as_text(std::move(output->out), request, true);
}

// The capped reader never waits on a FIFO and never reads past the cap, so
// a planted pipe or device cannot hang the fetch.
std::expected<std::string, Miss> read_local(std::string_view base, const Request& request) {
  auto body = kestrune::read_file(std::filesystem::path(base) / request.path, request.max_bytes);
  if (!body) {
    const bool too_large = body.error().kind == kestrune::ReadError::Kind::too_large;
    return std::unexpected(Miss{too_large ? Miss::Kind::too_large : Miss::Kind::read, false, body.error().text()});
  }
  return as_text(std::move(*body), request, false);
}

}  // namespace

// The match is case-sensitive, and whatever lacks these prefixes is taken as a local path.
bool is_remote(std::string_view base) { return base.starts_with("http://") || base.starts_with("https://"); }

Result<Document> fetch_first(const std::vector<std::string>& bases, const Request& request,
                             const std::function<std::string(const Miss&)>& describe,
                             const kestrune::StopToken* cancel) {
  // Overwritten by each miss; with no bases it stays empty and is returned so.
  std::string failure;
  for (std::size_t i = 0; i < bases.size(); ++i) {
    // Checked before every base, so a stop during one fetch keeps the next from starting.
    if (kestrune::stopped(cancel)) return fail(std::string(owned_command::cancelled_text));
    const std::string& base = bases[i];
    const bool remote = is_remote(base);
    auto body = remote ? fetch_remote(base, request, i + 1 == bases.size(), cancel) : read_local(base, request);
    if (body) return Document{.body = std::move(*body), .base = base, .remote = remote};
    failure = describe(body.error());
  }
  return fail(failure);
}

}  // namespace document_fetch
