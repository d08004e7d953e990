// The daemon's two status caches. A cache hands a young document out again
// while nothing it was built from has changed, lets one caller probe the
// Agents while the others wait for that result, and never waits for the
// host lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/clock.hpp"
#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "control/exit_state.hpp"
#include "foundation/status_document.hpp"
#include "supervisor/status.hpp"
#include "supervisor/status_sources.hpp"
#include "supervisor/supervisor.hpp"

namespace control {

namespace status_cache {

// What a cache reads of the daemon: the host lock, the status counters and
// whether the daemon serves.
struct Inputs {
  kestrune::Guarded<supervisor::Supervisor>& supervisor;
  supervisor::StatusRevision& revision;
  const std::atomic<ExitState>& exit_state;
};

// A status call gives up this long after it began: a little before the
// client's own 30 s.
inline constexpr std::chrono::milliseconds status_deadline{29'000};
// A stored document is handed out again for this long while it is current.
inline constexpr std::chrono::milliseconds reuse_window{1'200};
// How long a caller waits before trying a busy host lock again.
inline constexpr std::chrono::milliseconds host_lock_retry{10};
// A waiter looks at the sampling at least this often.
inline constexpr std::chrono::milliseconds waiter_wake{50};
// "status.tray" borrows the session counts of a full document this young.
inline constexpr std::chrono::milliseconds activity_borrow_window{10'000};

inline constexpr std::string_view text_timed_out = "timed out reading Agent status";

// One probe of the Agents, shared by its sampler, the cache entry and every
// caller waiting for it.
class Sampling {
 public:
  Sampling(supervisor::status::SnapshotSources sources, std::uint64_t revision, bool coexist);

  // Sets the outcome once (nullopt: finished without a document, waiters
  // start over) and wakes every waiter; later outcomes are dropped.
  void finish(std::optional<supervisor::HostSnapshot> outcome);
  // Waits up to `timeout` while the outcome is pending. The document, or
  // nullopt when there is none (yet).
  std::optional<supervisor::HostSnapshot> wait_for(std::chrono::milliseconds timeout);

  const supervisor::status::SnapshotSources sources;
  // The status revision read just before `sources` were captured.
  const std::uint64_t revision;
  // `sources` are the remembered coexistence sources.
  const bool coexist;
  // Abandons the probe: every "status.get" of it stops.
  kestrune::StopToken cancelled;

 private:
  struct Pending {};
  struct NoResult {};
  // Guards `result_` only; never held while a cache lock is taken.
  std::mutex lock_;
  std::condition_variable woken_;
  std::variant<Pending, NoResult, supervisor::HostSnapshot> result_;
};

// What a cache holds: the last document (absent while its sampling runs).
struct CacheEntry {
  std::chrono::steady_clock::time_point at;
  std::optional<supervisor::HostSnapshot> snapshot;
  std::shared_ptr<Sampling> sampling;
};

// The session activity of one generation of a full document.
struct SlotActivity {
  std::optional<std::uint64_t> own_sessions;
  std::optional<std::uint64_t> external_sessions;
  std::string slot;
  std::optional<std::uint32_t> pid;
};

class StatusCache {
 public:
  // `clock` measures the reuse window, the document's age and the deadline;
  // the waits between tries stay on real time.
  explicit StatusCache(kestrune::SteadyClock clock = kestrune::steady_now) : clock_(std::move(clock)) {}

  // The cached or a freshly probed document, not yet finalized.
  kestrune::Result<supervisor::HostSnapshot> snapshot_with_activity(const Inputs& in, bool with_activity);
  // Drops the entry and abandons its sampling.
  void cancel_active();
  // The session activity of the stored document when it is current, younger
  // than `max_age` and free of activity errors; nothing otherwise.
  std::optional<std::vector<SlotActivity>> borrow_activity(const Inputs& in, std::chrono::milliseconds max_age);

 private:
  struct Step;
  // Under the cache lock: the stored document, a running sampling to wait
  // for, or a new sampling of the caller's own.
  Step enter(const Inputs& in);
  // Probes the sampling's sources; a coexistence probe whose serving Agent
  // did not answer shows the transition document instead.
  kestrune::Result<supervisor::HostSnapshot> probe(const Inputs& in, const std::shared_ptr<Sampling>& sampling,
                                                   bool with_activity, std::chrono::milliseconds timeout);
  // Stores or drops the finished document and wakes the waiters; false when
  // the sampling was overtaken and the caller must start over.
  kestrune::Result<bool> settle(const Inputs& in, const std::shared_ptr<Sampling>& sampling,
                                const supervisor::HostSnapshot& document);

  // The lock order is this lock, then (tried, never waited for) the host
  // lock, then a sampling's lock.
  kestrune::Guarded<std::optional<CacheEntry>> entry_;
  const kestrune::SteadyClock clock_;
};

// The document built without calling any Agent: "starting", listing the
// generations whose processes live.
kestrune::Result<supervisor::HostSnapshot> transition_snapshot(const Inputs& in);
// The placeholder document while the service starts or quits.
supervisor::HostSnapshot starting();

}  // namespace status_cache
}  // namespace control
