// Component-wise path comparison, ignoring "." components and repeated
// separators.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {

// The path's components without empty, "." and root components.
std::vector<std::string> path_components(const std::filesystem::path& path);

// True when `path` is `base` or lies below it, compared by components.
bool path_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base);

// True when both paths name the same components and both or neither are
// absolute: unlike `path_components`, the root counts, so "/Applications"
// is not the relative "Applications".
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace kestrune
