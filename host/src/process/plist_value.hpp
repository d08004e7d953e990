// Reading the metadata of application bundles and update archives.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace update {

// The value of one top-level key of a property-list file (XML or binary),
// trimmed, as PlistBuddy prints it.
kestrune::Result<std::string> plist_value(const std::filesystem::path& plist, std::string_view key);

}  // namespace update
