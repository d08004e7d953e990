// A short, stable name for some bytes: the 64-bit FNV-1a hash, written as
// 16 lower-case hexadecimal digits. Not a digest: for names, never for trust.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// The 64-bit FNV-1a hash of the bytes.
std::uint64_t fnv1a64(std::string_view bytes);

// The value as exactly 16 lower-case hexadecimal digits, zero-padded.
std::string hex16(std::uint64_t value);

}  // namespace kestrune
