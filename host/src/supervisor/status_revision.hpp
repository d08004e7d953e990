// Status bookkeeping shared by the Supervisor, the daemon state and the
// status caches: counters that tell, without any lock, that Agents are
// being changed, and the sources to show while that happens.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "supervisor/status_sources.hpp"

namespace supervisor {

class StatusOperation;

// Shared by reference counting; every member is safe to use from any thread.
class StatusRevision {
 public:
  // Number of status operations begun and not yet ended.
  [[nodiscard]] std::uint64_t operations_in_progress() const { return operations_.load(); }
  // Advanced whenever the Agent state a status document shows may have changed.
  [[nodiscard]] std::uint64_t revision() const { return revision_.load(); }
  // Adds 1 to the revision.
  void advance() { revision_.fetch_add(1); }

  // Begins a status operation that captures no sources (the caller counts as
  // one Agent operation in progress until the returned guard goes away).
  [[nodiscard]] static StatusOperation begin(const std::shared_ptr<StatusRevision>& revision);

  // Replaces the transition sources (a lock whose holder failed is taken over).
  void remember_sources(status::SnapshotSources sources);
  // The transition sources as captured. Failure: "Agent transition state is
  // unavailable: {error}".
  [[nodiscard]] kestrune::Result<std::optional<status::SnapshotSources>> transition_sources() const;
  // The coexist sources, refreshed. Failure: "Agent coexistence state is
  // unavailable: {error}".
  [[nodiscard]] kestrune::Result<std::optional<status::SnapshotSources>> coexist_sources() const;

 private:
  friend class StatusOperation;
  friend class CoexistStatus;
  friend class Supervisor;

  std::atomic<std::uint64_t> operations_{0};
  std::atomic<std::uint64_t> revision_{0};
  // The serving slot's sources kept visible while two generations coexist.
  // Never held together with the transition sources' lock.
  mutable kestrune::Guarded<std::optional<status::SnapshotSources>> coexist_;
  // The sources captured before the last change, shown while it runs.
  mutable kestrune::Guarded<std::optional<status::SnapshotSources>> transition_;
};

// One status operation in progress: begun on construction (operations + 1,
// revision + 1), ended when it goes away (revision + 1, operations - 1).
class StatusOperation {
 public:
  StatusOperation(StatusOperation&& other) noexcept : revision_(std::move(other.revision_)) {}
  StatusOperation& operator=(StatusOperation&&) = delete;
  StatusOperation(const StatusOperation&) = delete;
  ~StatusOperation();

 private:
  friend class StatusRevision;
  explicit StatusOperation(std::shared_ptr<StatusRevision> revision);
  std::shared_ptr<StatusRevision> revision_;
};

// Keeps the serving slot's status visible while two generations coexist;
// going away clears the coexist sources and advances the revision.
class CoexistStatus {
 public:
  CoexistStatus(CoexistStatus&& other) noexcept : revision_(std::move(other.revision_)) {}
  CoexistStatus& operator=(CoexistStatus&&) = delete;
  CoexistStatus(const CoexistStatus&) = delete;
  ~CoexistStatus();

 private:
  friend class Supervisor;
  explicit CoexistStatus(std::shared_ptr<StatusRevision> revision) : revision_(std::move(revision)) {}
  std::shared_ptr<StatusRevision> revision_;
};

}  // namespace supervisor
