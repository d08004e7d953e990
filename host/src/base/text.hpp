// Text helpers on UTF-8 strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrune::text {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_utf8(std::string_view bytes);

// An ASCII hexadecimal digit, either letter case.
bool is_hex_digit(char c);
// Every character a hexadecimal digit (true for the empty text).
bool is_hex(std::string_view s);

// Removes leading and trailing characters of the Unicode White_Space
// property. The input must be UTF-8; invalid bytes are never trimmed.
std::string_view trim(std::string_view s);

// Decodes the character starting at s[i]; returns its code point and sets
// len to its byte length. Invalid bytes decode as U+FFFD with length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len);

// The bytes as UTF-8, each invalid byte replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space property.
bool is_white_space(char32_t c);

// Unicode general category Cc.
bool is_control(char32_t c);

// False for the characters that show nothing of themselves: controls,
// format characters (a zero-width space, a byte-order mark), separators
// other than the ASCII space (a no-break space, a line separator),
// surrogates, private use and unassigned code points.
bool is_printable(char32_t c);

// ASCII-only lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view s);

// Comparison ignoring ASCII letter case.
bool iequals_ascii(std::string_view a, std::string_view b);

// Escapes &, <, > and " for XML text and attribute values; an apostrophe
// stays as it is.
std::string xml_escape(std::string_view s);

// Drops trailing '/' characters.
std::string_view trim_trailing_slashes(std::string_view s);

// The first `count` characters of UTF-8 text (all of it when shorter); an
// invalid byte counts as one character.
std::string_view first_chars(std::string_view s, std::size_t count);

// The failure cause of bytes that had to be UTF-8 and were not.
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

// Why a decimal number did not parse.
enum class DecimalError { empty, invalid_digit, too_large };

// An unsigned decimal of ASCII digits only (no sign, no blanks) that is at
// most `max`.
std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view digits, std::uint64_t max = UINT64_MAX);

// The number parser's own texts: "cannot parse integer from empty string",
// "invalid digit found in string", "number too large to fit in target type".
std::string_view decimal_error_text(DecimalError error);

}  // namespace kestrune::text
