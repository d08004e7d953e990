// OpenSSL as an independent implementation to check our own digests, codec
// and signatures against. Linked into these tests only, never the programs.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

using Bytes = std::vector<std::uint8_t>;

// Sizes the buffer for the chosen algorithm, then cuts it to the length OpenSSL reports. A failed
// call gives an empty vector, which no real SHA-256 or SHA-512 result can equal.
inline Bytes digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1) return {};
  out.resize(size);
  return out;
}
inline Bytes sha256(std::span<const std::uint8_t> data) { return digest(EVP_sha256(), data); }
inline Bytes sha512(std::span<const std::uint8_t> data) { return digest(EVP_sha512(), data); }

// Standard base64 turned into the URL-safe alphabet without padding.
inline std::string base64url(std::span<const std::uint8_t> data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. For 64 bytes that is 4 * 22 + 1 = 89.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
  // The returned count leaves out the NUL. If it stayed, it would be the last character and the
  // padding loop would stop at once. 64 bytes end as 88 characters, then 86 without the two '='.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

// Lets unique_ptr release the key on every path, including the early returns after a failed
// OpenSSL call.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The seed must be 32 bytes: OpenSSL refuses another length, and the result is then empty.
inline Bytes ed25519_public_key(std::span<const std::uint8_t> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return {};
  Bytes out(32);
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &size) != 1) return {};
  return out;
}

// Ed25519 signatures are deterministic, so the same seed and message give the same 64 bytes and a
// test may compare them directly.
inline Bytes ed25519_sign(std::span<const std::uint8_t> seed, std::span<const std::uint8_t> message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing, and OpenSSL refuses a
  // separate digest for it.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return {};
  Bytes out(64);
  std::size_t size = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &size, message.data(), message.size()) != 1) return {};
  return out;
}

// A malformed key, a signature of the wrong length and a plain mismatch all give false, so the
// result does not tell them apart.
inline bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                           std::span<const std::uint8_t> signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// value mod L, both little-endian, through OpenSSL's big numbers.
inline Bytes mod_group_order(std::span<const std::uint8_t> value) {
  static constexpr std::string_view order_hex = "1000000000000000000000000000000014def9dea2f79cd65812631a5cf5d3ed";
  BIGNUM* order = nullptr;
  // Allocates the number because the pointer starts null. The hex text is big-endian, unlike the
  // input and the result.
  BN_hex2bn(&order, std::string(order_hex).c_str());
  BIGNUM* n = BN_lebin2bn(value.data(), static_cast<int>(value.size()), nullptr);
  BIGNUM* r = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  Bytes out(32);
  // The remainder is below the order, which needs 253 bits, so it fits in 32 bytes. Padding puts
  // zeros at the high end: the value 5 becomes 05 followed by 31 zero bytes.
  const bool ok = BN_mod(r, n, order, ctx) == 1 && BN_bn2lebinpad(r, out.data(), 32) == 32;
  BN_CTX_free(ctx);
  BN_free(r);
  BN_free(n);
  BN_free(order);
  return ok ? out : Bytes{};
}

}  // namespace oracle

// Test helpers shared by the digest and signature tests.
namespace testbytes {

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Expects digits and lower-case a to f, and checks nothing: "7f" becomes 7 * 16 + 15 = 127.
  auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  // Comparing i + 1 with the size handles empty text without underflow and ignores an odd last
  // digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>((nibble(hex[i]) << 4) | nibble(hex[i + 1])));
  }
  return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> array_from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> out{};
  const auto bytes = from_hex(hex);
  // Shorter input leaves zeros at the end of the array; longer input is cut at N bytes.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

inline std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  // Keeps the low eight bits of each draw, so a generator with the same seed repeats the same
  // bytes.
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

inline std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace testbytes
