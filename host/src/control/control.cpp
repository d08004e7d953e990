#include "control/control.hpp"
#include "control/failures.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/byte_budget.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "control/agent_lifecycle.hpp"
#include "control/management.hpp"
#include "control/reloading.hpp"
#include "control/status.hpp"
#include "control/update_requests.hpp"
#include "control/upgrade_worker.hpp"
#include "diagnostics/upload.hpp"
#include "foundation/build_settings.hpp"
#include "foundation/config_paths.hpp"
#include "foundation/instance.hpp"
#include "foundation/layout.hpp"
#include "foundation/service_log.hpp"
#include "foundation/settings.hpp"
#include "platform/platform.hpp"
#include "platform/unix_socket.hpp"
#include "process/child_reaper.hpp"
#include "process/launchd_host.hpp"
#include "process/login_item.hpp"
#include "update/download_cache.hpp"
#include "upgrade/staging.hpp"

namespace control {
namespace {

using detail::failed;
using detail::panic;
using detail::text_poisoned;

using kestrune::fail;
using kestrune::failure;
using kestrune::Status;
using kestrune::UniqueFd;
using kestrune::json::Value;
namespace us = kestrune::unix_socket;
using namespace std::chrono_literals;

// At most this many control connections are served at once; one more is
// accepted and closed at once, so that a flood of idle clients cannot run
// the daemon out of descriptors or threads.
constexpr std::size_t max_connections = 256;
// Bytes that the partial request lines of all connections may hold at once;
// a connection whose line would take more is closed.
constexpr std::size_t max_held_request_bytes = 64 * 1'048'576;
// A reply that cannot be written for this long ends its connection: a
// client that never reads its replies must not hold the exit lock for ever.
constexpr std::chrono::seconds reply_send_timeout{5};
// Out of descriptors, memory or threads, the accept loop waits this long
// before it tries again; the shortage is usually over soon.
constexpr std::chrono::milliseconds exhausted_retry_pause = 100ms;
constexpr std::chrono::milliseconds holder_probe_timeout = 750ms;
// "service.detach" gives up a little before the client's own 240 s wait.
constexpr std::chrono::milliseconds detach_deadline = 240s - 5s;
constexpr mode_t data_root_mode = 0700;
// How long shutdown waits, in all, for the daemon's threads to end; a thread
// still running then is reported and left behind.
constexpr std::chrono::milliseconds thread_join_timeout = 10s;
constexpr std::string_view startup_thread_name = "hostd-startup";
constexpr std::string_view connection_thread_name = "hostd-connection";

constexpr const char* upgrade_owner_variable = "KESTRUNE_SERVICE_UPGRADE_OWNER";
// Test builds only: a request for this method makes its connection thread
// panic, so that tests can show the daemon goes on without that thread.
constexpr const char* test_panic_method_variable = "KESTRUNE_TEST_PANIC_METHOD";
// Test builds only: the download cache's maintenance interval in
// milliseconds, so that tests see its periodic pass without waiting 60 s.
constexpr const char* test_cache_interval_variable = "KESTRUNE_TEST_CACHE_MAINTENANCE_MS";

constexpr std::string_view text_not_json = "request is not valid JSON";
constexpr std::string_view null_id = "null";
constexpr std::string_view text_too_large = "request too large";
constexpr std::string_view text_unknown = "unknown control method";
constexpr std::string_view text_reloading = "Service is reloading";

// The download cache maintenance interval: 60 s, or the test hook's.
std::chrono::milliseconds cache_maintenance_interval() {
  if constexpr (build_settings::test_hooks) {
    if (const auto value = kestrune::env::text(test_cache_interval_variable)) {
      if (const auto ms = kestrune::text::parse_decimal(*value, 3'600'000); ms && *ms > 0)
        return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
    }
  }
  return download_cache::maintenance_interval;
}

// ---- the methods ----

using Handler = Outcome (*)(HostdState&, const Value& params);

Outcome ping(HostdState& state, const Value&) {
  return Value{{"commit", build_settings::commit},
               {"product", build_settings::hostd_program},
               {"version", state.host_version}};
}

Outcome quit(HostdState& state, const Value&) { return quit_command(state); }

Outcome resume(HostdState& state, const Value&) { return resume_command(state); }

// Outside a connection (no reloading flag, deadline from now).
Outcome start(HostdState& state, const Value&) { return start_command(state, std::atomic<bool>(false)); }

Outcome detach(HostdState& state, const Value&) {
  return detach_command(state, std::chrono::steady_clock::now() + detach_deadline);
}

Outcome diagnostics_preview(HostdState& state, const Value&) {
  auto document = state.status_cache.snapshot_with_activity(state.status_inputs(), true);
  if (!document) return failed(document.error());
  auto finalized = finalize_host_snapshot(state, std::move(*document));
  if (!finalized) return failed(finalized.error());
  auto reply = state.monitor.preview(state.data_root, state.host_version, std::move(*finalized));
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome diagnostics_submit(HostdState& state, const Value& params) {
  const auto body = params.is_object() ? kestrune::json::get_string(params, "body") : std::nullopt;
  if (!body) return failed("missing diagnostic report body");
  auto reply = diagnostics::submit(state.data_root, *body);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

Outcome agent_update(HostdState& state, const Value&) {
  if (state.stopping.load(std::memory_order_acquire))
    return failed("Service is stopping; cannot update Agent right now");
  state.agent_update_requested.store(true, std::memory_order_release);
  return Value{{"queued", true}};
}

Outcome agent_update_check(HostdState& state, const Value&) {
  auto reply = upgrade_worker::check(state);
  if (!reply) return failed(reply.error());
  return std::move(*reply);
}

// Where a request goes. A method whose handler is null is known to the
// daemon but served by a part of the Service that is not built in; it is
// refused with a text that says so rather than answered wrongly.
enum class Route : std::uint8_t { local, forwarded };
struct Method {
  std::string_view name;
  Route route;
  Handler handler;
};

// Every method the daemon recognises. Forwarded methods are relayed to the
// serving Agent unchanged; names match exactly, case included.
constexpr std::array methods = std::to_array<Method>({
    {"ping", Route::local, &ping},
    {"status", Route::local, &handle_status},
    {"status.tray", Route::local, &handle_status_tray},
    {"start", Route::local, &start},
    {"bind", Route::local, &handle_bind},
    {"quit", Route::local, &quit},
    {"service.detach", Route::local, &detach},
    {"service.resume", Route::local, &resume},
    {"update", Route::local, &update_apply},
    {"update.check", Route::local, &update_check},
    {"update.begin", Route::local, &update_begin},
    {"update.failed", Route::local, &update_failed},
    {"update.cleanup_backups", Route::local, &cleanup_backups_command},
    {"gui.launch", Route::local, &gui_launch_command},
    {"update.apply_remote", Route::local, nullptr},
    {"agent.update", Route::local, &agent_update},
    {"agent.update.check", Route::local, &agent_update_check},
    {"agent.update.force_apply", Route::local, nullptr},
    {"settings.reload", Route::local, &settings_reload},
    {"diagnostics.preview", Route::local, &diagnostics_preview},
    {"diagnostics.submit", Route::local, &diagnostics_submit},
    {"device.rename", Route::forwarded, nullptr},
    {"device.logout", Route::forwarded, nullptr},
    {"device.auth.status", Route::forwarded, nullptr},
    {"traffic_control.get", Route::forwarded, nullptr},
    {"traffic_control.set", Route::forwarded, nullptr},
    {"capabilities.refresh", Route::forwarded, nullptr},
    {"capabilities.overview", Route::forwarded, nullptr},
    {"capability.install.start", Route::forwarded, nullptr},
    {"capability.install.cancel", Route::forwarded, nullptr},
    {"capability.uninstall", Route::forwarded, nullptr},
    {"capability.upgrade.start", Route::forwarded, nullptr},
    {"capability.model_providers.list", Route::forwarded, nullptr},
    {"capability.model_providers.upsert", Route::forwarded, nullptr},
    {"capability.model_providers.delete", Route::forwarded, nullptr},
    {"capability.model_providers.discover", Route::forwarded, nullptr},
    {"sessions.running.list", Route::forwarded, nullptr},
    {"sessions.background_tasks.list", Route::forwarded, nullptr},
    {"sessions.background_tasks.stop", Route::forwarded, nullptr},
    {"diagnostics.self_check", Route::forwarded, nullptr},
});

const Method* find_method(std::string_view name) {
  for (const Method& m : methods)
    if (m.name == name) return &m;
  return nullptr;
}

Outcome not_available(std::string_view method) {
  return failed("control method is not available in this build of the Service: " + std::string(method));
}

// ---- connections ----

// One daemon serves one data root per process, so one budget serves all its
// connections.
constinit kestrune::ByteBudget held_request_bytes{max_held_request_bytes};

struct Request {
  // The id as it goes back into the reply: a number exactly as the client
  // wrote it, anything else in the compact form.
  std::string id{null_id};
  std::string method;
  Value params = Value::object();
};

// `line` is the text `message` was parsed from.
Request request_of(const Value& message, std::string_view line) {
  Request r;
  if (!message.is_object()) return r;
  if (auto it = message.find("id"); it != message.end()) {
    const auto written = it->is_number() ? kestrune::json::member_number_text(line, "id") : std::nullopt;
    r.id = written ? std::string(*written) : kestrune::json::dump(*it);
  }
  if (auto it = message.find("method"); it != message.end() && it->is_string()) r.method = it->get<std::string>();
  if (auto it = message.find("params"); it != message.end()) r.params = *it;
  return r;
}

using ExitGuard = kestrune::Guarded<>::Guard;

Outcome run_request(HostdState& state, const Request& request, const ReloadingFlag& reloading,
                    std::chrono::steady_clock::time_point detach_deadline_at) {
  if (reloading.is_set()) return failed(std::string(text_reloading));
  if (request.method == "start") return start_command(state, reloading.flag());
  if (request.method == "service.detach") return detach_command(state, detach_deadline_at);
  if (is_forwarded_method(request.method))
    return management::dispatch(state, request.method, request.params);
  return dispatch_local(state, request.method, request.params);
}

// Answers one parsed request. False when the connection must end.
bool answer(const UniqueFd& writer, HostdState& state, const Request& request, ReloadingFlag& reloading) {
  if constexpr (build_settings::test_hooks) {
    if (kestrune::env::is(test_panic_method_variable, request.method)) panic("test panic in a connection thread");
  }
  const auto detach_deadline_at = std::chrono::steady_clock::now() + detach_deadline;
  std::optional<ExitGuard> exit_guard;
  std::optional<Outcome> outcome;
  if (request.method == "service.detach") {
    auto guard = lock_for_detach(state.exit_lock, detach_deadline_at);
    if (guard) exit_guard.emplace(std::move(*guard));
    else outcome = failed(guard.error());
  } else if (request.method == "service.resume" || request.method == "quit") {
    exit_guard.emplace(state.exit_lock.lock());
    if (exit_guard->poisoned()) outcome = failed(failure("Service exit state is unavailable", text_poisoned));
  }
  if (!outcome) outcome = run_request(state, request, reloading, detach_deadline_at);

  const Status written = write_response(writer, request.id, *outcome);
  exit_guard.reset();
  if (outcome->has_value() && request.method == "quit") {
    reloading.set();
    return false;
  }
  if (outcome->has_value() && request.method == "service.detach") {
    if (written) {
      reloading.set();
    } else {
      rollback_detach(state);
      service_log::emit(service_log::Level::warn, "control",
                        failure("failed to write Service detach response; resumed running", written.error()));
    }
    return false;
  }
  return written.has_value();
}

// ---- start-up and shutdown ----

Status secure_data_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(failure("failed to create user data directory", ec.message()));
  if (::chmod(root.c_str(), data_root_mode) != 0) return fail(kestrune::sys_failure("failed to secure user data directory", errno));
  return {};
}

// The log settings of the file, or all defaults when they do not resolve.
settings::ResolvedLogSettings log_settings_of(const settings::Settings& loaded, const std::filesystem::path& root) {
  if (auto resolved = loaded.log.resolve(root)) return *resolved;
  return *settings::LogSettings{}.resolve(root);
}

// The shell update helper named by the environment, checked to be alive.
kestrune::Result<std::optional<process_identity::ProcessIdentity>> upgrade_owner_from_environment() {
  const auto value = kestrune::env::raw(upgrade_owner_variable);
  if (!value) return std::nullopt;
  if (!kestrune::text::is_utf8(*value))
    return fail(kestrune::failure("environment variable was not valid unicode", upgrade_owner_variable));
  auto owner = process_identity::ProcessIdentity::from_json_text(*value);
  if (!owner) return fail(owner.error());
  if (auto live = owner->verify(); !live) return fail(live.error());
  return std::move(*owner);
}

// Keeps the login item launching the desktop application in the menu bar
// only, as the user asked for at login.
void migrate_login_item(const settings::Settings& current) {
  if (!current.launch_at_login) return;
  const auto gui = config_paths::gui_binary();
  if (!gui) return;
  auto changed = login_item::migrate(*gui, {"--background"});
  if (!changed)
    service_log::emit(service_log::Level::warn, "login_item", failure("failed to update login item", changed.error()));
  else if (*changed)
    service_log::emit(service_log::Level::info, "login_item", "login item updated to menu-bar-only launch");
}

// A writer killed between making its temporary and moving it into place
// leaves the temporary behind for good; one whose writer still runs (the
// desktop application writing a property list, say) is left to it.
void remove_abandoned_temporaries(const std::filesystem::path& root) {
  for (const layout::Temporary& temporary : layout::temporaries(root))
    if (process_identity::absent_process(temporary.writer)) (void)::unlink(temporary.path.c_str());
}

void startup_thread(std::shared_ptr<HostdState> state) {
  audit_host_security_session(state->monitor);
  sweep_pending_backups(*state);
  {
    auto host = state->supervisor.lock();
    if (host.poisoned()) panic("host lock");
    host->recover();
  }
  if (!state->settings_error && !state->stopping.load()) {
    if (auto started = ensure_agent_started(*state)) {
      state->agent_started.store(true);
    } else {
      auto error = state->startup_error.lock();
      if (error.poisoned()) panic("startup error lock");
      *error = started.error();
    }
  }
  state.reset();
}

// An accepted connection's socket, shared by the thread that serves it and
// the shutdown that wakes that thread.
class LiveConnection {
 public:
  explicit LiveConnection(UniqueFd socket) : socket_(std::move(socket)) {}
  // For the serving thread only, which alone closes it.
  [[nodiscard]] const UniqueFd& socket() const { return socket_; }
  // Called by the serving thread when it is done with the socket.
  void close() {
    std::lock_guard guard(lock_);
    socket_.reset();
  }
  // Ends a read the serving thread is blocked in; replies can still be
  // written.
  void wake() {
    std::lock_guard guard(lock_);
    if (socket_.valid()) ::shutdown(socket_.get(), SHUT_RD);
  }
  [[nodiscard]] bool closed() {
    std::lock_guard guard(lock_);
    return !socket_.valid();
  }

 private:
  // Keeps a wake-up from reaching a descriptor number closed and reused.
  std::mutex lock_;
  UniqueFd socket_;
};

struct ClosesOnExit {
  LiveConnection& live;
  ~ClosesOnExit() { live.close(); }
};

// Logs the start of a shortage once; the burst ends when the loop gets past
// it again, and the next shortage is logged anew.
class BurstLog {
 public:
  explicit BurstLog(std::string_view message) : message_(message) {}
  void occurred(std::string_view cause = {}) {
    if (std::exchange(in_burst_, true)) return;
    service_log::emit(service_log::Level::warn, "control",
                      cause.empty() ? std::string(message_) : failure(message_, cause));
  }
  void ended() { in_burst_ = false; }

 private:
  std::string_view message_;
  bool in_burst_ = false;
};

// The connection threads: started by the accept loop, finished ones joined
// as new ones come, the rest woken and joined at shutdown. Used by the
// accept loop's thread and then by shutdown, never by both at once.
class ConnectionThreads {
 public:
  explicit ConnectionThreads(std::shared_ptr<ReloadingFlag> reloading) : reloading_(std::move(reloading)) {}

  // Serves an accepted connection on a thread of its own; over the cap it is
  // closed at once. A thread that cannot be started is a passing shortage:
  // the connection waits and the start is tried again until the daemon
  // reloads.
  void admit(UniqueFd connection, const std::shared_ptr<HostdState>& state) {
    std::erase_if(live_, [](const std::shared_ptr<LiveConnection>& live) { return live->closed(); });
    if (live_.size() >= max_connections) {
      over_cap_.occurred();
      return;
    }
    over_cap_.ended();
    auto live = std::make_shared<LiveConnection>(std::move(connection));
    for (;;) {
      auto started = threads_.start(std::string(connection_thread_name), [live, state, reloading = reloading_] {
        // Closed however the thread ends, a panic included, so that the
        // client sees the connection end.
        const ClosesOnExit closes{*live};
        serve_connection(live->socket(), *state, *reloading);
      });
      if (started) break;
      no_thread_.occurred(started.error());
      if (reloading_->wait_for(exhausted_retry_pause)) return;
    }
    no_thread_.ended();
    live_.push_back(std::move(live));
  }

  // Wakes every connection blocked in a read.
  void wake_all() {
    for (const auto& live : live_) live->wake();
  }

  Status join_until(std::chrono::steady_clock::time_point deadline) { return threads_.join_until(deadline); }

 private:
  const std::shared_ptr<ReloadingFlag> reloading_;
  std::vector<std::shared_ptr<LiveConnection>> live_;
  kestrune::ThreadGroup threads_;
  BurstLog over_cap_{"too many control connections; closing new ones until some end"};
  BurstLog no_thread_{"failed to start a control connection thread; retrying"};
};

// A shortage of descriptors, memory or threads: it passes as other
// connections end, so accepting is tried again instead of giving up.
bool is_exhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

// Waits for a connection and for the reloading flag together, so that a
// client is taken at once and the loop still leaves as soon as the flag is
// set.
Status accept_loop(const UniqueFd& listener, const std::shared_ptr<HostdState>& state, const ReloadingFlag& reloading,
                   ConnectionThreads& connections) {
  BurstLog exhausted{"failed to accept control connection; retrying"};
  while (!reloading.is_set()) {
    UniqueFd connection(platform::accept_cloexec(listener.get()));
    if (connection.valid()) {
      exhausted.ended();
      const int flags = ::fcntl(connection.get(), F_GETFL);
      if (flags >= 0) ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK);
      connections.admit(std::move(connection), state);
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      reloading.wait_for_input(listener.get());
    } else if (is_exhaustion(err)) {
      exhausted.occurred(kestrune::errno_text(err));
      (void)reloading.wait_for(exhausted_retry_pause);
    } else if (err != EINTR && err != ECONNABORTED) {
      return fail(kestrune::sys_failure("failed to accept control connection", err));
    }
  }
  return {};
}

// Closes the control socket and, unless they were handed over to a Service
// update, stops the Agents.
Status stop_serving(UniqueFd& listener, const std::filesystem::path& socket_path, HostdState& state) {
  listener.reset();
  if (::unlink(socket_path.c_str()) != 0)
    return fail(kestrune::sys_failure("failed to clean up control socket", errno));
  // Agents handed over to a Service update keep running for the daemon it
  // starts next; otherwise none outlives this daemon.
  if (!state.detach_handoff.load()) {
    auto host = state.supervisor.lock();
    if (host.poisoned()) panic("host lock");
    if (auto stopped = host->stop(::supervisor::StopMode::force); !stopped) return fail(stopped.error());
  }
  return {};
}

// Joins every thread the daemon started, in the order they depend on each
// other: the connections and the start-up, which may still start beacons,
// Agents and GUI relays, the relays, which may still start a desktop
// application, then the beacons and the reaper of the children. One deadline
// serves them all; the facility reports any thread that misses it.
void join_daemon_threads(ConnectionThreads& connections, kestrune::OwnedThread& startup, HostdState& state) {
  const auto deadline = std::chrono::steady_clock::now() + thread_join_timeout;
  (void)connections.join_until(deadline);
  (void)startup.join_until(deadline);
  (void)state.gui_relays.join_until(deadline);
  (void)state.monitor.join_beacons(deadline);
  (void)child_reaper::drain(deadline);
}

// Logs a thread that ended early: a panic as the process's panics are
// logged, a missed join as a warning.
void report_thread_end(kestrune::ThreadEnd end, std::string_view name, std::string_view message) {
  if (end == kestrune::ThreadEnd::panicked)
    service_log::emit(service_log::Level::error, "panic",
                      "Service panic: thread '" + std::string(name) + "' panicked: " + std::string(message));
  else
    service_log::emit(service_log::Level::warn, "lifecycle", message);
}

}  // namespace

Outcome dispatch_local(HostdState& state, std::string_view method, const Value& params) {
  const Method* m = find_method(method);
  if (m == nullptr || m->route != Route::local) return failed(std::string(text_unknown));
  if (m->handler == nullptr) return not_available(method);
  return m->handler(state, params);
}

bool is_forwarded_method(std::string_view method) {
  const Method* m = find_method(method);
  return m != nullptr && m->route == Route::forwarded;
}

Status write_response(const UniqueFd& writer, std::string_view id, const Outcome& outcome) {
  // Put together by hand so that the id keeps its own text; the keys stand
  // in ascending order, "error" < "id" < "result".
  std::string line;
  if (outcome) line = R"({"id":)" + std::string(id) + R"(,"result":)" + kestrune::json::dump(*outcome) + "}\n";
  else line = R"({"error":)" + kestrune::json::dump(outcome.error().to_json()) + R"(,"id":)" + std::string(id) + "}\n";
  if (auto wrote = us::write_all(writer, line); !wrote) return fail(kestrune::errno_text(wrote.error()));
  return {};
}

void handle_connection(UniqueFd connection, std::shared_ptr<HostdState> state,
                       std::shared_ptr<ReloadingFlag> reloading) {
  serve_connection(connection, *state, *reloading);
}

void serve_connection(const UniqueFd& connection, HostdState& state, ReloadingFlag& reloading) {
  auto writer = us::duplicate(connection);
  if (!writer) return;
  // Both descriptors name one socket: the time-out holds for every reply.
  if (!us::set_write_timeout(*writer, reply_send_timeout)) return;
  us::LineReader reader(connection.get(), held_request_bytes);
  for (;;) {
    auto read = reader.read_line(max_request_bytes);
    if (read.outcome == us::LineReader::Outcome::too_large) {
      // The rest of the line is never read: refuse it and close.
      (void)write_response(*writer, null_id, failed(std::string(text_too_large)));
      return;
    }
    if (read.outcome != us::LineReader::Outcome::line || !kestrune::text::is_utf8(read.line)) return;
    const std::string_view line = kestrune::text::trim(read.line);
    auto message = kestrune::json::parse(line);
    if (!message) {
      (void)write_response(*writer, null_id, failed(std::string(text_not_json)));
      continue;
    }
    if (!answer(*writer, state, request_of(*message, line), reloading)) return;
  }
}

void audit_host_security_session(diagnostics::Monitor& monitor) {
  const auto finding = launchd_host::security_session_finding(launchd_host::audit_current_session());
  if (!finding) return;
  service_log::emit(service_log::Level::warn, "security_session", finding->warning);
  monitor.record_local_fault(diagnostics::Fault{"security_session", finding->code});
}

Status serve(DaemonConfig config) {
  kestrune::set_thread_hooks({.name_current = platform::set_current_thread_name, .report = report_thread_end});
  // Each client costs descriptors; the usual soft limit runs out long before
  // the connection cap. Best effort: the daemon serves either way.
  (void)platform::raise_descriptor_limit();
  if (auto secured = secure_data_root(config.data_root); !secured) return secured;

  auto acquired = instance::InstanceLock::acquire(layout::service_lock(config.data_root));
  if (!acquired) return fail(acquired.error());
  if (!acquired->has_value()) {
    // Another process holds the lock: it must be a daemon that answers.
    auto probe = remote::HostClient::connect_with_timeouts(config.data_root, holder_probe_timeout, holder_probe_timeout);
    if (probe) return {};
    return fail(failure("Service lock is held and identity verification failed", probe.error()));
  }
  instance::InstanceLock service_lock = std::move(**acquired);
  remove_abandoned_temporaries(config.data_root);
  (void)agent_update::remove_abandoned_runs(config.data_root);

  const std::filesystem::path socket_path = layout::hostd_socket(config.data_root);
  auto listener = service_lock.bind(socket_path);
  if (!listener) return fail(listener.error());
  const int flags = ::fcntl(listener->get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener->get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(kestrune::sys_failure("failed to configure control channel", errno));
  auto reloading = ReloadingFlag::create();
  if (!reloading) return fail(failure("failed to configure control channel", reloading.error()));

  auto loaded = settings::load(config.data_root);
  const settings::Settings current = loaded ? *loaded : settings::Settings::defaults();
  std::optional<std::string> settings_error;
  if (!loaded) settings_error = loaded.error();

  std::optional<service_log::ServiceLogGuard> log_guard;
  if (auto logger = service_log::init(config.data_root, log_settings_of(current, config.data_root))) {
    log_guard.emplace(std::move(*logger));
  } else {
    std::cerr << build_settings::hostd_program << ": failed to initialize service logger: " << logger.error() << '\n';
  }
  if (settings_error)
    service_log::emit(service_log::Level::error, "settings", failure("service.toml load failed", *settings_error));
  service_log::emit(service_log::Level::info, "lifecycle", "Kestrune Service background host started");
  migrate_login_item(current);

  auto state = std::make_shared<HostdState>(config, settings_error);
  auto owner = upgrade_owner_from_environment();
  if (!owner) return fail(owner.error());
  *state->upgrade_owner.lock() = std::move(*owner);

  auto started_maintenance = download_cache::start_maintenance(config.data_root, cache_maintenance_interval());
  if (!started_maintenance) panic(started_maintenance.error());
  std::optional<download_cache::Maintenance> maintenance(std::move(*started_maintenance));
  auto startup = kestrune::OwnedThread::start(std::string(startup_thread_name), [state] { startup_thread(state); });
  if (!startup) panic(startup.error());
  ConnectionThreads connections(*reloading);
  Status served = accept_loop(*listener, state, **reloading, connections);
  connections.wake_all();
  if (served) served = stop_serving(*listener, socket_path, *state);
  join_daemon_threads(connections, *startup, *state);
  // Release order: the threads above, the shared state, the cache
  // maintenance, then the log, and
  // the instance lock last, so that the lock is free only once everything
  // else has stopped.
  state.reset();
  maintenance.reset();
  log_guard.reset();
  return served;
}

}  // namespace control
