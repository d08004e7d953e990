/*
 * Runs the commands that the window's page calls by name and turns their outcomes into JSON
 * replies. Dispatch looks the name up in a fixed table and runs the command on the caller's thread
 * or on one of its own. A command either relays a request to the Agent or calls its own handler;
 * blocking work goes to a further worker, and the command waits for it. The commands share a core
 * with the application state and the window port. Shutdown stops new calls, joins the threads and
 * then closes the port, and that order lets running commands still reply.
 */
#include "commands/window_commands.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "diagnostics/report.hpp"
#include "diagnostics/upload.hpp"
#include "foundation/settings.hpp"
#include "openers.hpp"
#include "settings_writer.hpp"
#include "update_base.hpp"

namespace window_commands {

using kestrune::Result;
using kestrune::Status;
using kestrune::json::Value;

namespace {

constexpr std::string_view text_force_needs_confirmation = "强制升级需要明确确认中断会话";
// How long a successful quit leaves the reply to reach the page.
constexpr std::chrono::milliseconds quit_exit_delay{20};

// ---- replies ----

CommandReply success(const Value& value) { return {.ok = true, .json = kestrune::json::dump(value)}; }
CommandReply success(const app::DesktopStatus& status) { return {.ok = true, .json = status.to_json_text()}; }
CommandReply failure_text(std::string_view text) {
  return {.ok = false, .json = kestrune::json::dump(Value(std::string(text)))};
}
// A relayed failure: the daemon's text as a string, an Agent's error as
// {code, message[, data]}.
CommandReply failure(const remote::ControlFailure& failure) {
  return {.ok = false, .json = kestrune::json::dump(failure.to_json())};
}

// ---- arguments ----

enum class Kind { text, optional_text, boolean, optional_boolean, unsigned_integer, json_value };

// Reads the command's arguments in their declared order; the first one that
// fails names itself, the command and why.
class Arguments {
 public:
  // Keeps a view of the name and a reference to the arguments, so both must outlive the reader;
  // `run_command` makes it on its stack for one call.
  Arguments(std::string_view command, const Value& args) : command_(command), args_(args) {}

  Result<Value> read(std::string_view key, Kind kind) const {
    const Value* value = nullptr;
    // Arguments that are not an object count as an object without keys: a required one is then
    // reported as missing instead of breaking the lookup.
    if (args_.is_object()) {
      if (auto it = args_.find(std::string(key)); it != args_.end()) value = &*it;
    }
    // Missing and null mean the same to every kind but `json_value`, which takes an explicit null
    // as a value.
    const bool absent = value == nullptr;
    const bool null = absent || value->is_null();
    switch (kind) {
      case Kind::text:
        if (null) return bad(key, "a string is required");
        if (!value->is_string()) return bad(key, "expected a string");
        return *value;
      // An absent optional becomes JSON null, so a `runId` that the page leaves out is relayed as
      // a null `run_id`, not dropped.
      case Kind::optional_text:
        if (null) return Value(nullptr);
        if (!value->is_string()) return bad(key, "expected a string or null");
        return *value;
      case Kind::boolean:
        if (null) return bad(key, "true or false is required");
        if (!value->is_boolean()) return bad(key, "expected true or false");
        return *value;
      case Kind::optional_boolean:
        if (null) return Value(nullptr);
        if (!value->is_boolean()) return bad(key, "expected true or false or null");
        return *value;
      case Kind::unsigned_integer:
        if (null) return bad(key, "an integer is required");
        // The JSON library holds integers in signed or unsigned form, so a signed one is accepted
        // too unless it is negative: 5 passes in either form, while -1 and 2.0 are refused. The
        // value goes on as unsigned 64-bit.
        if (!value->is_number_unsigned() && !(value->is_number_integer() && value->get<std::int64_t>() >= 0))
          return bad(key, "expected an integer from 0 to 18446744073709551615");
        return Value(value->get<std::uint64_t>());
      case Kind::json_value:
        if (absent) return bad(key, "a value is required");
        return *value;
    }
    return bad(key, "unknown kind");
  }

  Result<std::string> text(std::string_view key) const {
    auto value = read(key, Kind::text);
    if (!value) return kestrune::fail(value.error());
    return value->get<std::string>();
  }
  Result<std::optional<std::string>> optional_text(std::string_view key) const {
    auto value = read(key, Kind::optional_text);
    if (!value) return kestrune::fail(value.error());
    if (value->is_null()) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
  }
  Result<bool> boolean(std::string_view key) const {
    auto value = read(key, Kind::boolean);
    if (!value) return kestrune::fail(value.error());
    return value->get<bool>();
  }
  // Three outcomes besides an error: true, false or nothing. Nothing covers a missing key and null
  // alike, which keeps a setting the page did not send apart from one set to false.
  Result<std::optional<bool>> optional_boolean(std::string_view key) const {
    auto value = read(key, Kind::optional_boolean);
    if (!value) return kestrune::fail(value.error());
    if (value->is_null()) return std::optional<bool>();
    return std::optional<bool>(value->get<bool>());
  }

 private:
  // The text the page receives, for example "invalid argument theme of command update_settings:
  // expected a string or null".
  std::unexpected<std::string> bad(std::string_view key, std::string_view reason) const {
    return kestrune::fail("invalid argument " + std::string(key) + " of command " + std::string(command_) + ": " +
                          std::string(reason));
  }

  std::string_view command_;
  const Value& args_;
};

// ---- the table ----

// Where a command runs: inside dispatch on the caller's thread, or on a
// thread of its own.
enum class Run { at_once, own_thread };

// One argument of a relayed request: read as `kind` from `arg`, sent as
// `param`.
struct Param {
  std::string_view arg;
  std::string_view param;
  Kind kind;
};

// Refers to objects of the running call and is valid no longer than that call; handlers copy the
// state pointer out of it for their workers.
struct Context {
  Dispatcher::Core& core;
  std::string_view name;
  const Arguments& args;
};

using Handler = CommandReply (*)(Context&);

// Either `method` with its `params` or `handler` is set, never both; a null handler is what sends
// a command down the relay path.
struct Command {
  std::string_view name;
  Run run;
  // A management request relayed to the Agent: its method and parameters.
  std::string_view method;
  std::vector<Param> params;
  // Every other command: its own handler.
  Handler handler = nullptr;
};

// Declared ahead because the table needs their addresses, while their bodies need `Core`, which is
// defined further down.
CommandReply host_status(Context& call);
CommandReply host_bind(Context& call);
CommandReply update_settings(Context& call);
CommandReply update_check(Context& call);
CommandReply update_apply(Context& call);
CommandReply agent_update_force_apply(Context& call);
CommandReply app_quit(Context& call);
CommandReply diagnostics_preview(Context& call);
CommandReply diagnostics_submit(Context& call);
CommandReply open_permission_pane(Context& call);
CommandReply open_cloud_web(Context& call);

Command relay(std::string_view name, std::string_view method, std::vector<Param> params = {}) {
  return {.name = name, .run = Run::own_thread, .method = method, .params = std::move(params)};
}
Command own(std::string_view name, Handler handler, Run run = Run::own_thread) {
  return {.name = name, .run = run, .method = {}, .params = {}, .handler = handler};
}

// Built once, on first use, and not changed afterwards, so command threads can keep pointers to
// its entries. A name must be listed once: the lookup stops at the first match.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = [] {
    const Param capability{"capability", "capability", Kind::text};
    return std::vector<Command>{
        relay("host_device_auth_status", "device.auth.status"),
        relay("host_device_rename", "device.rename", {{"deviceName", "device_name", Kind::text}}),
        relay("host_device_logout", "device.logout"),
        relay("host_capabilities_overview", "capabilities.overview"),
        relay("host_capabilities_refresh", "capabilities.refresh"),
        relay("host_capability_install_start", "capability.install.start", {capability}),
        relay("host_capability_install_cancel", "capability.install.cancel", {capability}),
        relay("host_capability_uninstall", "capability.uninstall", {capability}),
        relay("host_capability_upgrade_start", "capability.upgrade.start",
              {capability, {"targetVersion", "target_version", Kind::text}}),
        relay("host_capability_model_providers_list", "capability.model_providers.list", {capability}),
        relay("host_capability_model_providers_upsert", "capability.model_providers.upsert",
              {capability, {"revision", "revision", Kind::text}, {"provider", "provider", Kind::json_value}}),
        relay("host_capability_model_providers_delete", "capability.model_providers.delete",
              {capability, {"revision", "revision", Kind::text}, {"providerId", "provider_id", Kind::text}}),
        relay("host_capability_model_providers_discover", "capability.model_providers.discover",
              {capability, {"discover", "discover", Kind::json_value}}),
        relay("host_traffic_control_get", "traffic_control.get"),
        relay("host_traffic_control_set", "traffic_control.set",
              {{"rateBytesPerSecond", "rate_bytes_per_second", Kind::unsigned_integer}}),
        relay("host_running_sessions", "sessions.running.list"),
        relay("host_background_tasks", "sessions.background_tasks.list", {{"sessionId", "session_id", Kind::text}}),
        relay("host_background_task_stop", "sessions.background_tasks.stop",
              {{"sessionId", "session_id", Kind::text},
               {"taskId", "task_id", Kind::text},
               {"runId", "run_id", Kind::optional_text}}),
        relay("host_diagnostics_self_check", "diagnostics.self_check"),
        own("host_status", host_status),
        own("host_bind", host_bind),
        own("update_settings", update_settings),
        own("update_check", update_check),
        own("update_apply", update_apply),
        own("agent_update_force_apply", agent_update_force_apply),
        own("app_quit", app_quit),
        own("diagnostics_preview", diagnostics_preview),
        own("diagnostics_submit", diagnostics_submit),
        own("open_permission_pane", open_permission_pane, Run::at_once),
        own("open_cloud_web", open_cloud_web, Run::at_once),
    };
  }();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& command : commands())
    if (command.name == name) return &command;
  return nullptr;
}

}  // namespace

// ---- the dispatcher's shared core ----

// Shared with every command thread, so that one that outlives a shutdown
// deadline still finds it: after shutdown it neither calls the port nor
// replies.
struct Dispatcher::Core {
  std::shared_ptr<app::AppState> state;
  // Not owned. The window must stay alive until `closed` is set and the uses under way have ended,
  // which is what shutdown waits for.
  WindowPort* port;
  // Cleared at shutdown: new calls are taken and dropped.
  std::atomic<bool> accepting{true};
  // Set once shutdown is done waiting: nothing touches the port any more.
  std::atomic<bool> closed{false};
  // Held shared around every use of the port and the replies; shutdown
  // takes it exclusively to wait for the uses under way.
  std::shared_timed_mutex users;

  Core(std::shared_ptr<app::AppState> shared, WindowPort& window) : state(std::move(shared)), port(&window) {}

  // Runs `use` unless the port is closed, and then skips it silently: a caller that needs an
  // outcome must set a default first. Several commands may be in here at once, so the port can be
  // called from different threads. `use` must not enter this or `deliver` again on the same
  // thread, as a thread may not lock a shared mutex it already holds.
  template <typename F>
  void with_port(F&& use) {
    std::shared_lock held(users);
    // Checked with the lock held: shutdown sets the flag before it asks for the lock, so a use
    // either sees the flag or is waited for.
    if (!closed.load()) use(*port);
  }

  // The reply runs with the lock held, so shutdown waits for it too. An answer that comes after
  // closing is dropped, and an empty reply function is passed over.
  void deliver(const ReplyFn& reply, CommandReply answer) {
    std::shared_lock held(users);
    if (!closed.load() && reply) reply(std::move(answer));
  }

  // The tray's menus from a light status.
  void refresh_menus() {
    // Built before the port is taken: the status may wait for a daemon call, and with the lock
    // held shutdown would have to wait as well.
    const app::DesktopStatus status = state->status_with_activity(false);
    with_port([&](WindowPort& window) { window.refresh_menus_with_status(status); });
  }
};

namespace {

// ---- the relayed requests ----

CommandReply run_relay(const Command& command, Context& call) {
  Value params = Value::object();  // a sorted map: keys go out in byte order
  // Arguments are read in the table's order, and the first bad one ends the command before
  // anything is sent. For `host_device_rename`, `deviceName` is read and sent as `device_name`.
  for (const Param& param : command.params) {
    auto value = call.args.read(param.arg, param.kind);
    if (!value) return failure_text(value.error());
    params[std::string(param.param)] = std::move(*value);
  }
  auto state = call.core.state;
  auto result = run_worker([state, method = std::string(command.method), params = std::move(params)] {
    return state->management_request(method, params);
  });
  // Two layers of failure: no result means the worker ended without one, while a result holding an
  // error is the relayed failure, sent on in its own JSON form.
  if (!result) return failure_text(text_worker_ended);
  if (!*result) return failure(result->error());
  return success(**result);
}

// ---- the commands of their own ----

// The status with activity, as the page polls it; a pending tab goes out
// with it once.
CommandReply host_status(Context& call) {
  auto state = call.core.state;
  auto reply = run_blocking([state]() -> Result<app::DesktopStatus> {
    app::DesktopStatus status = state->status_with_activity(true);
    // Taken after the status is built: if the build ends the worker, the tab is still in its slot
    // for the next poll.
    status.navigate_tab = state->take_pending_tab();
    return status;
  });
  if (!reply) return failure_text(reply.error());
  return success(*reply);
}

// The bind's own outcome replaces whatever older failure the status would
// show, so the page reports exactly this bind; the error slot keeps it for
// the tray.
CommandReply host_bind(Context& call) {
  auto token = call.args.text("token");
  if (!token) return failure_text(token.error());
  auto confirmed = call.args.optional_boolean("reauthorizeConfirmed");
  if (!confirmed) return failure_text(confirmed.error());
  auto state = call.core.state;
  auto reply = run_blocking([state, token = *token, confirmed = *confirmed]() -> Result<app::DesktopStatus> {
    // A failed bind still gives an ok reply: the page gets a full status with the bind's error in
    // it.
    const Status bound = state->bind(token, confirmed);
    std::optional<std::string> own_failure = bound ? std::nullopt : std::optional<std::string>(bound.error());
    // After a good bind this clears the slot, so a later status does not go on showing an older
    // failure from it.
    state->set_error(own_failure);
    app::DesktopStatus status = state->status_with_activity(true);
    status.error = std::move(own_failure);
    return status;
  });
  if (!reply) return failure_text(reply.error());
  return success(*reply);
}

CommandReply update_settings(Context& call) {
  // Every argument is read and checked before the change is applied, so one bad value leaves the
  // settings as they were even when the others are good.
  settings_writer::SettingsChange change;
  {
    auto launch_at_login = call.args.optional_boolean("launchAtLogin");
    if (!launch_at_login) return failure_text(launch_at_login.error());
    auto theme = call.args.optional_text("theme");
    if (!theme) return failure_text(theme.error());
    auto locale = call.args.optional_text("locale");
    if (!locale) return failure_text(locale.error());
    auto early_access = call.args.optional_boolean("earlyAccess");
    if (!early_access) return failure_text(early_access.error());
    auto auto_update = call.args.optional_boolean("autoUpdateService");
    if (!auto_update) return failure_text(auto_update.error());
    auto update_base = call.args.optional_text("updateBase");
    if (!update_base) return failure_text(update_base.error());
    change = {.launch_at_login = *launch_at_login,
              .theme = *theme,
              .locale = *locale,
              .early_access = *early_access,
              .auto_update_service = *auto_update,
              .update_base = *update_base};
  }
  if (change.theme) {
    if (auto valid = settings::validate_theme(*change.theme); !valid) return failure_text(valid.error());
  }
  if (change.locale) {
    if (auto valid = settings::validate_locale(*change.locale); !valid) return failure_text(valid.error());
  }
  if (change.update_base) {
    if (auto valid = settings_writer::validate_update_base(*change.update_base); !valid) return failure_text(valid.error());
  }

  auto state = call.core.state;
  // A plain pointer is enough: this handler waits for the worker, and the core outlives the
  // handler.
  auto* core = &call.core;
  auto reply = run_blocking([state, core, change]() -> Result<app::DesktopStatus> {
    const Status applied = change.apply(state->settings_target());
    std::optional<std::string> own_failure = applied ? std::nullopt : std::optional<std::string>(applied.error());
    state->set_error(own_failure);
    app::DesktopStatus status = state->status_with_activity(true);
    // The menus get the error the status was built with, which may be the daemon's; `error` is
    // replaced by this save's outcome afterwards, for the page.
    core->with_port([&](WindowPort& window) { window.refresh_menus_with_status(status); });
    // As for a bind: the page reads `error` as this save's failure.
    status.error = std::move(own_failure);
    return status;
  });
  if (!reply) return failure_text(reply.error());
  return success(*reply);
}

// The flag shows the tray a check running; overlapping checks both run and
// the first to end clears it.
CommandReply update_check(Context& call) {
  auto state = call.core.state;
  state->update_check_running.store(true);
  // Clears the flag and refreshes the menus on each way out of the handler, an exception included.
  // An exception that escaped a destructor would end the program, hence the catch around the
  // refresh.
  struct ClearFlag {
    Dispatcher::Core& core;
    ~ClearFlag() {
      core.state->update_check_running.store(false);
      try {
        core.refresh_menus();
      } catch (...) {
        // The reply still goes out; the next refresh shows the flag.
      }
    }
  };
  // An optional, so that the check can be ended by hand before the reply is built. The value is
  // made in place: a temporary copied in would run its destructor and clear the flag at once.
  std::optional<ClearFlag> clear_flag;
  clear_flag.emplace(call.core);
  call.core.refresh_menus();
  auto snapshot = run_blocking([state] { return state->update_check(); });
  clear_flag.reset();
  if (!snapshot) return failure_text(snapshot.error());
  return success(snapshot->to_json());
}

CommandReply update_apply(Context& call) {
  auto* core = &call.core;
  auto applied = run_blocking([core]() -> Result<std::monostate> {
    // Starts as a failure: when the port is already closed the call below is skipped, and that
    // must not pass for a successful update.
    Status outcome = kestrune::fail(std::string(text_worker_ended));
    // The port stays in use for the whole update call, so a shutdown meanwhile waits for it, up to
    // its deadline.
    core->with_port([&](WindowPort& window) { outcome = window.update_and_relaunch(std::nullopt); });
    if (!outcome) return kestrune::fail(outcome.error());
    return std::monostate{};
  });
  if (!applied) return failure_text(applied.error());
  return success(Value(""));
}

CommandReply agent_update_force_apply(Context& call) {
  // `confirmed` must be given and true. A false one is refused after both arguments are read, so a
  // missing `targetCommit` is reported first; in either case no connection is opened.
  auto confirmed = call.args.boolean("confirmed");
  if (!confirmed) return failure_text(confirmed.error());
  auto target = call.args.text("targetCommit");
  if (!target) return failure_text(target.error());
  if (!*confirmed) return failure_text(text_force_needs_confirmation);

  auto state = call.core.state;
  auto* core = &call.core;
  auto outcome = run_blocking([state, core, target = *target]() -> Result<app::DesktopStatus> {
    auto applied = [&]() -> Result<Value> {
      auto client = remote::HostClient::connect(state->data_root);
      if (!client) return kestrune::fail(client.error());
      return client->agent_update_force_apply(target);
    }();
    // The outcome is held back until the status is read and the menus are refreshed, so the tray
    // is brought up to date after a failed upgrade too. Unlike with a bind, the failure then
    // becomes the reply itself, without a status.
    app::DesktopStatus status = state->status_with_activity(true);
    core->with_port([&](WindowPort& window) { window.refresh_menus_with_status(status); });
    if (!applied) return kestrune::fail(applied.error());
    return status;
  });
  if (!outcome) return failure_text(outcome.error());
  return success(*outcome);
}

CommandReply diagnostics_preview(Context& call) {
  auto state = call.core.state;
  auto preview = run_blocking([state]() -> Result<Value> {
    auto client = remote::HostClient::connect(state->data_root);
    // With no daemon to ask, the preview is made in this process. Once connected, the daemon's
    // answer stands: a failed call is returned and not tried again here.
    if (!client) return diagnostics::preview(state->data_root, state->version);
    return client->call("diagnostics.preview", Value::object());
  });
  if (!preview) return failure_text(preview.error());
  return success(*preview);
}

CommandReply diagnostics_submit(Context& call) {
  auto body = call.args.text("body");
  if (!body) return failure_text(body.error());
  auto state = call.core.state;
  auto receipt = run_blocking([state, body = *body]() -> Result<Value> {
    auto client = remote::HostClient::connect(state->data_root);
    // The same choice as for the preview: the body is submitted from here when no daemon connects,
    // but not after a failed call, so one request takes a single route.
    if (!client) return diagnostics::submit(state->data_root, body);
    return client->call("diagnostics.submit", Value{{"body", body}});
  });
  if (!receipt) return failure_text(receipt.error());
  return success(*receipt);
}

CommandReply open_permission_pane(Context& call) {
  auto pane = call.args.text("pane");
  if (!pane) return failure_text(pane.error());
  if (auto opened = openers::open_permission_pane(*pane); !opened) return failure_text(opened.error());
  return success(Value(nullptr));
}

CommandReply open_cloud_web(Context& call) {
  // A missing `url` is allowed and passed on as nothing; the reply carries back what the opener
  // returned.
  auto url = call.args.optional_text("url");
  if (!url) return failure_text(url.error());
  auto opened = openers::open_cloud_web(*url, call.core.state->data_root);
  if (!opened) return failure_text(opened.error());
  return success(Value(*opened));
}

// Replied before the exit starts, so the page hears of the quit; app_quit
// then ends the application itself (see the dispatcher's run).
CommandReply app_quit(Context& call) {
  auto state = call.core.state;
  auto quit = run_blocking([state]() -> Result<std::monostate> {
    // A failed quit gives a reply that is not ok, and that keeps the application running: dispatch
    // starts the exit on `ok` alone.
    if (auto stopped = state->quit_product(); !stopped) return kestrune::fail(stopped.error());
    return std::monostate{};
  });
  if (!quit) return failure_text(quit.error());
  return success(Value(nullptr));
}

CommandReply run_command(const Command& command, Dispatcher::Core& core, const Value& args) {
  const Arguments arguments(command.name, args);
  Context call{.core = core, .name = command.name, .args = arguments};
  try {
    if (command.handler == nullptr) return run_relay(command, call);
    return command.handler(call);
  } catch (...) {
    // A failure outside the worker, such as a poisoned lock met while
    // refreshing the menus: the page still gets its one reply.
    return failure_text(text_worker_ended);
  }
}

}  // namespace

bool is_command(std::string_view name) { return find_command(name) != nullptr; }

// The names come in table order and are views of the static table's text, so they stay valid after
// the call.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const Command& command : commands()) names.push_back(command.name);
  return names;
}

namespace detail {

// Runs `body` on a new thread and blocks until it has ended. False means that the thread did not
// start; true says that `body` ended, not that it succeeded, so `body` must hand out its result
// itself.
bool run_and_wait(std::function<void()> body) {
  struct End {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
  };
  // Shared by both threads: the join below is limited in time, so the worker may still be on its
  // way out when this function returns.
  auto end = std::make_shared<End>();
  // Marks the end however the body leaves: by returning or by unwinding.
  struct MarkEnd {
    std::shared_ptr<End> end;
    ~MarkEnd() {
      std::lock_guard held(end->lock);
      end->done = true;
      end->ended.notify_all();
    }
  };
  auto thread = kestrune::OwnedThread::start("window-worker", [end, body = std::move(body)] {
    // Made before `body` is called, so that its destructor runs after it.
    MarkEnd mark{end};
    body();
  });
  if (!thread) return false;
  {
    std::unique_lock held(end->lock);
    // The condition is tested before the first wait and after each wake, so an end marked early is
    // not missed and a stray wake does not count as one.
    end->ended.wait(held, [&] { return end->done; });
  }
  // The body has ended: only the thread's own exit is left to wait for.
  (void)thread->join_until(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout);
  return true;
}

}  // namespace detail

Dispatcher::Dispatcher(std::shared_ptr<app::AppState> state, WindowPort& port)
    : core_(std::make_shared<Core>(std::move(state), port)) {}

Dispatcher::~Dispatcher() {
  (void)shutdown(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout);
}

// The return value tells whether the name is known, not how the command went: false comes with no
// reply, and a known command called once shutdown has begun returns true but gets none either.
bool Dispatcher::dispatch(std::string_view name, const Value& args, ReplyFn reply) {
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  if (!core_->accepting.load()) return true;
  if (command->run == Run::at_once) {
    core_->deliver(reply, run_command(*command, *core_, args));
    return true;
  }
  // The thread captures this shared pointer and not the dispatcher, which it may outlive. `args`
  // and `reply` are copied into it, as the caller's own may be gone by then.
  auto core = core_;
  const bool quits = command->handler == app_quit;
  auto started = threads_.start("window-command", [core, command, args, reply, quits] {
    CommandReply answer = run_command(*command, *core, args);
    // Read here because the next line moves `answer` away.
    const bool exit_after = quits && answer.ok;
    core->deliver(reply, std::move(answer));
    if (exit_after) {
      std::this_thread::sleep_for(quit_exit_delay);
      core->with_port([](WindowPort& window) { window.exit_application(0); });
    }
  });
  // The thread's function took a copy of `reply`, so the caller can still be answered here when no
  // thread was started.
  if (!started) core_->deliver(reply, failure_text(text_worker_ended));
  return true;
}

Status Dispatcher::shutdown(std::chrono::steady_clock::time_point deadline) {
  // Comes before the join, so that new calls do not keep adding threads to wait for.
  core_->accepting.store(false);
  // Calls under way finish as usual until the deadline: their replies and
  // window updates still go out.
  auto joined = threads_.join_until(deadline);
  // From here on nothing reaches the port; wait for a use under way, which
  // only a thread that missed the deadline can be in.
  core_->closed.store(true);
  std::unique_lock<std::shared_timed_mutex> quiet(core_->users, std::defer_lock);
  // Shares one deadline with the join. If the join used all of it, this still tries once without
  // waiting, so the lock can be had when nobody uses the port.
  const bool settled = quiet.try_lock_until(deadline);
  if (!joined) return joined;
  if (!settled) return kestrune::fail("a window command still used the window at shutdown");
  return {};
}

void Dispatcher::navigate_to_tab(std::string_view tab) {
  // Stored before the event goes out: a page that is not listening yet finds the tab in its next
  // `host_status`. A page that hears the event gets the tab again with that status, as the event
  // does not clear the slot.
  core_->state->set_pending_tab(std::string(tab));
  core_->with_port([&](WindowPort& window) {
    window.show_window();
    window.emit_event(event_navigate_tab, kestrune::json::dump(Value(std::string(tab))));
  });
}

}  // namespace window_commands
