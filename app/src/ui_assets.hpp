// The management window's page (app/ui) as built into the desktop
// application, and the content security policy it is served under.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ui_assets {

struct Asset {
  std::string_view name;  // file name under app/ui, such as "app.js"
  std::span<const unsigned char> bytes;
};

// The page's scripts in the order index.html loads them.
inline constexpr std::array<std::string_view, 5> scripts{"i18n.js", "usage.js", "model-providers.js", "bind-guide.js",
                                                         "app.js"};

// Every file of the page, exactly the bytes the build embedded.
std::span<const Asset> embedded();

// The embedded file of that name, or none.
std::optional<Asset> find(std::string_view name);

// The Content-Type the page's file of that name is served with.
std::string_view content_type(std::string_view name);

// "'sha256-" + padded standard base64 of the bytes' SHA-256 + "'": a policy
// source that admits exactly that script.
std::string script_hash_source(std::span<const unsigned char> bytes);

// The policy the page is served under: only its own scripts, pinned by the
// hashes of the embedded bytes; its own styles plus inline style attributes;
// its own images; connections to its own origin and to `bridge_sources` (the
// shell's command-bridge channels, blank-separated; empty for none).
std::string content_security_policy(std::string_view bridge_sources = {});

}  // namespace ui_assets
