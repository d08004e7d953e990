/*
 * Swaps a running copy of the desktop application for one started from the bundle, and runs such
 * swaps one after another on a single thread. submit leaves a request in next_; run moves it to
 * current_ and carries it out, waiting for the exit, launching, waiting for the takeover and
 * cleaning up backups in that order. lock_ is held only while these fields change hands, so a new
 * request can interrupt a relay that still waits for its old copy. Once join_until has set
 * closed_, submit refuses further requests.
 */
#include "update/relaunch_relay.hpp"

#include <utility>

#include "foundation/service_log.hpp"
#include "process/child_reaper.hpp"
#include "update/pending_backups.hpp"

namespace gui_launch {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view text_cleanup_warning = "deferred backup cleanup warning after GUI relaunch";
constexpr std::string_view text_relay_failed = "host-relayed management window relaunch failed";
constexpr std::string_view relay_thread_name = "gui-relaunch-relay";
constexpr std::chrono::seconds relay_exit_timeout{5};
constexpr std::chrono::seconds relay_takeover_timeout{10};
using kestrune::fail;
using kestrune::Result;

}  // namespace

Result<GuiPing> relay_launch_after_exit(const fs::path& bundle, bool background, const fs::path& data_root,
                                       const process_identity::ProcessIdentity& previous,
                                       std::chrono::milliseconds exit_timeout,
                                       std::chrono::milliseconds takeover_timeout, const kestrune::StopToken* stop) {
  // The error is passed on unwrapped because run_relaunch_relay compares it with
  // exit_wait_stopped_text; added words would turn an ordinary stop into a logged failure.
  if (auto exited = wait_for_gui_exit(previous, data_root, exit_timeout, stop); !exited) return fail(exited.error());
  auto launched = launch_bundle_gui(bundle, background, data_root);
  if (!launched) return fail(kestrune::failure("failed to launch replacement management window", launched.error()));
  owned_command::Child* child = launched->child ? &*launched->child : nullptr;
  // The result is kept, not returned at once: the child has to reach the reaper after a failed
  // takeover too, and the wait needs the child before it is moved away.
  auto takeover = wait_for_gui_takeover(data_root, previous.pid, child, takeover_timeout);
  if (launched->child) {
    // A reaper that cannot start leaves a zombie behind; the relay has no
    // better way out than to end as failed.
    if (auto reaper = child_reaper::adopt(std::move(*launched->child)); !reaper) return fail(reaper.error());
  }
  if (!takeover) return fail(kestrune::failure("replacement management window takeover failed", takeover.error()));
  // Backups are cleaned only after a proven takeover, and a warning here leaves the result a
  // success.
  const pending_backups::CleanupReport report = pending_backups::cleanup(data_root, bundle);
  for (const std::string& warning : report.warnings)
    service_log::emit(service_log::Level::warn, "gui_relaunch",
                      kestrune::failure(text_cleanup_warning, warning));
  return takeover;
}

void run_relaunch_relay(const fs::path& bundle, bool background, const fs::path& data_root,
                        const process_identity::ProcessIdentity& previous, const kestrune::StopToken* stop) {
  auto relayed = relay_launch_after_exit(bundle, background, data_root, previous, relay_exit_timeout,
                                         relay_takeover_timeout, stop);
  if (!relayed && relayed.error() != exit_wait_stopped_text)
    service_log::emit(service_log::Level::warn, "gui_relaunch",
                      kestrune::failure(text_relay_failed, relayed.error()));
}

bool RelayRequest::same(const RelayRequest& other) const {
  return bundle == other.bundle && background == other.background && data_root == other.data_root &&
         previous.same_process(other.previous);
}

kestrune::Status RelaunchRelays::submit(RelayRequest request) {
  std::lock_guard guard(lock_);
  if (closed_) return fail(std::string(kestrune::text_spawn_failed));
  // A stopped relay may end without launching, so it cannot be joined. Example: A waits, B arrives
  // and stops it, then A comes again; current_ still equals A, but the request goes into next_ and
  // replaces B.
  if (current_ && !current_stop_.stop_requested() && current_->same(request)) {
    // The relay waiting for this very copy answers this request too; one
    // that came earlier for the next turn is outdated by it.
    next_.reset();
    return {};
  }
  next_ = std::move(request);
  // A relay still waiting for its old copy gives way; one that launches
  // already is not disturbed (its wait is over, so the stop reaches nothing).
  current_stop_.request_stop();
  if (running_) return {};
  if (auto started = thread_.start(std::string(relay_thread_name), [this] { run(); }); !started) {
    next_.reset();
    return started;
  }
  // Still under the lock that run takes first, so a quick thread cannot clear running_ before it
  // is set.
  running_ = true;
  return {};
}

void RelaunchRelays::run() {
  for (;;) {
    RelayRequest request;
    // Each turn needs a fresh token: submit requests a stop even when nothing is being relayed,
    // and a reused token would end the next exit wait at once.
    kestrune::StopToken stop;
    {
      std::lock_guard guard(lock_);
      current_.reset();
      // Deciding to end and clearing running_ happen under one lock, so a request is either picked
      // up here or finds running_ false and starts a thread.
      if (!next_ || closed_) {
        running_ = false;
        return;
      }
      request = std::move(*next_);
      next_.reset();
      current_ = request;
      current_stop_ = stop;
    }
    run_relaunch_relay(request.bundle, request.background, request.data_root, request.previous, &stop);
  }
}

RelaunchRelays::~RelaunchRelays() {
  (void)join_until(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout);
}

kestrune::Status RelaunchRelays::join_until(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    next_.reset();
    current_stop_.request_stop();
  }
  // Joined without the lock, which run needs in order to finish.
  return thread_.join_until(deadline);
}

}  // namespace gui_launch
