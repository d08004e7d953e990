// The Agent side of the daemon: the generations under the host lock, the
// installation lock, the cancel flag that cuts Agent starts and waits short,
// and the status counters. Owned by the daemon state; the control server's
// handlers, the start-up thread and the Agent upgrade coordinator use it.
#pragma once

#include <memory>

#include "base/guarded.hpp"
#include "channel/rpc.hpp"
#include "supervisor/paths.hpp"
#include "supervisor/status_revision.hpp"
#include "supervisor/supervisor.hpp"

namespace supervisor {

// Lock order, for a thread that holds both: the installation lock, then the
// host lock. Every member is safe to reach from any thread.
struct Host {
  // No generations yet: `Supervisor::without_connections` of `paths`.
  explicit Host(Paths paths);

  // A spare copy of the Supervisor's paths, for a substitute Supervisor that
  // stops the Agents from their records while the host lock is busy.
  const Paths paths;
  // Serializes capability installs and uninstalls, binding, Agent starts,
  // the detach for a Service update and the forced Agent upgrade; the
  // upgrade coordinator only ever tries it.
  kestrune::Guarded<> installation_lock;
  // The host lock: the Agent generations. Held for whole Agent operations,
  // handshakes and Agent waits included; other threads cut those short only
  // through `cancel`.
  kestrune::Guarded<Supervisor> supervisor;
  // The Supervisor's status counters and sources, readable without the host
  // lock.
  const std::shared_ptr<StatusRevision> status_revision;
  // The Supervisor's cancel flag: interrupts Agent starts and waits.
  const std::shared_ptr<kestrune::RenewableStop> cancel;
};

}  // namespace supervisor
