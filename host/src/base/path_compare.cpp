#include "base/path_compare.hpp"

#include <algorithm>

namespace kestrune {

std::vector<std::string> path_components(const std::filesystem::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "." || s == "/") continue;
    parts.push_back(std::move(s));
  }
  return parts;
}

bool path_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

}  // namespace kestrune
