/*
 * Serves status documents from a one-entry cache shared by many threads. `snapshot_with_activity`
 * loops: it looks at the exit state and at running Agent operations, then `enter` decides under
 * the cache lock whether to hand out the stored document, join another caller's sampling or start
 * one. Whoever starts a sampling probes with the cache lock released, and `settle` then stores or
 * drops the result and wakes the waiters. A sampling overtaken by a change yields no document, and
 * its callers go round again until the deadline.
 */
#include "control/status_cache.hpp"

#include <algorithm>
#include <thread>


namespace control {
namespace status_cache {
namespace {

using kestrune::fail;
using kestrune::failure;
using kestrune::Result;
using supervisor::HostSnapshot;
using supervisor::status::SnapshotSources;
using Clock = std::chrono::steady_clock;

using kestrune::text_poisoned;
constexpr std::string_view text_cache_unavailable = "Agent status snapshot unavailable";
constexpr std::string_view text_supervision_unavailable = "Agent supervision state unavailable";
constexpr std::string_view service_starting = "starting";
constexpr std::string_view unknown = "unknown";

// The sampling's inputs have not been overtaken: no captured connection
// failed or recovered, no Agent change happened, and the daemon serves.
bool valid(const Sampling& sampling, const Inputs& in) {
  for (const auto& source : sampling.sources.sources) {
    if (!source.connection) continue;
    const bool closed = source.state == supervisor::status::ConnectionState::closed;
    if (source.connection->connection().failed() != closed) return false;
  }
  if (sampling.revision != in.revision.revision()) return false;
  // Coexistence sources are used precisely while an operation runs, so a running operation only
  // rules out sources captured from the supervisor.
  if (!sampling.coexist && in.revision.operations_in_progress() != 0) return false;
  return in.exit_state.load(std::memory_order_acquire) == ExitState::serving;
}

// Valid, and no captured connection has reported a status change since.
bool current(const Sampling& sampling, const Inputs& in) {
  return valid(sampling, in) && sampling.sources.is_current();
}

// Rounds up because the caller treats zero as timed out: 0.3 ms left becomes 1 ms, not 0.
std::chrono::milliseconds remaining_until(Clock::time_point deadline, Clock::time_point now) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

void sleep_retry(std::chrono::milliseconds remaining) {
  // Capped by the time left: with 4 ms to the deadline it asks for 4 ms of sleep, not 10.
  std::this_thread::sleep_for(std::min(remaining, host_lock_retry));
}

// Finishes a sampling that its entry no longer represents.
void abandon(const std::shared_ptr<Sampling>& sampling) {
  // The stop reaches the sampler's probe, while the empty outcome releases the waiters at once,
  // without waiting for that probe to return.
  sampling->cancelled.request_stop();
  sampling->finish(std::nullopt);
}

// What starting a sampling found: sources to probe, a reason to try again,
// or a failure.
struct Retry {};
using Start = std::variant<std::shared_ptr<Sampling>, Retry, std::string>;

// Captures the inputs of a new sampling; the caller holds the cache lock.
Start begin_sampling(const Inputs& in) {
  // Read before the sources are captured: a change in between then shows up as a revision mismatch
  // in `valid`. Read afterwards, the new number would vouch for old sources.
  const std::uint64_t revision = in.revision.revision();
  auto coexist = in.revision.coexist_sources();
  if (!coexist) return coexist.error();
  std::optional<SnapshotSources> sources = std::move(*coexist);
  const bool from_coexist = sources.has_value();
  if (!from_coexist) {
    // Only tried, because the caller holds the cache lock: waiting here would hold up every other
    // caller of this cache.
    auto host = in.supervisor.try_lock();
    if (!host) return Retry{};
    if (host->poisoned()) return failure(text_supervision_unavailable, text_poisoned);
    sources = SnapshotSources::capture(**host);
  }
  auto sampling = std::make_shared<Sampling>(std::move(*sources), revision, from_coexist);
  // An operation may have begun, or the daemon stopped serving, since the caller's loop looked.
  if (!valid(*sampling, in)) return Retry{};
  return sampling;
}

}  // namespace

// ---- Sampling ----

Sampling::Sampling(SnapshotSources captured, std::uint64_t captured_revision, bool from_coexist)
    : sources(std::move(captured)), revision(captured_revision), coexist(from_coexist), result_(Pending{}) {}

void Sampling::finish(std::optional<HostSnapshot> outcome) {
  {
    std::lock_guard guard(lock_);
    // A sampling can be finished twice, first by `abandon` and later by its own sampler in
    // `settle`.
    if (!std::holds_alternative<Pending>(result_)) return;
    if (outcome) result_ = std::move(*outcome);
    else result_ = NoResult{};
  }
  woken_.notify_all();
}

std::optional<HostSnapshot> Sampling::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock guard(lock_);
  // One wait without a loop is enough: after a spurious wake the result is nullopt, and the
  // caller's loop simply enters the cache again.
  if (std::holds_alternative<Pending>(result_)) woken_.wait_for(guard, timeout);
  if (const auto* document = std::get_if<HostSnapshot>(&result_)) return *document;
  return std::nullopt;
}

// ---- StatusCache ----

void StatusCache::cancel_active() {
  // Declared outside the block so that the entry, with its document and its share of the sampling,
  // is released after the cache lock.
  std::optional<CacheEntry> taken;
  {
    auto entry = entry_.lock();
    taken = std::exchange(*entry, std::nullopt);
    if (taken) abandon(taken->sampling);
  }
}

std::optional<std::vector<SlotActivity>> StatusCache::borrow_activity(const Inputs& in,
                                                                      std::chrono::milliseconds max_age) {
  auto entry = entry_.lock();
  if (entry.poisoned() || !entry->has_value()) return std::nullopt;
  const CacheEntry& held = **entry;
  // Being merely valid is not enough here: a reported status change may have altered the counts. A
  // document exactly `max_age` old is already too old.
  if (!held.snapshot || !current(*held.sampling, in) || clock_() - held.at >= max_age) return std::nullopt;
  std::vector<SlotActivity> activity;
  for (const auto& generation : held.snapshot->generations) {
    // One generation without reliable counts voids the whole loan, so the caller never gets a
    // partial list.
    if (generation.activity_error) return std::nullopt;
    activity.push_back({generation.own_sessions, generation.external_sessions, generation.slot, generation.pid});
  }
  return activity;
}

// What a caller found in the cache: a document to hand out, another
// caller's sampling to wait for, a sampling of its own to probe, a reason to
// try again shortly, or a failure.
struct StatusCache::Step {
  // Each factory below sets exactly one member. A Step with none set means that the caller should
  // sleep briefly and try again.
  std::optional<HostSnapshot> cached;
  std::shared_ptr<Sampling> waiting_on;
  std::shared_ptr<Sampling> own;
  std::optional<std::string> error;

  static Step hand_out(HostSnapshot document) {
    Step step;
    step.cached = std::move(document);
    return step;
  }
  static Step wait_for(std::shared_ptr<Sampling> sampling) {
    Step step;
    step.waiting_on = std::move(sampling);
    return step;
  }
  static Step probe(std::shared_ptr<Sampling> sampling) {
    Step step;
    step.own = std::move(sampling);
    return step;
  }
  static Step failed(std::string text) {
    Step step;
    step.error = std::move(text);
    return step;
  }
};

StatusCache::Step StatusCache::enter(const Inputs& in) {
  auto entry = entry_.lock();
  if (entry.poisoned()) return Step::failed(failure(text_cache_unavailable, text_poisoned));
  if (entry->has_value()) {
    CacheEntry& held = **entry;
    if (held.snapshot && current(*held.sampling, in) && clock_() - held.at < reuse_window)
      return Step::hand_out(*held.snapshot);
    // An entry without a document is still being probed. `valid` suffices for joining it, since a
    // mere status change does not keep `settle` from giving the result to its waiters.
    if (!held.snapshot && valid(*held.sampling, in)) return Step::wait_for(held.sampling);
    // Stale: its waiters start over.
    abandon(held.sampling);
    // Cleared before the new start, so that a failure or a retry below leaves the cache empty.
    entry->reset();
  }
  // The cache lock stays held until the new entry is stored; otherwise two callers could both find
  // the cache empty and probe the Agents twice.
  Start started = begin_sampling(in);
  if (auto* text = std::get_if<std::string>(&started)) return Step::failed(std::move(*text));
  if (std::holds_alternative<Retry>(started)) return {};
  auto sampling = std::get<std::shared_ptr<Sampling>>(std::move(started));
  *entry = CacheEntry{clock_(), std::nullopt, sampling};
  return Step::probe(std::move(sampling));
}

Result<bool> StatusCache::settle(const Inputs& in, const std::shared_ptr<Sampling>& sampling,
                                 const HostSnapshot& document) {
  auto entry = entry_.lock();
  if (entry.poisoned()) {
    sampling->finish(std::nullopt);
    return fail(failure(text_cache_unavailable, text_poisoned));
  }
  // The entry was dropped or replaced during the probe. A newer entry belongs to another caller
  // and must stay untouched.
  if (!entry->has_value() || (*entry)->sampling != sampling) {
    sampling->finish(std::nullopt);
    return false;
  }
  if (!valid(*sampling, in)) {
    entry->reset();
    sampling->finish(std::nullopt);
    return false;
  }
  // The entry gets a new time here, so the reuse window counts from the end of the probe; a slow
  // probe does not use it up.
  if (sampling->sources.is_current()) {
    *entry = CacheEntry{clock_(), document, sampling};
  } else {
    // Only change counters moved: the document is right for this caller and
    // its waiters, but not worth keeping.
    entry->reset();
  }
  sampling->finish(document);
  return true;
}

Result<HostSnapshot> StatusCache::probe(const Inputs& in, const std::shared_ptr<Sampling>& sampling,
                                        bool with_activity, std::chrono::milliseconds timeout) {
  HostSnapshot document =
      supervisor::status::probe_with_activity(sampling->sources, with_activity, timeout, &sampling->cancelled);
  if (sampling->coexist && !document.service_pid) {
    auto transition = transition_snapshot(in);
    if (!transition) {
      sampling->finish(std::nullopt);
      return fail(transition.error());
    }
    // Carries the probe's error over, since the transition document replaces everything else the
    // probe produced.
    transition->error = std::move(document.error);
    document = std::move(*transition);
  }
  return document;
}

// The cache does not record `with_activity`: a hit or a waiter gets the kind of document the
// sampler asked for. All callers of one cache must therefore pass the same value.
Result<HostSnapshot> StatusCache::snapshot_with_activity(const Inputs& in, bool with_activity) {
  // Set once for all rounds: if overtaken samplings used up 20 s, the next probe gets at most the
  // remaining 9 s.
  const auto deadline = clock_() + status_deadline;
  for (;;) {
    switch (in.exit_state.load(std::memory_order_acquire)) {
      case ExitState::detached:
        cancel_active();
        return transition_snapshot(in);
      case ExitState::quitting:
        cancel_active();
        return starting();
      case ExitState::serving:
        break;
    }
    if (in.revision.operations_in_progress() != 0) {
      // During an operation only remembered coexistence sources can be probed. Without them the
      // running sampling is dropped and the answer is built at once.
      auto coexist = in.revision.coexist_sources();
      if (!coexist) return fail(coexist.error());
      if (!coexist->has_value()) {
        cancel_active();
        return transition_snapshot(in);
      }
    }
    const auto remaining = remaining_until(deadline, clock_());
    if (remaining <= std::chrono::milliseconds::zero()) return fail(std::string(text_timed_out));

    Step step = enter(in);
    if (step.error) return fail(std::move(*step.error));
    if (step.cached) return std::move(*step.cached);
    if (step.waiting_on) {
      // The short wait brings the waiter back to the checks above, so it notices a changed exit
      // state or an overtaken sampling even if the sampler is stuck.
      if (auto document = step.waiting_on->wait_for(std::min(remaining, waiter_wake))) return std::move(*document);
      continue;
    }
    if (!step.own) {
      sleep_retry(remaining);
      continue;
    }
    auto document = probe(in, step.own, with_activity, remaining);
    if (!document) return document;
    auto settled = settle(in, step.own, *document);
    if (!settled) return fail(settled.error());
    // False means the document was overtaken while it was being probed; it is discarded and the
    // next round starts afresh.
    if (*settled) return document;
  }
}

// ---- documents made without the Agents ----

HostSnapshot starting() {
  HostSnapshot document;
  document.service = std::string(service_starting);
  document.binding = std::string(unknown);
  document.cloud = std::string(unknown);
  return document;
}

Result<HostSnapshot> transition_snapshot(const Inputs& in) {
  std::optional<SnapshotSources> sources;
  if (auto host = in.supervisor.try_lock()) {
    if (host->poisoned()) return fail(failure(text_supervision_unavailable, text_poisoned));
    sources = SnapshotSources::capture(**host);
  } else {
    // With the host lock busy, the remembered sources stand in. If there are none, the document
    // lists no generations, which is not an error.
    auto remembered = in.revision.transition_sources();
    if (!remembered) return fail(remembered.error());
    sources = std::move(*remembered);
  }
  HostSnapshot document = starting();
  if (sources) {
    for (const auto& source : sources->sources)
      if (auto entry = supervisor::status::live_snapshot(source, sources->current_slot))
        document.generations.push_back(std::move(*entry));
  }
  return document;
}

}  // namespace status_cache
}  // namespace control
