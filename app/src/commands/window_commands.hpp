// The management window's command dispatcher: the page calls a command by
// name with one JSON object of arguments and gets one JSON reply, a success
// value or a failure value. Commands own no state: everything goes through
// the shared application state, the daemon and the window port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "commands/window_port.hpp"

namespace window_commands {

// The text of a command whose work ended without a result.
inline constexpr std::string_view text_worker_ended = "工作线程异常结束";

// One reply to the page: `ok` chooses resolve or reject, `json` is the
// compact JSON text of the value (a status, a relayed reply, a string,
// null, or a relayed Agent failure {code, message[, data]}).
struct CommandReply {
  bool ok = false;
  std::string json;

  bool operator==(const CommandReply&) const = default;
};

using ReplyFn = std::function<void(CommandReply)>;

// True when `name` is one of the window commands (exact bytes).
bool is_command(std::string_view name);
// The command names, in the order the table lists them.
std::vector<std::string_view> command_names();

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<app::AppState> state, WindowPort& port);
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;
  // Shuts down with a 10 s deadline when not shut down already.
  ~Dispatcher();

  // Takes one call from the page. False (and `reply` is never called) when
  // `name` is not a command. Otherwise `reply` is called exactly once:
  // "open_permission_pane" and "open_cloud_web" run at once and reply before
  // this returns; every other command runs on a thread of its own and
  // replies from there, so marshal the reply to the UI thread. `args` that
  // is not an object counts as an empty object. After shutdown every call
  // is taken and its reply dropped.
  bool dispatch(std::string_view name, const kestrune::json::Value& args, ReplyFn reply);

  // Takes no further work, joins every command thread by `deadline` (calls
  // that end by then still reply and use the port), and from then on never
  // calls the port or a reply again; the names of the threads that missed
  // the deadline.
  kestrune::Status shutdown(std::chrono::steady_clock::time_point deadline);

  // What the tray's "Bind Device" does for the page: stores `tab` as the
  // tab the next "host_status" hands out, shows the window and sends
  // "service-navigate-tab" with `tab` to the page.
  void navigate_to_tab(std::string_view tab);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  kestrune::ThreadGroup threads_;
};

// Runs `work` on an owned thread of its own and waits for it, however long
// it takes; nullopt when the work ended without a result (a panic, a
// poisoned lock, a thread the system refused).
template <typename F>
auto run_worker(F work) -> std::optional<std::invoke_result_t<F&>>;

// `run_worker` for work that gives a Result, its missing result turned into
// `text_worker_ended`.
template <typename F>
auto run_blocking(F work) -> std::invoke_result_t<F&> {
  auto result = run_worker(std::move(work));
  if (!result) return kestrune::fail(std::string(text_worker_ended));
  return std::move(*result);
}

namespace detail {
// Starts `body` on an owned thread and waits until it has ended, returned
// or failed. False when no thread could be started.
bool run_and_wait(std::function<void()> body);
}  // namespace detail

template <typename F>
auto run_worker(F work) -> std::optional<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  // Shared with the worker: it outlives this frame only if the wait is cut
  // short, which run_and_wait never does.
  auto slot = std::make_shared<std::optional<R>>();
  if (!detail::run_and_wait([slot, work = std::move(work)]() mutable { slot->emplace(work()); })) return std::nullopt;
  return std::move(*slot);
}

}  // namespace window_commands
