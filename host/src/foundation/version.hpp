// Build metadata and the --version flag.
#pragma once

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

// "tag: …\ncommit: …\nbuild time: …\n".
std::string text();

// True, after printing the version text to standard output, when the first
// argument after the program name is exactly "--version".
bool print_if_requested();

// The same decision on an explicit argument list (program name first).
bool print_if_requested(const std::vector<std::string>& args);

}  // namespace version
