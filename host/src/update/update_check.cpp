/*
 * Turns a manifest base into an ordered list of sources, fetches `latest.json` from them and
 * decides whether the published build should be offered. check_for_update_cancellable calls
 * fetch_manifest_cancellable, which hands fetch_manifest_failover to document_fetch to be run with
 * this installation's settings. Failures travel as text in Result, while "nothing newer" is a
 * success holding nullopt. No state is kept between calls.
 */
#include "update/update_check.hpp"

#include "base/text.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/rollout.hpp"
#include "process/document_fetch.hpp"

namespace update {
namespace {

using kestrune::fail;
using kestrune::Result;

constexpr std::string_view text_fetch_failed = "failed to fetch update metadata";
constexpr std::string_view text_not_configured = "update source is not configured";
constexpr std::string_view text_server_names_local =
    "update metadata from a download server names a local download path";

std::string without_trailing_slashes(std::string_view text) {
  return std::string(kestrune::text::trim_trailing_slashes(text));
}

// Where `latest.json` may come from, in the order to try.
std::vector<std::string> manifest_sources(std::string_view base, std::string_view cloud_base_url,
                                          std::string_view locale, const std::vector<std::string>& extra_bases) {
  // An empty list is the signal for "not configured"; fetch_manifest_failover tests for it before
  // any fetch.
  if (base.empty()) return {};
  for (std::string_view domain : {build_settings::cn_domain, build_settings::global_domain}) {
    const std::string origin = rollout::official_download_base(domain);
    if (!base.starts_with(origin)) continue;
    // What follows the origin is carried over to every ordered base: if the base is the origin
    // plus "/beta", each source becomes its own base plus "/beta".
    const std::string_view path = base.substr(origin.size());
    std::vector<std::string> sources;
    for (std::string& ordered : rollout::ordered_download_bases(origin, cloud_base_url, locale, extra_bases))
      sources.push_back(ordered + std::string(path));
    return sources;
  }
  return rollout::ordered_download_bases(base, cloud_base_url, locale, extra_bases);
}

// Why a source gave no `latest.json`, in this check's words.
std::string describe_miss(const document_fetch::Miss& miss) {
  using Kind = document_fetch::Miss::Kind;
  // A local read keeps its detail, as does a command that could not run; other remote misses give
  // the general text alone.
  if (!miss.remote) return kestrune::failure("failed to read update metadata", miss.detail);
  if (miss.kind == Kind::run) return kestrune::failure(text_fetch_failed, miss.detail);
  return std::string(text_fetch_failed);
}

// The source up to the first "/" after "://".
std::string_view serving_origin(std::string_view source) {
  const auto scheme = source.find("://");
  const auto slash = scheme == std::string_view::npos ? source.find('/') : source.find('/', scheme + 3);
  return source.substr(0, slash);
}

}  // namespace

Result<UpdateManifest> fetch_manifest_cancellable(std::string_view manifest_base, const kestrune::StopToken* cancel) {
  return document_fetch::fetch_as_installed(fetch_manifest_failover, manifest_base, cancel);
}

Result<UpdateManifest> fetch_manifest_failover(std::string_view manifest_base, std::string_view cloud_base_url,
                                               std::string_view locale, const std::vector<std::string>& extra_bases,
                                               std::uint8_t bucket, bool early_access,
                                               const kestrune::StopToken* cancel) {
  const std::string base = without_trailing_slashes(kestrune::text::trim(manifest_base));
  const std::vector<std::string> sources = manifest_sources(base, cloud_base_url, locale, extra_bases);
  if (sources.empty()) return fail(std::string(text_not_configured));
  auto document = document_fetch::fetch_first(sources, {.path = "latest.json", .max_bytes = max_manifest_bytes},
                                              describe_miss, cancel);
  if (!document) return fail(document.error());
  // The first document that arrives decides, a malformed one included.
  auto manifest = parse_manifest_with_rollout(document->body, bucket, early_access);
  // A parse error and a manifest from a local directory both leave here, so the two origin rules
  // below apply to remote documents only.
  if (!manifest || !document->remote) return manifest;
  // A server names where its archive lies on the web, never a file on
  // this machine: only a manifest read from a local directory may.
  if (!document_fetch::is_remote(kestrune::text::trim(manifest->url))) return fail(std::string(text_server_names_local));
  // The archive is then requested from the server that answered for the manifest. When no
  // rewritten address comes back, `url` stays as published.
  if (auto moved = rollout::rewrite_url_origin(manifest->url, serving_origin(document->base))) manifest->url = *moved;
  return manifest;
}

Result<std::optional<UpdateManifest>> check_for_update_cancellable(std::string_view manifest_base,
                                                                   const AppIdentity& installed,
                                                                   std::string_view device_arch,
                                                                   const kestrune::StopToken* cancel) {
  auto manifest = fetch_manifest_cancellable(manifest_base, cancel);
  if (!manifest) return fail(manifest.error());
  // Validation precedes the version comparison, so an invalid manifest is reported as an error
  // even if its build is not newer.
  if (auto valid = validate_manifest(*manifest, device_arch); !valid) return fail(valid.error());
  if (!manifest->newer_than(installed)) return std::optional<UpdateManifest>();
  return std::optional<UpdateManifest>(std::move(*manifest));
}

}  // namespace update
