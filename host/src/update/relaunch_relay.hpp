// The daemon's relaunch of the desktop application after the previous copy
// exits, and the deferred-backup clean-up that follows a takeover.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "base/stop_token.hpp"
#include "base/thread.hpp"
#include "process/gui_launch.hpp"
#include "process/process_identity.hpp"

namespace gui_launch {

// Waits for the previous copy to exit, starts the bundle's application,
// waits for it to take over, then cleans the deferred-backup queue.
// A set `stop` ends the wait for the exit, with exit_wait_stopped_text.
kestrune::Result<GuiPing> relay_launch_after_exit(const std::filesystem::path& bundle, bool background,
                                                  const std::filesystem::path& data_root,
                                                  const process_identity::ProcessIdentity& previous,
                                                  std::chrono::milliseconds exit_timeout,
                                                  std::chrono::milliseconds takeover_timeout,
                                                  const kestrune::StopToken* stop = nullptr);

// The body of the "gui-relaunch-relay" thread: the relay with its 5 s exit
// and 10 s takeover limits; a failure is logged, a success is not.
// A set `stop` ends the exit wait without a log record.
void run_relaunch_relay(const std::filesystem::path& bundle, bool background, const std::filesystem::path& data_root,
                        const process_identity::ProcessIdentity& previous, const kestrune::StopToken* stop = nullptr);

// One relaunch to relay: start the bundle's application once `previous` has
// gone.
struct RelayRequest {
  std::filesystem::path bundle;
  bool background = false;
  std::filesystem::path data_root;
  process_identity::ProcessIdentity previous;

  // The same bundle, mode and previous process.
  [[nodiscard]] bool same(const RelayRequest& other) const;
};

// The daemon's relays, one at a time on one thread ("gui-relaunch-relay"),
// so that repeated requests cost neither a thread nor a wait each. A request
// equal to the one waiting for its old copy joins it; any other replaces it
// and waits afresh with its own time-outs. A request that comes while a
// relay launches is relayed next (the latest such one). The thread ends when
// nothing is left to relay. Safe from any thread.
class RelaunchRelays {
 public:
  RelaunchRelays() = default;
  RelaunchRelays(const RelaunchRelays&) = delete;
  RelaunchRelays& operator=(const RelaunchRelays&) = delete;
  ~RelaunchRelays();

  // Hands the request to the relay thread, starting it when none runs;
  // "failed to spawn thread" when it cannot start.
  kestrune::Status submit(RelayRequest request);
  // Drops what waits, ends the wait for an old copy and joins the thread by
  // `deadline`; later requests are refused.
  kestrune::Status join_until(std::chrono::steady_clock::time_point deadline);

 private:
  void run();

  // Guards everything below; never held across a wait or a launch.
  std::mutex lock_;
  std::optional<RelayRequest> next_;
  // The request the thread relays now, and the stop of its exit wait.
  std::optional<RelayRequest> current_;
  kestrune::StopToken current_stop_;
  bool running_ = false;
  bool closed_ = false;
  kestrune::ThreadGroup thread_;
};

}  // namespace gui_launch
