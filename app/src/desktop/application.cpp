/*
 * Carries window, Dock, dialog, event and exit requests from any thread to the shell by posting
 * tasks, and owns the application's background threads. Requests that need an answer pair the
 * posted task with a promise and wait on its future, two of them for a bounded time. Shutdown goes
 * through one stop flag: periodic threads sleep in `wait_for_stop`, others register a wake
 * callback with `on_stop`, and `stop_threads` sets the flag, wakes both kinds and joins.
 */
#include "desktop/application.hpp"
#include "notice_log.hpp"

#include <cstdio>
#include <future>
#include <utility>

namespace desktop {
namespace {

using namespace std::chrono_literals;

// A replacement copy waits for the old one's window and Dock icon no longer
// than this: a stuck main thread must not hold up the exit.
constexpr std::chrono::milliseconds release_dock_wait = 150ms;
// The socket's "ping" must answer within the client's 750 ms; a main thread
// busy for longer answers "not visible".
constexpr std::chrono::milliseconds visibility_query_wait = 250ms;

constexpr std::string_view dock_failure_prefix = "Kestrune Service Dock icon: ";


}  // namespace

Application::Application(Shell& shell, std::shared_ptr<app::AppState> state) : shell_(shell), state_(std::move(state)) {}

// Repeating an earlier stop does little harm: the wake callbacks were taken out by the first call,
// so they do not run twice.
Application::~Application() { (void)stop_threads(std::chrono::steady_clock::now() + 2s); }

void Application::register_menus(std::unique_ptr<MenuState> menus) {
  // The first set wins and is never replaced, so a raw pointer read from `menus_` stays valid as
  // long as this object lives.
  if (owned_menus_) return;
  owned_menus_ = std::move(menus);
  // Release order publishes the finished object: a thread that loads the pointer with acquire sees
  // it fully built.
  menus_.store(owned_menus_.get(), std::memory_order_release);
}

void Application::apply_presentation(Presentation presentation) {
  // The Dock icon is requested before the window is shown, and removed only after the hide has
  // been posted.
  if (presentation.dock) set_dock_icon(true);
  (void)post([this, visible = presentation.visible] {
    if (!shell_.window_exists()) return;
    if (visible) shell_.show_window();
    else shell_.hide_window();
  });
  if (!presentation.dock) set_dock_icon(false);
}

void Application::set_dock_icon(bool dock) {
  const ActivationPolicy policy = dock ? ActivationPolicy::regular : ActivationPolicy::accessory;
  policy_.store(policy);
  if (auto posted = post([this, policy] { shell_.set_activation_policy(policy); }); !posted)
    notice_log::print_line(dock_failure_prefix, posted.error());
}

void Application::release_dock_slot_before_relaunch_exit() {
  // Shared ownership, because the task may still run after the wait below has timed out and this
  // frame is gone.
  auto done = std::make_shared<std::promise<void>>();
  auto released = done->get_future();
  const auto posted = post([this, done] {
    if (shell_.window_exists()) shell_.hide_window();
    policy_.store(ActivationPolicy::accessory);
    shell_.set_activation_policy(ActivationPolicy::accessory);
    done->set_value();
  });
  if (posted) (void)released.wait_for(release_dock_wait);
}

bool Application::window_visible() {
  auto answer = std::make_shared<std::promise<bool>>();
  auto visible = answer->get_future();
  if (!post([this, answer] { answer->set_value(shell_.window_exists() && shell_.window_visible()); })) return false;
  if (visible.wait_for(visibility_query_wait) != std::future_status::ready) return false;
  return visible.get();
}

bool Application::show_confirm_on_main_thread(ConfirmSpec spec) {
  // A task dropped without answering (the loop ended) breaks the promise,
  // which counts as "not confirmed".
  auto answer = std::make_shared<std::promise<bool>>();
  auto confirmed = answer->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  // The promise is moved into the task, not copied: a reference left in this frame would keep it
  // alive, and `get` would wait forever for a dropped task.
  const auto posted = post([this, spec = std::move(spec), answer = std::move(answer), answered]() mutable {
    spec.title = dialog_text(spec.title);
    spec.message = dialog_text(spec.message);
    spec.confirm = dialog_text(spec.confirm);
    spec.cancel = dialog_text(spec.cancel);
    shell_.show_confirm(std::move(spec), [answer, answered](bool yes) {
      // Only the first answer counts; a second `set_value` would throw.
      if (!answered->exchange(true)) answer->set_value(yes);
    });
  });
  if (!posted) return false;
  try {
    return confirmed.get();
  } catch (const std::future_error&) {
    return false;
  }
}

void Application::show_error_on_main_thread(std::string title, std::string message, std::string button) {
  (void)post([this, title = std::move(title), message = std::move(message), button = std::move(button)]() mutable {
    shell_.show_error(dialog_text(title), dialog_text(message), dialog_text(button));
  });
}

kestrune::Status Application::emit_event(std::string event, kestrune::json::Value payload) {
  return post([this, event = std::move(event), payload = std::move(payload)] {
    // Success means the task was posted, not that the page received the event.
    if (shell_.window_exists()) (void)shell_.emit_event(event, payload);
  });
}

void Application::exit(int code) {
  (void)post([this, code] { shell_.exit(code); });
}

void Application::spawn(std::string name, std::function<void()> body) {
  if (auto started = threads_.start(std::move(name), std::move(body)); !started) kestrune::panic(started.error());
}

kestrune::Status Application::try_spawn(std::string name, std::function<void()> body) {
  return threads_.start(std::move(name), std::move(body));
}

bool Application::wait_for_stop(std::chrono::milliseconds period) {
  std::unique_lock lock(stop_lock_);
  // True once stopping, at once if the flag is already set; false when a full `period` passed, so
  // a loop can do its next round.
  return stop_signal_.wait_for(lock, period, [this] { return stopping_.load(); });
}

void Application::on_stop(std::function<void()> wake) {
  std::lock_guard lock(stop_lock_);
  wakers_.push_back(std::move(wake));
}

kestrune::Status Application::stop_threads(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(stop_lock_);
    // Set under the lock, so a waiter between testing the flag and falling asleep cannot miss the
    // notification.
    stopping_.store(true);
    wakers.swap(wakers_);
  }
  stop_signal_.notify_all();
  // Runs outside the lock, so a callback may itself take `stop_lock_` without deadlock.
  for (auto& wake : wakers) wake();
  return threads_.join_until(deadline);
}

std::string dialog_text(std::string_view text) {
  std::string out(text);
  // Each NUL becomes a space, since a C string would end there: "a\0b" turns into "a b", with its
  // length unchanged.
  for (char& c : out)
    if (c == '\0') c = ' ';
  return out;
}

}  // namespace desktop
