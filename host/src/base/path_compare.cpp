/*
 * Reduces paths to lists of component strings and compares those as text, without asking the file
 * system, so ".." and symbolic links stay unresolved.
 */
#include "base/path_compare.hpp"

#include <algorithm>

namespace kestrune {
namespace {

enum class Root { skip, keep };

std::vector<std::string> components(const std::filesystem::path& path, Root root) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "." || (root == Root::skip && s == "/")) continue;
    parts.push_back(std::move(s));
  }
  return parts;
}

}  // namespace

std::vector<std::string> path_components(const std::filesystem::path& path) { return components(path, Root::skip); }

bool path_at_or_below(const std::filesystem::path& path, const std::filesystem::path& base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  // The size test must come first, since `std::equal` is given no end for `p`; "/a/bc" is not
  // below "/a/b" because "bc" differs from "b".
  return p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin());
}

bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a, Root::keep) == components(b, Root::keep);
}

}  // namespace kestrune
