// Whether the serving Agent reports its cloud connection as "connected", as
// the upgrade coordinator asks it on the ticks that record a fault or might
// end a restart count: the status probe of the Agents, its answer reused
// while nothing the daemon would notice has changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "base/clock.hpp"
#include "supervisor/host.hpp"
#include "supervisor/status_sources.hpp"

namespace upgrade {

// How long the probe of the serving Agent's cloud connection may take.
inline constexpr std::chrono::milliseconds connected_probe_timeout{15'000};
// How long the answer of the last probe is gone by while nothing the daemon
// would hear of changed.
inline constexpr std::chrono::seconds connected_answer_lifetime{30};

// The probe runs outside the host lock and gives up when the Agents' work is
// cancelled. The answer of the last probe holds while the daemon has seen
// nothing change it: the same Agent processes serving from the same slot,
// no status revision, no status change notified by an Agent and no status
// connection lost since. Otherwise, and at the latest after
// `connected_answer_lifetime`, the Agents are probed again, so that an Agent
// that does not notify a change of its cloud connection is still heard. An
// answer that a cancelled, failed or timed-out probe gave is used once and
// not kept.
class ConnectedAnswer {
 public:
  explicit ConnectedAnswer(std::chrono::milliseconds probe_timeout = connected_probe_timeout)
      : probe_timeout_(probe_timeout) {}

  // The answer at `now` on the caller's clock.
  bool ask(supervisor::Host& host, kestrune::SteadyTime now);

 private:
  struct Known {
    supervisor::status::SnapshotSources sources;
    std::uint64_t revision = 0;
    kestrune::SteadyTime at;
    bool connected = false;
  };
  std::chrono::milliseconds probe_timeout_;
  std::optional<Known> known_;
};

}  // namespace upgrade
