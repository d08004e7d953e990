// The desktop application's clients of other running copies and of the
// host daemon.
#pragma once

#include <filesystem>

#include "base/result.hpp"

namespace remote {

// Asks the desktop application already running on the data root to show
// its window; succeeds once it acknowledged.
kestrune::Status show_existing_window(const std::filesystem::path& data_root);

}  // namespace remote
