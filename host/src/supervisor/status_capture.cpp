// Capturing the status inputs of a whole Supervisor. Kept apart from the
// rest of the sources so that the status inputs do not depend on the
// Supervisor that holds them.
#include "supervisor/status_sources.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor::status {

SnapshotSources SnapshotSources::capture(const Supervisor& supervisor) {
  SnapshotSources sources;
  sources.current_slot = supervisor.current_slot();
  for (const auto& [slot, generation] : supervisor.generations())
    sources.sources.push_back(GenerationSource::capture(generation));
  sources.error = supervisor.last_error();
  return sources;
}

SnapshotSources SnapshotSources::recovering(const Supervisor& supervisor) {
  SnapshotSources sources = capture(supervisor);
  for (layout::Slot slot : layout::slots) {
    if (supervisor.generation(slot) != nullptr) continue;
    const Generation fresh = supervisor.new_generation(slot);
    auto identity = fresh.recorded_identity();
    if (identity && identity->has_value()) sources.sources.push_back(GenerationSource::recorded(slot, **identity));
  }
  return sources;
}

std::optional<SnapshotSources> SnapshotSources::serving_slot(const Supervisor& supervisor) {
  const Generation* serving = supervisor.generation(supervisor.current_slot());
  if (serving == nullptr || !serving->channel) return std::nullopt;
  SnapshotSources sources;
  sources.current_slot = supervisor.current_slot();
  sources.sources.push_back(GenerationSource::capture(*serving));
  return sources;
}

}  // namespace supervisor::status
