// The daemon's requests about the application itself: the Service update
// state the desktop application drives, the queue of deferred bundle
// backups, and starting or replacing the desktop application.
#pragma once

#include "base/json.hpp"
#include "control/state.hpp"

namespace control {

// "update": always refused; the daemon never applies an update on request.
Outcome update_apply(HostdState& state, const kestrune::json::Value& params);

// "update.check": checks the bundle against the update base in force and
// answers with the Service update state it leaves.
Outcome update_check(HostdState& state, const kestrune::json::Value& params);

// "update.begin": the desktop application is about to start the shell
// update helper itself; moves an installable update to applying and answers
// with the state.
Outcome update_begin(HostdState& state, const kestrune::json::Value& params);

// "update.failed": the desktop application's report that the update it
// started failed; marks an applying update failed with the reason (its
// first 4,096 characters), after restoring the caller's `previous` snapshot
// in a daemon that never saw the update begin, when that snapshot is one of
// an update being applied.
Outcome update_failed(HostdState& state, const kestrune::json::Value& params);

// "settings.reload": service.toml changed; reads it again, so that a file
// that no longer loads is reported, and has every status document sampled
// anew.
Outcome settings_reload(HostdState& state, const kestrune::json::Value& params);

// "update.cleanup_backups": deletes the deferred backups nothing holds any
// more and answers with the report.
Outcome cleanup_backups_command(HostdState& state, const kestrune::json::Value& params);

// The start-up thread's pass over the deferred backups; warnings go to the
// service log.
void sweep_pending_backups(const HostdState& state);

// Settles an install a dead shell update helper left uncommitted and
// removes the folders such helpers left beside the bundle; a live
// transaction's are left alone. What it did goes to the service log.
void settle_update_leftovers(const HostdState& state);

// "gui.launch": starts the bundle's desktop application now, or, with
// `after_process`, on the relay thread once that copy has gone.
Outcome gui_launch_command(HostdState& state, const kestrune::json::Value& params);

}  // namespace control
