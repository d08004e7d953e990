/*
 * Maps each control method name to a handler and to the rules for running it, and answers the
 * requests of a connection. answer looks the name up in one constexpr table, takes the exit lock
 * the entry asks for, runs the handler, writes the reply and then applies the entry's after_reply
 * step. dispatch and dispatch_local run the same handlers without a connection, and so without
 * exit lock, reply or reload. Forwarded names share one handler, which passes them on to the
 * serving Agent.
 */
#include "control/methods.hpp"

#include <array>
#include <atomic>
#include <string>

#include "base/env.hpp"
#include "base/guarded.hpp"
#include "control/agent_lifecycle.hpp"
#include "control/failures.hpp"
#include "control/force_upgrade.hpp"
#include "control/management.hpp"
#include "control/service_shell_apply.hpp"
#include "control/status.hpp"
#include "control/update_requests.hpp"
#include "control/upgrade_worker.hpp"
#include "diagnostics/upload.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/version.hpp"
#include "foundation/service_log.hpp"

namespace control {
namespace {

using detail::failed;
using detail::panic;
using detail::text_poisoned;

using kestrune::failure;
using kestrune::json::Value;
using management::Relay;
using namespace std::chrono_literals;

// "service.detach" gives up a little before the client's own 240 s wait.
constexpr std::chrono::milliseconds detach_deadline = 240s - 5s;

// Test builds only: a request for this method makes its connection thread
// panic, so that tests can show the daemon goes on without that thread.
constexpr const char* test_panic_method_variable = "KESTRUNE_TEST_PANIC_METHOD";

constexpr std::string_view text_unknown = "unknown control method";
constexpr std::string_view text_reloading = "Service is reloading";
constexpr std::string_view text_exit_unavailable = "Service exit state is unavailable";
constexpr std::string_view text_not_available = "control method is not available in this build of the Service: ";
constexpr std::string_view text_detach_unwritten = "failed to write Service detach response; resumed running";
constexpr std::string_view text_update_while_stopping = "Service is stopping; cannot update Agent right now";
constexpr std::string_view text_missing_report_body = "missing diagnostic report body";

// ---- the methods of this file ----

Outcome ping(const Call& call, const Value&) {
  return Value{{"commit", version::commit()},
               {"product", build_settings::hostd_program},
               {"version", call.state.host_version}};
}

Outcome start(const Call& call, const Value&) {
  // A call made outside a connection has no reloading flag, so it is given one that stays false.
  // Being static, it outlives the call, however long the reference to it is kept.
  static const std::atomic<bool> outside_a_connection{false};
  return start_command(call.state, call.reloading != nullptr ? call.reloading->flag() : outside_a_connection);
}

// The deadline may be read unchecked because detach_method sets one and both ways of building a
// Call pass it through deadline_of.
Outcome detach(const Call& call, const Value&) { return detach_command(call.state, *call.deadline); }

// Runs when the detach succeeded but its reply could not be written: the other side never learned
// of it, so the daemon takes the detach back and goes on. answer has given up the exit lock by
// then.
void undo_detach(HostdState& state, std::string_view write_error) {
  rollback_detach(state);
  service_log::emit(service_log::Level::warn, "control", failure(text_detach_unwritten, write_error));
}

Outcome diagnostics_preview(const Call& call, const Value&) {
  HostdState& state = call.state;
  // The document passes through three steps, each taking over the result of the one before: a
  // snapshot with activity, the host's finishing of it, and the monitor's preview. The first
  // failure becomes the reply.
  auto document = state.status_cache.snapshot_with_activity(state.status_inputs(), true);
  if (!document) return failed(document.error());
  auto finalized = finalize_host_snapshot(state, std::move(*document));
  if (!finalized) return failed(finalized.error());
  auto reply = state.monitor.preview(state.data_root, state.host_version, std::move(*finalized));
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome diagnostics_submit(const Call& call, const Value& params) {
  const auto body = params.is_object() ? kestrune::json::get_string(params, "body") : std::nullopt;
  if (!body) return failed(std::string(text_missing_report_body));
  auto reply = diagnostics::submit(call.state.data_root, *body);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome agent_update(const Call& call, const Value&) {
  HostdState& state = call.state;
  // A yes means only that the request was queued. The upgrade runs later, and its outcome shows in
  // the upgrade status, not in this reply.
  if (state.stopping.load(std::memory_order_acquire)) return failed(std::string(text_update_while_stopping));
  state.upgrades.inbox.post(upgrade::Event::agent_update_requested);
  return Value{{"queued", true}};
}

Outcome agent_update_check(const Call& call, const Value&) {
  auto reply = upgrade_worker::check(call.state);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome agent_update_force_apply(const Call& call, const Value& params) {
  auto reply = upgrade_worker::force_apply(call.state, params);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome update_apply_remote(const Call& call, const Value&) {
  auto reply = upgrade_worker::request_remote_service_update(call.state);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome relay(const Call& call, const Value& params) {
  // Name and gate both come from the table entry, so one handler serves every forwarded method.
  return management::dispatch(call.state, call.method.name, params, call.method.relay);
}

// A handler of another file that needs nothing but the state.
template <Outcome (*handler)(HostdState&, const Value&)>
Outcome on_state(const Call& call, const Value& params) {
  // The handler is a template argument, which makes each use a plain function of the Handler shape
  // without captured state and lets the table stay constexpr.
  return handler(call.state, params);
}

template <Outcome (*command)(HostdState&)>
Outcome command_on_state(const Call& call, const Value&) {
  // For commands without parameters; whatever the request sent along is ignored.
  return command(call.state);
}

constexpr Method local(std::string_view name, Handler handler, ExitLock exit_lock = ExitLock::none,
                       AfterReply after_reply = AfterReply::serve_on) {
  // The fields not set here keep the defaults of Method, so an entry that needs a deadline, an
  // undo or a relay sets it on the returned value.
  Method m{};
  m.name = name;
  m.handler = handler;
  m.exit_lock = exit_lock;
  m.after_reply = after_reply;
  return m;
}

constexpr Method forwarded(std::string_view name, Relay how = Relay::plain) {
  Method m = local(name, &relay);
  m.forwarded = true;
  m.relay = how;
  return m;
}

// "service.detach" waits for its locks until its deadline and reloads only
// once its reply reached the shell update helper.
constexpr Method detach_method() {
  // This pairing needs both fields below: until_deadline reads the deadline without a check, and
  // reload_if_delivered calls undo without one.
  Method m = local("service.detach", &detach, ExitLock::until_deadline, AfterReply::reload_if_delivered);
  m.deadline = detach_deadline;
  m.undo = &undo_detach;
  return m;
}

// Every method the daemon recognises. Forwarded methods are relayed to the
// serving Agent unchanged.
constexpr auto table = std::to_array<Method>({
    local("ping", &ping),
    local("status", &on_state<&handle_status>),
    local("status.tray", &on_state<&handle_status_tray>),
    local("start", &start),
    local("bind", &on_state<&handle_bind>),
    local("quit", &command_on_state<&quit_command>, ExitLock::wait, AfterReply::reload),
    detach_method(),
    local("service.resume", &command_on_state<&resume_command>, ExitLock::wait),
    local("update", &on_state<&update_apply>),
    local("update.check", &on_state<&update_check>),
    local("update.begin", &on_state<&update_begin>),
    local("update.failed", &on_state<&update_failed>),
    local("update.cleanup_backups", &on_state<&cleanup_backups_command>),
    local("gui.launch", &on_state<&gui_launch_command>),
    local("update.apply_remote", &update_apply_remote),
    local("agent.update", &agent_update),
    local("agent.update.check", &agent_update_check),
    local("agent.update.force_apply", &agent_update_force_apply),
    local("settings.reload", &on_state<&settings_reload>),
    local("diagnostics.preview", &diagnostics_preview),
    local("diagnostics.submit", &diagnostics_submit),
    forwarded("device.rename"),
    forwarded("device.logout"),
    forwarded("device.auth.status"),
    forwarded("traffic_control.get"),
    forwarded("traffic_control.set"),
    forwarded("capabilities.refresh"),
    forwarded("capabilities.overview", Relay::overview),
    forwarded("capability.install.start", Relay::install_gated),
    forwarded("capability.install.cancel"),
    forwarded("capability.uninstall", Relay::install_gated),
    forwarded("capability.upgrade.start"),
    forwarded("capability.model_providers.list"),
    forwarded("capability.model_providers.upsert"),
    forwarded("capability.model_providers.delete"),
    forwarded("capability.model_providers.discover"),
    forwarded("sessions.running.list"),
    forwarded("sessions.background_tasks.list"),
    forwarded("sessions.background_tasks.stop"),
    forwarded("diagnostics.self_check"),
});

// Turns the entry's duration into a fixed point in time, so that waiting for the lock and running
// the handler draw on one budget. With 235 s for "service.detach", 60 s spent on the lock leave
// 175 s for the command.
std::optional<std::chrono::steady_clock::time_point> deadline_of(const Method* method) {
  if (method == nullptr || !method->deadline) return std::nullopt;
  return std::chrono::steady_clock::now() + *method->deadline;
}

// Runs `method` (null: a name the daemon does not know).
Outcome run(const Method* method, const Call* call, const Value& params) {
  // Tested first because the callers pass a null call along with a null method; the call is read
  // only in the last line.
  if (method == nullptr) return failed(std::string(text_unknown));
  if (method->handler == nullptr) return failed(std::string(text_not_available) + std::string(method->name));
  return method->handler(*call, params);
}

Outcome run_outside_a_connection(HostdState& state, const Method* method, const Value& params) {
  if (method == nullptr) return run(nullptr, nullptr, params);
  // The null stands for the missing reloading flag, which handlers must check for, as start does.
  // The entry's exit_lock, after_reply and undo have no effect on this path.
  const Call call{state, *method, nullptr, deadline_of(method)};
  return run(method, &call, params);
}

using ExitGuard = kestrune::Guarded<>::Guard;

// Takes the exit lock the method asks for; a failure is the request's
// outcome.
std::expected<std::optional<ExitGuard>, std::string> take_exit_lock(
    HostdState& state, ExitLock which, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // The result has three forms: an error when the lock could not be had, an empty optional when
  // none was asked for, and otherwise the guard itself, which the caller must keep for as long as
  // the lock is needed.
  switch (which) {
    case ExitLock::none:
      return std::nullopt;
    case ExitLock::wait: {
      // Waits without limit, unlike the detach case below, which gives up at its deadline.
      ExitGuard guard = state.exit_lock.lock();
      if (guard.poisoned()) return std::unexpected(failure(text_exit_unavailable, text_poisoned));
      return std::optional<ExitGuard>(std::move(guard));
    }
    case ExitLock::until_deadline: {
      auto guard = lock_for_detach(state.exit_lock, *deadline);
      if (!guard) return std::unexpected(guard.error());
      return std::optional<ExitGuard>(std::move(*guard));
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const Method> methods() { return table; }

// Compares whole names in table order. The pointer refers to static storage, so it stays valid for
// the life of the program; null means the name is unknown.
const Method* find_method(std::string_view name) {
  for (const Method& m : table)
    if (m.name == name) return &m;
  return nullptr;
}

Outcome dispatch_local(HostdState& state, std::string_view method, const Value& params) {
  const Method* m = find_method(method);
  // A forwarded name is treated as unknown here: "device.rename" gets the unknown-method failure,
  // while dispatch would send it to the Agent.
  return run_outside_a_connection(state, m != nullptr && !m->forwarded ? m : nullptr, params);
}

Outcome dispatch(HostdState& state, std::string_view method, const Value& params) {
  return run_outside_a_connection(state, find_method(method), params);
}

bool is_forwarded_method(std::string_view method) {
  const Method* m = find_method(method);
  return m != nullptr && m->forwarded;
}

// Returns true only if the reply was written and the method was not one that ends in a reload. A
// failed "quit" whose reply went out therefore still returns true.
bool answer(HostdState& state, const remote::ControlRequest& request, ReloadingFlag& reloading,
            const ReplyWriter& write) {
  if constexpr (build_settings::test_hooks) {
    if (kestrune::env::is(test_panic_method_variable, request.method)) panic("test panic in a connection thread");
  }
  const Method* method = find_method(request.method);
  // Fixed before the exit lock is waited for, so the wait counts against it.
  const auto deadline = deadline_of(method);
  std::optional<Outcome> outcome;
  auto exit_guard = take_exit_lock(state, method != nullptr ? method->exit_lock : ExitLock::none, deadline);
  if (!exit_guard) {
    // Without the lock the handler does not run, but the client still gets a reply that says why.
    outcome = failed(exit_guard.error());
  } else if (reloading.is_set()) {
    // Once the flag is set no handler runs, not even for "ping", and an unknown name gets this
    // text too.
    outcome = failed(std::string(text_reloading));
  } else if (method == nullptr) {
    outcome = run(nullptr, nullptr, request.params);
  } else {
    const Call call{state, *method, &reloading, deadline};
    outcome = run(method, &call, request.params);
  }

  // Written while the exit lock is still held, so no other request that needs the lock can change
  // the exit state between the command and its reply.
  const kestrune::Status written = write(request.id, *outcome);
  // Empties the optional and so releases the lock; it does nothing for a method that took none. It
  // comes before the undo below, so the undo does not run under this guard.
  if (exit_guard) exit_guard->reset();
  // A failed command has nothing to follow up: after a failed "quit" the daemon goes on serving,
  // and a failed detach is not undone.
  if (!outcome->has_value() || method == nullptr) return written.has_value();
  switch (method->after_reply) {
    case AfterReply::serve_on:
      return written.has_value();
    case AfterReply::reload:
      // Set even when the reply could not be written, since a "quit" that has succeeded stands
      // whether or not the client hears of it.
      reloading.set();
      return false;
    case AfterReply::reload_if_delivered:
      // If the client has gone before the reply to a detach is written, the flag stays unset and
      // the detach is undone. Both outcomes return false.
      if (written) reloading.set();
      else method->undo(state, written.error());
      return false;
  }
  return false;
}

}  // namespace control
