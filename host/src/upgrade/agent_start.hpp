// Bringing the serving slot's Agent up, for the daemon's start-up, "start"
// and the upgrade coordinator's restart of a dead Agent: with nothing to run
// yet, the current release is checked, staged into a slot and started there.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "supervisor/host.hpp"

namespace upgrade {

struct AgentStart {
  std::filesystem::path data_root;
  std::string host_version;
  std::string cloud_base_url;
  // The daemon's own update base; service.toml's, when it names one, goes
  // first. Read only when a release must be fetched.
  std::string default_update_base;
  // Set while the daemon is stopping: no start begins, and one under way
  // gives up before it starts a process.
  const std::atomic<bool>& stopping;
};

// Starts the Agent of the current slot (a standby takes over a slot whose
// recorded Agent died). With no Agent executable in place and no live slot,
// checks for the current release, stages it and starts it in its slot; the
// check and staging run without the host lock, so that status requests are
// answered meanwhile. The caller holds the installation lock; counts as one
// Agent operation in progress for the status caches.
kestrune::Status start_serving_agent(supervisor::Host& host, const AgentStart& start);

}  // namespace upgrade
