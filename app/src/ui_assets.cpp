/*
 * Looks up the embedded interface files, names their content types and builds the content security
 * policy. The policy hashes the very bytes that find returns, so it follows the embedded scripts
 * without a hand-kept list of hashes.
 */
#include "ui_assets.hpp"

#include <algorithm>

#include "diagnostics/hash.hpp"

namespace ui_assets {
namespace {

constexpr std::size_t base64_quantum = 4;

struct TypeOfSuffix {
  std::string_view suffix;
  std::string_view type;
};

constexpr std::array<TypeOfSuffix, 5> content_types{{
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
}};

// A policy wants the standard alphabet with padding; the system's own codec
// writes the URL-safe alphabet without it, so translate rather than encode twice.
std::string standard_base64(std::span<const std::uint8_t> bytes) {
  // A SHA-256 digest of 32 bytes encodes to 43 characters, so the padding below adds one '=' to
  // reach 44.
  std::string text = diagnostics::encode_base64(bytes);
  std::ranges::replace(text, '-', '+');
  std::ranges::replace(text, '_', '/');
  while (text.size() % base64_quantum != 0) text.push_back('=');
  return text;
}

}  // namespace

std::optional<Asset> find(std::string_view name) {
  for (const Asset& asset : embedded())
    if (asset.name == name) return asset;
  return std::nullopt;
}

// Suffixes are compared with case, so "A.PNG" gets the generic binary type.
std::string_view content_type(std::string_view name) {
  for (const auto& [suffix, type] : content_types)
    if (name.ends_with(suffix)) return type;
  return "application/octet-stream";
}

// The single quotes belong to the policy syntax; without them the hash would not be read as one.
std::string script_hash_source(std::span<const unsigned char> bytes) {
  const auto digest = diagnostics::hash::sha256(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
  return "'sha256-" + standard_base64(digest) + "'";
}

std::string content_security_policy(std::string_view bridge_sources) {
  std::string script_src = "script-src 'self'";
  // A listed script that is not embedded adds no hash.
  for (std::string_view name : scripts)
    if (const auto asset = find(name)) script_src += " " + script_hash_source(asset->bytes);
  std::string connect_src = "connect-src 'self'";
  // Inserted as given, so several sources must already be separated by spaces.
  if (!bridge_sources.empty()) connect_src += " " + std::string(bridge_sources);
  return "default-src 'self'; " + script_src + "; style-src 'self' 'unsafe-inline'; img-src 'self'; " + connect_src;
}

}  // namespace ui_assets
