/*
 * Inspects and converts UTF-8 and ASCII text held in byte strings. `decode_at` is the base of the
 * UTF-8 half: it reports one character and its byte length, and the forward loops of the validity
 * check, lossy copy, prefix and trimming advance by that length, which is at least 1, so they end
 * on malformed input too. Views cut from an argument point into the caller's bytes and must not
 * outlive them. Case folding, escaping and number parsing work byte by byte, without regard to
 * locale.
 */
#include "base/text.hpp"

#include <algorithm>
#include <iterator>

namespace kestrune::text {

// Needs `i < s.size()`. For the bytes E2 82 AC, `cp` goes from 2 to 0x82 to 0x20AC and `len` is 3;
// a malformed sequence gives U+FFFD with `len` 1, so decoding resumes at the very next byte.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  constexpr char32_t replacement = 0xFFFD;
  const auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only begin overlong forms of ASCII, so the two-byte range starts at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return replacement;
  }
  if (i + need >= s.size()) return replacement;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0u) != 0x80u) return replacement;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // `min` rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates are not valid in
  // UTF-8 either.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return replacement;
  len = need + 1;
  return cp;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_hex(std::string_view s) { return std::ranges::all_of(s, is_hex_digit); }

bool is_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(bytes, i, len);
    // A real U+FFFD in the input decodes to the same value as an error; its length of 3 sets it
    // apart.
    if (c == 0xFFFD && !(len == 3 && bytes.substr(i, 3) == "\xEF\xBF\xBD")) return false;
    i += len;
  }
  return true;
}

std::string_view first_chars(std::string_view s, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t taken = 0; taken < count && end < s.size(); ++taken) {
    std::size_t len = 0;
    (void)decode_at(s, end, len);
    end += len;
  }
  return s.substr(0, end);
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t len = 0;
    const char32_t c = decode_at(bytes, i, len);
    // Each bad byte gets its own U+FFFD, so a lone E2 82 becomes two.
    if (c == 0xFFFD && len == 1)
      out += "\xEF\xBF\xBD";
    else
      out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_printable(char32_t c) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // The binary search below needs these ranges in ascending order without overlap.
  static constexpr Range not_printable[] = {
#include "base/printable_ranges.inc"
  };
  // The first range that ends at or after c; c is hidden when it starts there too.
  const auto* it = std::ranges::lower_bound(not_printable, c, {}, &Range::last);
  return it == std::end(not_printable) || c < it->first;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    const char32_t c = decode_at(s, begin, len);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0u) == 0x80u && end - start < 4) --start;
    std::size_t len = 0;
    const char32_t c = decode_at(s, start, len);
    // For "a " followed by a stray 0x80, the step back lands on the space, whose length of 1 does
    // not reach `end`, so trimming stops and keeps both.
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// A lone "/" becomes an empty view.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::expected<std::uint64_t, DecimalError> parse_decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty()) return std::unexpected(DecimalError::empty);
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(DecimalError::invalid_digit);
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Testing before multiplying keeps `value` from overflowing: with `max` 255 and `value` 25, a
    // 5 passes as (255 - 5) / 10 is 25, while a 6 fails as 249 / 10 is 24. `digit > max` keeps the
    // subtraction from wrapping.
    if (digit > max || value > (max - digit) / 10)
      return std::unexpected(DecimalError::too_large);
    value = value * 10 + digit;
  }
  return value;
}

std::string_view decimal_error_text(DecimalError error) {
  switch (error) {
    case DecimalError::empty: return "cannot parse integer from empty string";
    case DecimalError::invalid_digit: return "invalid digit found in string";
    case DecimalError::too_large: return "number too large to fit in target type";
  }
  return "invalid digit found in string";
}

}  // namespace kestrune::text
