// The running desktop application as its threads share it: the window
// shell, the shared application state, the menus once built, and the
// threads the application starts. Everything here may be called from any
// thread unless it says otherwise; work for the shell is posted to the main
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app_state.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/thread.hpp"
#include "desktop/shell.hpp"
#include "tray_model.hpp"

namespace desktop {

// Whether the window "main" is shown and whether the application has a Dock
// icon; only the two values below are used.
struct Presentation {
  bool visible = false;
  bool dock = false;
};
inline constexpr Presentation shown_presentation{.visible = true, .dock = true};
inline constexpr Presentation hidden_presentation{.visible = false, .dock = false};

// What the tray keeps once its menus are built: the icon variant on show.
struct MenuState {
  tray::TrayBadge badge;
};

class Application {
 public:
  Application(Shell& shell, std::shared_ptr<app::AppState> state);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;
  // Stops and joins the application's threads.
  ~Application();

  [[nodiscard]] Shell& shell() { return shell_; }
  [[nodiscard]] app::AppState& state() { return *state_; }
  [[nodiscard]] const std::shared_ptr<app::AppState>& shared_state() const { return state_; }

  // The menus, once the setup step registered them; null before.
  [[nodiscard]] MenuState* menus() const { return menus_.load(std::memory_order_acquire); }
  // Registers the menus; a second registration keeps the first. Main thread.
  void register_menus(std::unique_ptr<MenuState> menus);

  // Runs `task` on the main thread.
  kestrune::Status post(std::function<void()> task) { return shell_.post(std::move(task)); }

  // Shown: the Dock icon first, then the window un-minimized, shown and
  // focused. Hidden: the window hidden first, then the Dock icon removed.
  // Returns without waiting.
  void apply_presentation(Presentation presentation);
  // Regular activation policy (a Dock icon) or accessory, on the main thread.
  void set_dock_icon(bool dock);
  // The policy last asked for.
  [[nodiscard]] ActivationPolicy activation_policy() const { return policy_.load(); }
  // Hides the window and the Dock icon before the process gives way to a
  // replacement; waits for that at most 150 ms.
  void release_dock_slot_before_relaunch_exit();
  // Whether the window "main" exists and is visible; false when that cannot
  // be learnt in time.
  bool window_visible();

  // Shows the confirmation and waits for its answer without a time-out;
  // false when it cannot be shown. Never on the main thread.
  bool show_confirm_on_main_thread(ConfirmSpec spec);
  // Queues an error alert and returns at once.
  void show_error_on_main_thread(std::string title, std::string message, std::string button);

  // Queues a window event for the page's listeners; fails only when the
  // event loop is gone. A window that is gone drops the event.
  kestrune::Status emit_event(std::string event, kestrune::json::Value payload);
  // Ends the event loop; the process exits with `code`.
  void exit(int code);

  // Starts one of the application's threads; a thread the system refuses
  // ends the calling thread ("failed to spawn thread").
  void spawn(std::string name, std::function<void()> body);
  // The same, giving the system's refusal back instead of ending the caller.
  kestrune::Status try_spawn(std::string name, std::function<void()> body);
  // Waits up to `period`; true when the application is stopping.
  bool wait_for_stop(std::chrono::milliseconds period);
  [[nodiscard]] bool stopping() const { return stopping_.load(); }
  // Runs `wake` when the application stops, to end a thread's blocking wait.
  void on_stop(std::function<void()> wake);
  // Tells the threads to stop and joins them by `deadline`; the texts of
  // those that did not end.
  kestrune::Status stop_threads(std::chrono::steady_clock::time_point deadline);

 private:
  Shell& shell_;
  std::shared_ptr<app::AppState> state_;
  std::unique_ptr<MenuState> owned_menus_;
  std::atomic<MenuState*> menus_{nullptr};
  std::atomic<ActivationPolicy> policy_{ActivationPolicy::regular};

  // Wakes the waits of periodic threads at shutdown; guards nothing else.
  std::mutex stop_lock_;
  std::condition_variable stop_signal_;
  std::atomic<bool> stopping_{false};
  std::vector<std::function<void()>> wakers_;  // under stop_lock_
  kestrune::ThreadGroup threads_;
};

// Replaces every NUL of a dialog text with a blank: the toolkit reads texts
// as C strings and would cut them there.
std::string dialog_text(std::string_view text);

}  // namespace desktop
