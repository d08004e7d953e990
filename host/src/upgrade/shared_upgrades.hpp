// What the rest of the daemon shares with the Agent upgrade coordinator: the
// stored Agent upgrade status and an inbox of events the coordinator takes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/guarded.hpp"
#include "foundation/agent_upgrade_record.hpp"

namespace upgrade {

// What happened elsewhere in the daemon that the coordinator acts on.
enum class Event : std::uint8_t {
  // "agent.update" or a failed forced upgrade asks for a release check now.
  agent_update_requested,
  // An Agent start succeeded: the coordinator may restart the Agent should
  // it die.
  agent_started,
  // A "bind" succeeded: upgrades that waited for the device's authorization
  // resume.
  device_bound,
  // A forced upgrade stopped the Agents: the coordinator starts its upgrade
  // record afresh.
  upgrade_reset,
};

// Events posted by any thread and taken by the coordinator. Each event is
// pending at most once: posting it again before it is taken changes
// nothing. Safe from any thread.
class Inbox {
 public:
  // Makes `event` pending and wakes a waiter.
  void post(Event event);
  // Whether `event` was pending; it is not any more.
  bool take(Event event);
  // Drops `event` if pending, waking nobody.
  void withdraw(Event event);
  [[nodiscard]] bool pending(Event event) const;
  // Waits until an event is pending or `timeout` has passed; true when one
  // is.
  bool wait_for(std::chrono::milliseconds timeout);

 private:
  std::atomic<std::uint8_t> pending_{0};
  // Only for the wake-up; `pending_` is read and changed without it.
  std::mutex lock_;
  std::condition_variable posted_;
};

struct SharedUpgrades {
  // The "upgrade status lock": the Agent upgrade state every status document
  // shows. A leaf lock.
  kestrune::Guarded<upgrade_status::AgentUpgradeSnapshot> status;
  Inbox inbox;
};

}  // namespace upgrade
