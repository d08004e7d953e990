// Build metadata and the --version flag.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace version {

// The commit this program reports (its --version text, its "ping" replies).
// It is read at run time from one record in the program's read-only data,
// the marker `commit_stamp_marker` followed at once by the commit, so that
// the commit a binary reports is exactly what that record holds, however the
// compiler lays out the rest of the program's constants.
std::string_view commit();

// What precedes the commit in that record.
inline constexpr std::string_view commit_stamp_marker = "kestrune-commit-stamp:";

// The release this program reports: its version (the "ping" reply, the
// window, the GUI's ping record) and its tag (the --version text). Both are
// read at run time from one record in the program's read-only data, like the
// commit: `release_stamp_marker` followed at once by a field of
// `release_field_bytes` bytes that holds the version, one blank and the tag,
// padded with NUL bytes. A copy of the program whose record is rewritten in
// place (a bundle of another release made from this build) reports that
// release everywhere, without being built again.
std::string_view number();
std::string_view tag();

inline constexpr std::string_view release_stamp_marker = "kestrune-release-stamp:";
inline constexpr std::size_t release_field_bytes = 64;
using ReleaseRecord = std::array<char, release_stamp_marker.size() + release_field_bytes>;

// The record naming `number` and `tag`; nullopt when they do not fit its
// field or hold a blank or a NUL byte, which would end them early.
constexpr std::optional<ReleaseRecord> release_record(std::string_view number, std::string_view tag) {
  const auto plain = [](std::string_view text) {
    for (char c : text)
      if (c == ' ' || c == '\0') return false;
    return !text.empty();
  };
  if (!plain(number) || !plain(tag) || number.size() + 1 + tag.size() > release_field_bytes) return std::nullopt;
  ReleaseRecord out{};
  std::size_t at = 0;
  for (char c : release_stamp_marker) out[at++] = c;
  for (char c : number) out[at++] = c;
  out[at++] = ' ';
  for (char c : tag) out[at++] = c;
  return out;
}

// "tag: …\ncommit: …\nbuild time: …\n".
std::string text();

// True, after printing the version text to standard output, when the first
// argument after the program name is exactly "--version".
bool print_if_requested();

// The same decision on an explicit argument list (program name first).
bool print_if_requested(const std::vector<std::string>& args);

}  // namespace version
