// The diagnostics subsystem's own digests and base64url codec: no
// cryptography library is linked into the programs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace diagnostics {

namespace hash {

constexpr std::size_t sha256_bytes = 32;
constexpr std::size_t sha512_bytes = 64;

using Sha256Digest = std::array<std::uint8_t, sha256_bytes>;
using Sha512Digest = std::array<std::uint8_t, sha512_bytes>;

// The FIPS 180-4 SHA-256 digest of the whole input.
Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// The FIPS 180-4 SHA-512 digest of the whole input.
Sha512Digest sha512(std::span<const std::uint8_t> data);
Sha512Digest sha512(std::string_view data);

// Two lower-case hex digits per byte, most significant nibble first, no separators.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace hash

// Base64url (URL-safe alphabet) without "=" padding: ceil(4n/3) characters for n bytes.
std::string encode_base64(std::span<const std::uint8_t> bytes);

// The N bytes of a canonical unpadded base64url text of exactly ceil(4N/3)
// characters (43 for 32 bytes, 86 for 64), or no value: any other length, a
// character outside the alphabet, or non-zero leftover bits refuse the text,
// so every byte array has exactly one accepted text. Branch-free over the
// characters, since the text may hold a private key.
template <std::size_t N>
  requires(N == 32 || N == 64)
std::optional<std::array<std::uint8_t, N>> decode_base64(std::string_view text);

}  // namespace diagnostics
