// A window port that records what the commands asked of the window, and a
// sink for command replies that arrive on any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "commands/window_commands.hpp"

namespace window_commands {
// How gtest shows a reply.
inline void PrintTo(const CommandReply& reply, std::ostream* out) {
  *out << (reply.ok ? "ok " : "failed ") << reply.json;
}
}  // namespace window_commands

namespace windowtest {

using namespace std::chrono_literals;
using window_commands::CommandReply;

// Records every call; update_and_relaunch waits until released.
class RecordingPort : public window_commands::WindowPort {
 public:
  // The payload is kept as the JSON text it came in, so a string keeps its quotes: a tab event
  // reads `emit service-navigate-tab "device"`.
  void emit_event(std::string_view event, std::string_view payload_json) override {
    record("emit " + std::string(event) + " " + std::string(payload_json));
  }
  void show_window() override { record("show"); }
  void refresh_menus_with_status(const app::DesktopStatus& status) override {
    // The flag is read at the moment of the call, which lets a test tell a refresh during an
    // update check from one after it. Before watch() it reads "no".
    record(std::string("refresh checking=") + (state_ && state_->update_check_running.load() ? "yes" : "no") +
           " service=" + status.service);
  }
  void exit_application(int code) override { record("exit " + std::to_string(code)); }
  kestrune::Status update_and_relaunch(std::optional<bool> show) override {
    // An absent choice is recorded apart from false: nothing gives "as before", false gives
    // "hidden".
    record(std::string("update_and_relaunch ") + (show ? (*show ? "shown" : "hidden") : "as before"));
    // record() has let go of the lock by now, which it must, as the mutex is not recursive. The
    // call is therefore visible to await_calls before this thread starts to wait.
    std::unique_lock held(lock_);
    changed_.wait(held, [&] { return released_; });
    if (update_failure_) return kestrune::fail(*update_failure_);
    return {};
  }

  // Set this before any command runs: the pointer is read without the lock, and the state must
  // outlive the calls.
  void watch(app::AppState& state) { state_ = &state; }
  // The release lasts. Later updates no longer wait and return the failure given last, so a second
  // call with nullopt turns them into successes.
  void release_updates(std::optional<std::string> failure) {
    std::lock_guard held(lock_);
    update_failure_ = std::move(failure);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> calls() {
    std::lock_guard held(lock_);
    return calls_;
  }
  // Counts calls of every kind since the last clear(), not just updates, and gives up with false
  // after 60 seconds.
  bool await_calls(std::size_t count) {
    std::unique_lock held(lock_);
    return changed_.wait_for(held, 60s, [&] { return calls_.size() >= count; });
  }
  void clear() {
    std::lock_guard held(lock_);
    calls_.clear();
  }

 private:
  void record(std::string call) {
    std::lock_guard held(lock_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }

  // Guards the calls, the release flag and the failure, but not state_.
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  bool released_ = false;
  std::optional<std::string> update_failure_;
  app::AppState* state_ = nullptr;
};

// One reply, delivered from whichever thread.
class Replies {
 public:
  // The function points back at this object, which has to outlive a reply that is still to come.
  window_commands::ReplyFn sink() {
    return [this](CommandReply reply) {
      std::lock_guard held(lock_);
      replies_.push_back(std::move(reply));
      arrived_.notify_all();
    };
  }
  // The index follows the order of arrival, not of dispatch: await(39) returns once 40 replies are
  // in. Nothing is returned if that takes over 60 seconds.
  std::optional<CommandReply> await(std::size_t index = 0) {
    std::unique_lock held(lock_);
    if (!arrived_.wait_for(held, 60s, [&] { return replies_.size() > index; })) return std::nullopt;
    return replies_[index];
  }
  std::size_t count() {
    std::lock_guard held(lock_);
    return replies_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<CommandReply> replies_;
};

// The text is dumped as JSON, quotes and escapes included, so the result can be compared whole
// with a command's reply.
inline CommandReply fails_with(std::string_view text) {
  return {.ok = false, .json = kestrune::json::dump(kestrune::json::Value(text))};
}

// The reply's value; failure texts are JSON strings.
inline kestrune::json::Value value_of(const CommandReply& reply) { return kestrune::json::parse(reply.json).value(); }

// Calls one command and waits for its reply; an empty failure when none came.
inline CommandReply call(window_commands::Dispatcher& dispatcher, std::string_view name,
                         const kestrune::json::Value& args = kestrune::json::Value::object()) {
  Replies replies;
  // A declined name never reaches the sink, so answering here spares the caller the full wait.
  if (!dispatcher.dispatch(name, args, replies.sink())) return {.ok = false, .json = "\"declined\""};
  return replies.await().value_or(CommandReply{.ok = false, .json = "\"no reply\""});
}

}  // namespace windowtest
