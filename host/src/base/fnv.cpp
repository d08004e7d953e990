/*
 * Computes a 64-bit FNV-1a hash byte by byte and formats such values as fixed-width hex.
 */
#include "base/fnv.hpp"

#include <array>
#include <cstdio>

namespace kestrune {
namespace {

constexpr std::uint64_t fnv_offset_basis = 0xcbf29ce484222325ull;
constexpr std::uint64_t fnv_prime = 0x100000001b3ull;
constexpr std::size_t hex16_digits = 16;

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = fnv_offset_basis;
  for (char c : bytes) {
    // Without the cast, a signed char above 0x7f would sign-extend into the upper hash bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= fnv_prime;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  // One spare byte for snprintf's terminator.
  std::array<char, hex16_digits + 1> buf{};
  std::snprintf(buf.data(), buf.size(), "%016llx", static_cast<unsigned long long>(value));
  return std::string(buf.data(), hex16_digits);
}

}  // namespace kestrune
