/*
 * Keeps the counters and the sources that let status be shown while Agents change. A
 * StatusOperation raises the operation count and the revision when built, and its end moves the
 * revision again before lowering the count. The transition and coexist sources sit behind separate
 * locks, and reading either through a poisoned lock gives a failure.
 */
#include "supervisor/status_revision.hpp"

namespace supervisor {
namespace {

using kestrune::fail;
using kestrune::Result;

// How a lock whose holder failed describes itself.
using kestrune::text_poisoned;
constexpr std::string_view text_transition_unavailable = "Agent transition state is unavailable";
constexpr std::string_view text_coexist_unavailable = "Agent coexistence state is unavailable";

}  // namespace

StatusOperation StatusRevision::begin(const std::shared_ptr<StatusRevision>& revision) {
  return StatusOperation(revision);
}

void StatusRevision::remember_sources(status::SnapshotSources sources) {
  auto transition = transition_.lock();
  *transition = std::move(sources);
}

Result<std::optional<status::SnapshotSources>> StatusRevision::transition_sources() const {
  auto transition = transition_.lock();
  if (transition.poisoned()) return fail(kestrune::failure(text_transition_unavailable, text_poisoned));
  return *transition;
}

Result<std::optional<status::SnapshotSources>> StatusRevision::coexist_sources() const {
  auto coexist = coexist_.lock();
  if (coexist.poisoned()) return fail(kestrune::failure(text_coexist_unavailable, text_poisoned));
  if (!coexist->has_value()) return std::nullopt;
  return (*coexist)->refreshed();
}

StatusOperation::StatusOperation(std::shared_ptr<StatusRevision> revision) : revision_(std::move(revision)) {
  // Counted before the revision moves, so a reader that sees the new revision and then loads the
  // count cannot miss a running operation.
  revision_->operations_.fetch_add(1);
  revision_->revision_.fetch_add(1);
}

StatusOperation::~StatusOperation() {
  // A moved-from guard holds null and must not end the operation twice.
  if (!revision_) return;
  revision_->revision_.fetch_add(1);
  revision_->operations_.fetch_sub(1);
}

CoexistStatus::~CoexistStatus() {
  if (!revision_) return;
  {
    auto coexist = revision_->coexist_.lock();
    coexist->reset();
  }
  // Advanced only after the sources are cleared and the lock released, so whoever reacts to the
  // new revision no longer finds them.
  revision_->revision_.fetch_add(1);
}

}  // namespace supervisor
