#include "update_base.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace settings_writer {

namespace {

// The address parser below follows the browsers' URL parsing for the one
// shape an update source may take: "http://" or "https://", a host with an
// optional port, an optional path. Everything it does not need (user
// information, queries, fragments, other schemes) is refused before it runs.

constexpr std::uint16_t max_port = 65535;
constexpr std::size_t ipv6_pieces = 8;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
unsigned hex_value(char c) {
  if (is_digit(c)) return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// One part of an IPv4 address: decimal, octal after a leading 0, or
// hexadecimal after 0x. Values beyond 2^32 are kept as 2^32 + 1: they fail
// every range check the same way.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  constexpr std::uint64_t beyond = (std::uint64_t{1} << 32) + 1;
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char c : s) {
    const bool ok = radix == 16 ? kestrune::text::is_hex_digit(c) : (is_digit(c) && hex_value(c) < radix);
    if (!ok) return std::nullopt;
    value = std::min(value * radix + hex_value(c), beyond);
  }
  return value;
}

// True when the host's last label is a number, which makes the whole host
// an IPv4 address that must parse as one.
bool ends_in_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (const char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

bool valid_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return false;
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto number = ipv4_number(part);
    if (!number) return false;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return false;
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  return numbers.back() < limit;
}

// The dotted IPv4 tail of an IPv6 address, starting at `p`; advances the
// piece index by two.
bool ipv6_ipv4_tail(std::string_view s, std::size_t p, std::size_t& piece) {
  if (piece > 6) return false;
  int seen = 0;
  while (p < s.size()) {
    if (seen > 0) {
      if (s[p] != '.' || seen >= 4) return false;
      ++p;
    }
    if (p >= s.size() || !is_digit(s[p])) return false;
    std::optional<unsigned> value;
    while (p < s.size() && is_digit(s[p])) {
      if (value == 0u) return false;  // no leading zeros
      value = value.value_or(0) * 10 + hex_value(s[p]);
      if (*value > 255) return false;
      ++p;
    }
    ++seen;
    if (seen == 2 || seen == 4) ++piece;
  }
  return seen == 4;
}

bool valid_ipv6(std::string_view s) {
  std::size_t piece = 0;
  std::size_t p = 0;
  bool compressed = false;
  if (!s.empty() && s[0] == ':') {
    if (s.size() < 2 || s[1] != ':') return false;
    p = 2;
    ++piece;
    compressed = true;
  }
  while (p < s.size()) {
    if (piece == ipv6_pieces) return false;
    if (s[p] == ':') {
      if (compressed) return false;
      ++p;
      ++piece;
      compressed = true;
      continue;
    }
    std::size_t length = 0;
    while (length < 4 && p < s.size() && kestrune::text::is_hex_digit(s[p])) {
      ++p;
      ++length;
    }
    if (p < s.size() && s[p] == '.') {
      if (length == 0) return false;
      if (!ipv6_ipv4_tail(s, p - length, piece)) return false;
      p = s.size();
      break;
    }
    if (p < s.size() && s[p] == ':') {
      ++p;
      if (p == s.size()) return false;
    } else if (p < s.size()) {
      return false;
    }
    ++piece;
  }
  return compressed || piece == ipv6_pieces;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && kestrune::text::is_hex_digit(s[i + 1]) && kestrune::text::is_hex_digit(s[i + 2])) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool is_forbidden_domain_byte(unsigned char c) {
  constexpr std::string_view forbidden = " #%/:<>?@[\\]^|";
  return c <= 0x1f || c == 0x7f || forbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_domain_host(std::string_view raw) {
  const std::string domain = kestrune::text::ascii_lower(percent_decode(raw));
  if (domain.empty()) return false;
  for (const std::string_view label : split_dots(domain))
    if (label.starts_with("xn--")) return false;  // needs the international mapping
  for (const char c : domain) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || is_forbidden_domain_byte(byte)) return false;
  }
  return !ends_in_number(domain) || valid_ipv4(domain);
}

bool valid_host(std::string_view host) {
  if (host.starts_with('[')) return host.size() >= 2 && host.ends_with(']') && valid_ipv6(host.substr(1, host.size() - 2));
  return valid_domain_host(host);
}

bool valid_port(std::string_view port) {
  std::uint64_t value = 0;
  for (const char c : port) {
    if (!is_digit(c)) return false;
    value = std::min<std::uint64_t>(value * 10 + hex_value(c), max_port + 1u);
  }
  return value <= max_port;
}

// The authority (host and port) of a special URL, as the browsers split it:
// a colon inside brackets belongs to an IPv6 host.
bool valid_authority(std::string_view authority) {
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    const char c = authority[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets)
      return i > 0 && valid_host(authority.substr(0, i)) && valid_port(authority.substr(i + 1));
  }
  return valid_host(authority);
}

// No white space, no control character and nothing that is not UTF-8.
bool clean_characters(std::string_view text) {
  if (!kestrune::text::is_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 0;
    const char32_t c = kestrune::text::decode_at(text, i, length);
    if (kestrune::text::is_white_space(c) || kestrune::text::is_control(c)) return false;
    i += length;
  }
  return true;
}

bool acceptable(std::string_view text) {
  std::string_view rest;
  for (const std::string_view scheme : {"https://", "http://"})
    if (text.starts_with(scheme)) rest = text.substr(scheme.size());
  if (rest.empty()) return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  if (text.find('\\') != std::string_view::npos || !clean_characters(text)) return false;
  // Any "?" starts a query and any "#" a fragment, even an empty one.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  return valid_authority(authority);
}

}  // namespace

kestrune::Status validate_update_base(std::string_view text) {
  if (text.empty() || acceptable(text)) return {};
  return kestrune::fail(std::string(invalid_update_base_text));
}

}  // namespace settings_writer
