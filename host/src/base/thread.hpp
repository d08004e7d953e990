// Owned threads: every thread of the host library is started here, named,
// ends alone when its body panics, and is joined by its owner with a
// deadline.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace kestrune {

// Ends the calling thread's work for good: the state it would touch is no
// longer trustworthy. Locks of `Guarded` it holds are poisoned as it unwinds;
// an owned thread catches it, reports `message` and ends alone.
[[noreturn]] void panic(std::string_view message);

// How a thread ended early: its body failed, or it missed its owner's join
// deadline.
enum class ThreadEnd { panicked, missed_deadline };

// What the facility asks of higher layers. Either may be null: threads then
// stay unnamed, and reports go to standard error.
struct ThreadHooks {
  // Names the calling thread for debuggers and process listings.
  void (*name_current)(std::string_view name) = nullptr;
  // Records that thread `name` ended early, with `message`.
  void (*report)(ThreadEnd end, std::string_view name, std::string_view message) = nullptr;
};

// Installs the hooks for threads started from now on.
void set_thread_hooks(ThreadHooks hooks);

// The failure text of a thread that could not be started.
inline constexpr std::string_view text_spawn_failed = "failed to spawn thread";

// A started thread and the one place that joins it. Destroying a thread that
// still runs joins it with `default_join_timeout`.
class OwnedThread {
 public:
  static constexpr std::chrono::milliseconds default_join_timeout{10'000};

  // Starts `body` on a thread called `name`; "failed to spawn thread" when
  // the system refuses one.
  static Result<OwnedThread> start(std::string name, std::function<void()> body);

  OwnedThread() = default;
  OwnedThread(OwnedThread&&) noexcept = default;
  // Joins the thread this one held before taking `other`'s.
  OwnedThread& operator=(OwnedThread&& other) noexcept;
  ~OwnedThread();

  [[nodiscard]] const std::string& name() const;
  // True once the body returned or panicked (and always for an empty one).
  [[nodiscard]] bool finished() const;
  // Waits for the thread however long it takes: for an owner whose thread
  // uses what lives on the owner's stack.
  void join();
  // Waits for the thread until `deadline`. A thread still running then is
  // reported through the hook and given up ("thread NAME did not end in
  // time"); the owner no longer holds it either way.
  Status join_until(std::chrono::steady_clock::time_point deadline);

 private:
  struct Ending;
  std::string name_;
  std::thread thread_;
  // Shared with the running body, which marks it when it ends.
  std::shared_ptr<Ending> ending_;
};

// The owner of a changing set of threads, such as one per connection:
// finished ones are joined as new ones start, the rest at shutdown. Safe to
// use from several threads.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Joins the finished threads, then starts a new one.
  Status start(std::string name, std::function<void()> body);
  // Joins every thread by `deadline`; the texts of those that missed it,
  // joined with "; ".
  Status join_until(std::chrono::steady_clock::time_point deadline);
  // Joins the threads that have finished; the number still held.
  std::size_t reap();

 private:
  // Only around changes of the list, never across a join of a running thread.
  std::mutex lock_;
  std::vector<OwnedThread> threads_;
};

// Threads one function starts, names and joins before it returns, such as
// a worker per slot: each may use what lives on the caller's stack, so
// they are joined without a deadline. Destroying the group joins them.
class FanOut {
 public:
  FanOut() = default;
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;
  ~FanOut() { (void)join(); }

  // Starts `body` on a thread called `name`; "failed to spawn thread" when
  // the system refuses one.
  Status start(std::string name, std::function<void()> body);
  // Waits for every thread started; for each, in the order started, true
  // when its body returned and false when it panicked.
  std::vector<bool> join();

 private:
  struct Member {
    OwnedThread thread;
    std::shared_ptr<bool> completed;
  };
  std::vector<Member> members_;
};

}  // namespace kestrune
