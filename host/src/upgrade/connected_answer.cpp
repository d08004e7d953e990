/*
 * Answers from the last probe while the captured generations, the status revision and the age of
 * the answer still allow it, and probes anew otherwise. The sources and the revision are taken
 * under one hold of the host lock so that they describe the same moment, and the slow probe
 * follows after its release.
 */
#include "upgrade/connected_answer.hpp"

#include <utility>

#include "supervisor/status.hpp"
#include "supervisor/supervisor.hpp"

namespace upgrade {
namespace {

// Both name the same Agent processes in the same slots, serving from the
// same slot, their status connections in the same state.
bool same_generations(const supervisor::status::SnapshotSources& a, const supervisor::status::SnapshotSources& b) {
  if (a.current_slot != b.current_slot || a.sources.size() != b.sources.size()) return false;
  for (std::size_t i = 0; i < a.sources.size(); ++i) {
    const auto& x = a.sources[i];
    const auto& y = b.sources[i];
    // Equal presence of the identities is settled here, which lets the next line dereference the
    // second one after testing only the first.
    if (x.slot != y.slot || x.state != y.state || x.identity.has_value() != y.identity.has_value()) return false;
    if (x.identity && !x.identity->same_process(*y.identity)) return false;
  }
  return true;
}

}  // namespace

bool ConnectedAnswer::ask(supervisor::Host& host, kestrune::SteadyTime now) {
  std::optional<supervisor::status::SnapshotSources> sources;
  std::uint64_t revision = 0;
  {
    auto held = host.supervisor.lock();
    if (held.poisoned()) return false;
    revision = host.status_revision->revision();
    sources = supervisor::status::SnapshotSources::capture(*held);
  }
  if (known_ && known_->revision == revision && now - known_->at < connected_answer_lifetime &&
      known_->sources.is_current() && same_generations(known_->sources, *sources))
    return known_->connected;
  known_.reset();
  const kestrune::StopToken stop = host.cancel->token();
  const supervisor::HostSnapshot document =
      supervisor::status::probe_with_activity(*sources, false, probe_timeout_, &stop);
  const bool connected = document.cloud == "connected";
  // The age counts from the caller's `now`, taken before the probe: one that took 10 s leaves
  // about 20 s of the 30.
  if (!stop.stop_requested() && !document.error) known_ = Known{std::move(*sources), revision, now, connected};
  return connected;
}

}  // namespace upgrade
