// A daemon settles an install that a shell update helper left
// uncommitted when it died, then clears away what such helpers left beside
// the bundle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace update {

// How a daemon found an install a dead helper left behind.
struct Settlement {
  enum class Kind : std::uint8_t { none, committed, restored, kept };
  Kind kind = Kind::none;
  // A log line for anything but `none`.
  std::string message;
  // The old bundle's folder when it must stay (nothing could be settled).
  std::optional<std::filesystem::path> keep;
};

// A daemon running `running_commit` from the bundle path settles an install
// whose helper died after the exchange: the bundle in place runs as this
// daemon (it answers with the bundle's commit), so it is committed
// (`updates/current.json`); else, when the old bundle is what runs, the old
// bundle is put back. Anything else keeps the old bundle for inspection.
Settlement settle_unfinished_install(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
                                     std::string_view running_commit);

// At daemon start and when its upgrade owner turns out gone: under the
// install lock, settles what a dead helper left and then removes the
// leftovers; nothing at all while a live transaction holds the lock. The
// returned lines are for the service log, warnings first flagged.
struct LeftoverReport {
  std::vector<std::string> info;
  std::vector<std::string> warnings;
};
LeftoverReport settle_and_remove_leftovers(const std::filesystem::path& data_root,
                                           const std::filesystem::path& bundle, std::string_view running_commit);

}  // namespace update
