// The daemon's Agent upgrade entry points beside the hand-over machine: the
// upgrade requests of the control server, the start of the upgrade
// coordinator, and what the coordinator asks of the daemon on its ticks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"
#include "control/reloading.hpp"
#include "control/state.hpp"
#include "upgrade/coordinator.hpp"

namespace control::upgrade_worker {

// "agent.update.check": fetches the announced Agent release from the update
// base in force and compares its commit with the one the current slot's
// Agent reported ("" when none did). Changes nothing. Answers
// {"available", "current_version", "version"}, or the failure text.
kestrune::Result<kestrune::json::Value> check(HostdState& state);

// Whether a shell update helper still owns the daemon. An owner that has
// exited, or whose pid now names another process, is cleared.
bool upgrade_held(HostdState& state);
// Whether the shell update helper of that identity is gone for certain
// (exited, or its pid names another process); unreadable is not gone.
bool owner_gone(const process_identity::ProcessIdentity& owner);

// The running upgrade coordinator, stopped and joined at shutdown.
class Coordinator {
 public:
  Coordinator(Coordinator&&) noexcept = default;
  Coordinator& operator=(Coordinator&&) noexcept = default;
  ~Coordinator();

  // Stops the coordinator and waits for it however long its tick takes;
  // fails with "Service upgrade coordinator exited unexpectedly; Agent
  // remains unchanged" when it ended by failing.
  kestrune::Status stop_and_join();

 private:
  friend kestrune::Result<Coordinator> spawn(std::shared_ptr<HostdState> state,
                                             std::function<bool()> startup_finished);
  Coordinator() = default;

  kestrune::StopToken stop_;
  // Set when the coordinator's body returned normally.
  std::shared_ptr<std::atomic<bool>> completed_;
  kestrune::OwnedThread thread_;
};

// Starts the upgrade coordinator; it begins once `startup_finished` answers
// true or the daemon pauses it (`HostdState::coordinator_pause`). "failed to
// spawn thread" when no thread could be started.
kestrune::Result<Coordinator> spawn(std::shared_ptr<HostdState> state, std::function<bool()> startup_finished);

}  // namespace control::upgrade_worker
