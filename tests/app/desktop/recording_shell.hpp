// A window shell for tests: its "main thread" is the thread that calls run,
// which runs the posted tasks in order; every call the application makes is
// recorded as one line, and confirmations wait until the test answers them,
// one at a time, as a real shell shows them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "desktop/shell.hpp"

namespace testsupport {

// Calls from the application and requests from a test meet here under one mutex. Test helpers such
// as click only post tasks, run takes them off in order on its own thread, and the resulting shell
// calls change the recorded state and wake whoever waits on changed_. The code needs run to be
// under way before tasks have any effect, and once it ends post refuses new ones.
class RecordingShell final : public desktop::Shell {
 public:
  kestrune::Status post(std::function<void()> task) override {
    std::lock_guard lock(lock_);
    if (ended_) return kestrune::fail("the event loop has ended");
    tasks_.push_back(std::move(task));
    changed_.notify_all();
    return {};
  }

  kestrune::Result<int> run(const desktop::WindowConfig& window, desktop::ShellHandlers handlers,
                            std::function<kestrune::Status()> setup) override {
    // Set before setup runs, because setup may already call build_tray and other methods that
    // compare their thread with this one.
    main_thread_ = std::this_thread::get_id();
    {
      std::lock_guard lock(lock_);
      window_ = window;
      window_visible_ = window.visible;
      handlers_ = std::move(handlers);
    }
    // A failed setup ends the shell without entering the loop, so tasks posted meanwhile are
    // dropped unrun and later posts fail.
    if (auto done = setup(); !done) {
      end();
      return kestrune::fail(done.error());
    }
    {
      std::lock_guard lock(lock_);
      running_ = true;  // set up: the handlers may come
    }
    changed_.notify_all();
    std::unique_lock lock(lock_);
    while (!exit_code_) {
      changed_.wait(lock, [&] { return exit_code_.has_value() || !tasks_.empty(); });
      // The exit code is looked at again after each task: with A, an exit and B queued, A and the
      // exit run, and B stays behind for end to drop.
      while (!tasks_.empty() && !exit_code_) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task runs unlocked because it calls back into this shell, whose methods take the
        // same non-recursive mutex.
        lock.unlock();
        task();
        lock.lock();
      }
    }
    const int code = *exit_code_;
    lock.unlock();
    end();
    return code;
  }

  // Only stores the code; run returns it once the current task has finished. A second call within
  // that same task replaces the first code.
  void exit(int code) override {
    check_main();
    record("exit:" + std::to_string(code));
    std::lock_guard lock(lock_);
    exit_code_ = code;
    changed_.notify_all();
  }

  kestrune::Status build_tray(const tray::MenuLayout& layout, std::span<const unsigned char> normal,
                              std::span<const unsigned char> badge) override {
    check_main();
    if (fail_tray_) return kestrune::fail("tray refused");
    layout_ = layout;
    normal_size_ = normal.size();
    badge_size_ = badge.size();
    record("tray");
    return {};
  }
  kestrune::Status set_menu_item(std::string_view id, const std::string& text, std::optional<bool> enabled) override {
    check_main();
    if (fail_item_ == id) return kestrune::fail("item refused: " + std::string(id));
    std::lock_guard lock(lock_);
    // Without a value for enabled the item keeps its earlier flag, and an item not seen before
    // starts as enabled. Setting "a" to false and then only changing its text leaves it false.
    items_[std::string(id)] = {text, enabled.value_or(items_[std::string(id)].enabled)};
    return {};
  }
  kestrune::Status set_tray_icon(tray::TrayIcon icon) override {
    check_main();
    record(icon == tray::TrayIcon::badge ? "icon:badge" : "icon:normal");
    return {};
  }
  kestrune::Status set_tooltip(const std::string& text) override {
    check_main();
    std::lock_guard lock(lock_);
    tooltip_ = text;
    ++tooltips_set_;
    // Tooltips are not logged, so waiting tests have to be woken here rather than by record.
    changed_.notify_all();
    return {};
  }
  bool window_exists() override { return true; }
  bool window_visible() override {
    check_main();
    std::lock_guard lock(lock_);
    return window_visible_;
  }
  void show_window() override {
    check_main();
    {
      std::lock_guard lock(lock_);
      window_visible_ = true;
    }
    record("show_window");
  }
  void hide_window() override {
    check_main();
    {
      std::lock_guard lock(lock_);
      window_visible_ = false;
    }
    record("hide_window");
  }
  // Recorded without the thread check, so a call from another thread does not count as a
  // violation.
  void set_activation_policy(desktop::ActivationPolicy policy) override {
    record(policy == desktop::ActivationPolicy::regular ? "policy:regular" : "policy:accessory");
  }
  kestrune::Status emit_event(std::string_view event, const kestrune::json::Value& payload) override {
    check_main();
    record("event:" + std::string(event) + ":" + kestrune::json::dump(payload));
    return {};
  }
  void show_confirm(desktop::ConfirmSpec spec, std::function<void(bool)> answer) override {
    check_main();
    // Logged before the confirmation is queued, so a test that sees this line cannot yet take it
    // as open. The second notify below is what wakes answer_confirm.
    record("confirm:" + spec.title + ":" + spec.message);
    std::lock_guard lock(lock_);
    confirms_.push_back({std::move(spec), std::move(answer)});
    changed_.notify_all();
  }
  void show_error(std::string title, std::string message, std::string button) override {
    check_main();
    record("error:" + title + ":" + message + ":" + button);
  }

  // ---- for the tests ----

  struct Item {
    std::string text;
    bool enabled = true;
  };

  // Delivers a menu activation as the shell would, on its main thread.
  void click(std::string id) {
    (void)post([this, id] { handlers_.menu_event(id); });
  }
  void request_close() {
    (void)post([this] { handlers_.close_requested(); });
  }
  // Needs an exit_requested handler to have been given to run, since calling an empty
  // std::function throws.
  void request_exit() {
    (void)post([this] { handlers_.exit_requested(); });
  }
  // Sends a page command; the reply lands in `replies`.
  void command(std::string name, kestrune::json::Value args) {
    (void)post([this, name, args] {
      // An empty command handler counts as declined, just like one that returns false. A reply to
      // "x" with true and "{}" is logged as "reply:x:ok:{}".
      const bool taken = handlers_.command && handlers_.command(name, args, [this, name](bool ok, std::string json) {
                           record("reply:" + name + ":" + (ok ? "ok:" : "fail:") + json);
                         });
      if (!taken) record("reply:" + name + ":declined");
    });
  }
  // Answers the confirmation on show (the oldest); false when none is open
  // by the deadline.
  bool answer_confirm(bool yes, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::function<void(bool)> answer;
    {
      std::unique_lock lock(lock_);
      if (!changed_.wait_for(lock, within, [&] { return !confirms_.empty(); })) return false;
      answer = std::move(confirms_.front().second);
      confirms_.pop_front();
    }
    (void)post([answer, yes] { answer(yes); });
    return true;
  }
  std::size_t open_confirms() {
    std::lock_guard lock(lock_);
    return confirms_.size();
  }
  std::optional<desktop::ConfirmSpec> confirm_spec(std::size_t i = 0) {
    std::lock_guard lock(lock_);
    if (i >= confirms_.size()) return std::nullopt;
    return confirms_[i].first;
  }
  // Waits until `done` holds for the shell's state.
  bool wait_for(const std::function<bool(RecordingShell&)>& done,
                std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::unique_lock lock(lock_);
    while (true) {
      // The condition is called unlocked because conditions such as logged take the mutex
      // themselves. After the deadline it is tried one last time, and that result is returned.
      lock.unlock();
      if (done(*this)) return true;
      lock.lock();
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
        lock.unlock();
        return done(*this);
      }
    }
  }
  // Also true when setup failed, as an ended shell counts; the result of run tells the two apart.
  bool wait_running() {
    return wait_for([](RecordingShell& s) {
      std::lock_guard lock(s.lock_);
      return s.running_ || s.ended_;
    });
  }
  std::vector<std::string> log() {
    std::lock_guard lock(lock_);
    return log_;
  }
  bool logged(const std::string& line) {
    std::lock_guard lock(lock_);
    for (const auto& entry : log_)
      if (entry == line) return true;
    return false;
  }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(lock_);
    std::size_t n = 0;
    for (const auto& entry : log_) n += entry == line ? 1 : 0;
    return n;
  }
  // An id never set gives an empty text with enabled true.
  Item item(const std::string& id) {
    std::lock_guard lock(lock_);
    return items_[id];
  }
  std::string tooltip() {
    std::lock_guard lock(lock_);
    return tooltip_;
  }
  std::size_t tooltips_set() {
    std::lock_guard lock(lock_);
    return tooltips_set_;
  }
  desktop::WindowConfig window() {
    std::lock_guard lock(lock_);
    return window_;
  }
  const tray::MenuLayout& layout() const { return layout_; }
  bool main_thread_violated() const { return wrong_thread_; }

  // Faults to script.
  bool fail_tray_ = false;
  // Only the item with exactly this id is refused, and its stored text and flag stay as they were.
  std::string fail_item_;

 private:
  void record(std::string line) {
    std::lock_guard lock(lock_);
    log_.push_back(std::move(line));
    changed_.notify_all();
  }
  void check_main() {
    if (std::this_thread::get_id() != main_thread_) wrong_thread_ = true;
  }
  // The flag and the swaps share one lock, so no task can be queued after the queue was emptied.
  // The dropped closures are destroyed at the end of the function, after the lock is released, so
  // that whatever their captures do on destruction may use the shell.
  void end() {
    std::deque<std::function<void()>> dropped;
    std::deque<std::pair<desktop::ConfirmSpec, std::function<void(bool)>>> confirms;
    {
      std::lock_guard lock(lock_);
      ended_ = true;
      dropped.swap(tasks_);
      confirms.swap(confirms_);
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> tasks_;
  std::deque<std::pair<desktop::ConfirmSpec, std::function<void(bool)>>> confirms_;
  std::optional<int> exit_code_;
  bool ended_ = false;
  bool running_ = false;
  std::thread::id main_thread_;
  // Once set it stays set, so a test can ask at the end. It is atomic because check_main writes it
  // from whichever thread called, without the mutex.
  std::atomic<bool> wrong_thread_{false};
  desktop::ShellHandlers handlers_;
  desktop::WindowConfig window_;
  bool window_visible_ = false;
  tray::MenuLayout layout_;
  std::size_t normal_size_ = 0;
  std::size_t badge_size_ = 0;
  std::vector<std::string> log_;
  std::map<std::string, Item> items_;
  std::string tooltip_;
  // Counts every call, including one that sets the same text again.
  std::size_t tooltips_set_ = 0;
};

}  // namespace testsupport
