// Turning a release into a ready slot: staging (download into the shared
// cache, digest, extraction, signatures, declaration) and activation (the
// staged directory moved into slot "a" or "b", with the old slot restored on
// failure, or swapped in atomically). Nothing is started here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "foundation/layout.hpp"
#include "upgrade/coexist.hpp"
#include "upgrade/release.hpp"

namespace agent_update {

// The slot that now holds a verified Agent.
struct PreparedAgent {
  layout::Slot slot;
  std::filesystem::path binary;
  CoexistInfo coexist;
  Release release;
};

// A verified Agent waiting beside the slots.
struct StagedAgent {
  std::filesystem::path install_root;
  layout::Slot slot;
  std::filesystem::path staging_dir;
  std::filesystem::path previous_dir;
  Release release;
  CoexistInfo coexist;
  // Swap with the old slot instead of parking it (set by the forced upgrade).
  bool exchange = false;

  // Moves the staged directory into the slot once `prepare` succeeded; on
  // failure the staging directory is gone and the old slot is back unless
  // the text says otherwise.
  kestrune::Result<PreparedAgent> apply_after(std::function<kestrune::Status()> prepare) &&;
};

// The slot a release is staged into: the one of "a" and "b" that is not
// live, else the one `agent/current` does not name ("a" without a record).
// Refuses two live slots and a list that names no slot.
kestrune::Result<layout::Slot> choose_target(const std::filesystem::path& data_root,
                                             const std::vector<std::string>& live_slots);

// Downloads (unless cached), verifies and extracts `release` into a staging
// directory for `slot`. On failure no staging directory is left.
kestrune::Result<StagedAgent> stage_release(const std::filesystem::path& data_root, Release release,
                                            layout::Slot slot, const kestrune::StopToken* cancel);

// Chooses the target slot from the live slots (else `agent/current`),
// stages and activates at once.
kestrune::Result<PreparedAgent> prepare_release_policy(const std::filesystem::path& data_root, Release release,
                                                       const std::vector<std::string>& live_slots,
                                                       const kestrune::StopToken* cancel);

// Removes what staging runs that ended without cleaning up (a daemon killed
// during one) left in `agent`: the ".a-stage-*" and ".b-stage-*"
// directories, and the ".a-previous-*" and ".b-previous-*" parked slots
// (when a slot is missing, the last one parked for it is put back instead).
// Does nothing while a staging run holds the download cache. Returns what
// could not be removed, if anything.
kestrune::Status remove_abandoned_runs(const std::filesystem::path& data_root);

// Swaps two directories atomically.
kestrune::Status exchange_slots(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace agent_update
