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

#include "update/leftovers.hpp"

namespace update {

// How a daemon found an install a dead helper left behind.
struct Settlement {
  enum class Kind : std::uint8_t { none, committed, restored, kept };
  Kind kind = Kind::none;
  // A log line for anything but `none`.
  std::string message;
  // The leftovers that must stay when nothing could be settled: the old
  // bundle, or every readable one when nothing at the bundle path tells
  // which is old.
  std::vector<std::filesystem::path> keep;
  // When the bundle in place is the one that runs: the leftover holding the
  // bundle it replaced, from which a desktop application started before the
  // exchange may still run.
  std::optional<UpdateLeftover> replaced;
};

// A daemon running `running_commit` from the bundle path settles an install
// whose helper died after the exchange. Only a leftover holding an older
// bundle than the one in place can hold the bundle it replaced; a same or
// newer one is a new bundle never put in place or already put back out of
// it, and only goes. When the bundle in place runs as this daemon (it
// answers with the bundle's commit) it is committed (`updates/current.json`)
// with the latest of those older bundles as previous; else a leftover
// holding the bundle that runs is put back in place. Anything else keeps
// the old bundle for inspection.
Settlement settle_unfinished_install(const std::filesystem::path& data_root, const std::filesystem::path& bundle,
                                     std::string_view running_commit);

// At daemon start and when its upgrade owner turns out gone: under the
// install lock, settles what a dead helper left and then removes the
// leftovers; nothing at all while a live transaction holds the lock. A
// replaced bundle stays while a desktop application runs
// (sweep_update_leftovers). The returned lines are for the service log.
LeftoverReport settle_and_remove_leftovers(const std::filesystem::path& data_root,
                                           const std::filesystem::path& bundle, std::string_view running_commit);

}  // namespace update
