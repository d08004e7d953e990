// Ed25519 signing (pure, no context, no pre-hashing) of diagnostic requests
// with the device key. Only signing exists: nothing here verifies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace diagnostics::ed25519 {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// The first line of every signing text: names the scheme and its version.
inline constexpr std::string_view scheme_tag = "KESTRUNE-SERVICE-DIAG-V1";

// The public key derived from the seed and the two signature halves; the
// signature sent is r followed by s.
struct Signature {
  Bytes32 public_key;
  Bytes32 r;
  Bytes32 s;
};

// The eight lines signed for one request, joined by "\n" with none after the
// last: scheme tag, "POST", path, timestamp, nonce, device id, credential id,
// and the body's SHA-256 as 64 lower-case hex digits.
std::string signing_text(std::string_view path, std::string_view timestamp, std::string_view nonce,
                         std::string_view device_id, std::string_view credential_id,
                         std::span<const std::uint8_t> body);

// Signs the signing text of one request with the 32-byte seed. Deterministic;
// cannot fail.
Signature sign_request(const Bytes32& seed, std::string_view path, std::string_view timestamp,
                       std::string_view nonce, std::string_view device_id, std::string_view credential_id,
                       std::span<const std::uint8_t> body);

// The Ed25519 signature of a raw message under the seed.
Signature sign(const Bytes32& seed, std::span<const std::uint8_t> message);

// The encoded point scalar·B for a 32-byte little-endian scalar, in time
// independent of the scalar.
Bytes32 base_multiply(const Bytes32& scalar);

// A 64-byte little-endian value reduced modulo the group order L, as 32
// little-endian bytes, in time independent of the value.
Bytes32 scalar_reduce(const Bytes64& value);

}  // namespace diagnostics::ed25519
