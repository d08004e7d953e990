/*
 * Runs functions on named threads and sees to it that a started thread ends up joined or, past its
 * deadline, detached. OwnedThread::start wraps the body so that an exception is reported on that
 * thread, then marks a shared Ending; finished and join_until read that mark, because std::thread
 * has no timed join. ThreadGroup guards its list with a lock for callers on several threads, while
 * FanOut has no lock and waits without a deadline. The two hooks are process-wide atomics.
 */
#include "base/thread.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace kestrune {
namespace {

constexpr std::string_view text_unknown_failure = "unknown failure";

std::atomic<void (*)(std::string_view)> name_hook{nullptr};
std::atomic<void (*)(ThreadEnd, std::string_view, std::string_view)> report_hook{nullptr};

void report(ThreadEnd end, std::string_view name, std::string_view message) {
  if (auto hook = report_hook.load(std::memory_order_acquire)) {
    hook(end, name, message);
    return;
  }
  // A missed-deadline message already names the thread, so only a panic gets the prefix.
  std::string line = end == ThreadEnd::panicked ? "thread '" + std::string(name) + "' panicked: " : std::string();
  line.append(message).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// "thread NAME did not end in time"
std::string missed_deadline(std::string_view name) { return "thread " + std::string(name) + " did not end in time"; }

}  // namespace

// Needs a handler further up, such as the one in OwnedThread::start: an exception that leaves the
// function of a plain std::thread ends the process.
void panic(std::string_view message) { throw std::runtime_error(std::string(message)); }

// The two stores are separate, so a thread may briefly see one new hook and one old. The report
// hook is looked up at each report, so threads already running use the new one too.
void set_thread_hooks(ThreadHooks hooks) {
  name_hook.store(hooks.name_current, std::memory_order_release);
  report_hook.store(hooks.report, std::memory_order_release);
}

struct OwnedThread::Ending {
  std::mutex lock;
  std::condition_variable ended;
  bool done = false;

  void mark() {
    // The flag changes under the lock, so a waiter cannot miss the wake-up between testing it and
    // going to sleep.
    std::lock_guard guard(lock);
    done = true;
    ended.notify_all();
  }
};

Result<OwnedThread> OwnedThread::start(std::string name, std::function<void()> body) {
  OwnedThread owned;
  owned.name_ = std::move(name);
  owned.ending_ = std::make_shared<Ending>();
  try {
    // The thread gets its own name and its own share of the mark, and no pointer to `owned`, which
    // is moved away on return and may be gone before a detached body ends.
    owned.thread_ = std::thread([name = owned.name_, ending = owned.ending_, body = std::move(body)] {
      if (auto hook = name_hook.load(std::memory_order_acquire)) hook(name);
      // A failure of the body ends this thread alone; locks it held were
      // poisoned while it unwound.
      try {
        body();
      } catch (const std::exception& e) {
        report(ThreadEnd::panicked, name, e.what());
      } catch (...) {
        report(ThreadEnd::panicked, name, text_unknown_failure);
      }
      // Reached after either handler, so a failed body counts as ended too, and its report has
      // been made by then.
      ending->mark();
    });
  } catch (const std::system_error&) {
    return fail(std::string(text_spawn_failed));
  }
  return owned;
}

// Assigning over a joinable std::thread ends the process, so the old thread is joined or detached
// first. This can block for the whole default timeout.
OwnedThread& OwnedThread::operator=(OwnedThread&& other) noexcept {
  if (this != &other) {
    (void)join_until(std::chrono::steady_clock::now() + default_join_timeout);
    name_ = std::move(other.name_);
    thread_ = std::move(other.thread_);
    ending_ = std::move(other.ending_);
  }
  return *this;
}

OwnedThread::~OwnedThread() { (void)join_until(std::chrono::steady_clock::now() + default_join_timeout); }

const std::string& OwnedThread::name() const { return name_; }

bool OwnedThread::finished() const {
  // A default-constructed or moved-from object has no mark.
  if (!ending_) return true;
  std::lock_guard guard(ending_->lock);
  return ending_->done;
}

void OwnedThread::join() {
  if (!thread_.joinable()) return;
  thread_.join();
}

Status OwnedThread::join_until(std::chrono::steady_clock::time_point deadline) {
  if (!thread_.joinable()) return {};
  bool done = false;
  {
    std::unique_lock guard(ending_->lock);
    // The flag is tested before any wait, so a body that has already ended is joined even when the
    // deadline has passed.
    done = ending_->ended.wait_until(guard, deadline, [&] { return ending_->done; });
  }
  if (done) {
    // The body has returned: only the thread's own exit is left.
    thread_.join();
    return {};
  }
  // The one place a thread is let go: it missed its owner's deadline, and
  // waiting for ever would hang the owner's shutdown. It keeps its own
  // share of what it uses.
  thread_.detach();
  std::string missed = missed_deadline(name_);
  report(ThreadEnd::missed_deadline, name_, missed);
  return fail(std::move(missed));
}

Status ThreadGroup::start(std::string name, std::function<void()> body) {
  (void)reap();
  auto thread = OwnedThread::start(std::move(name), std::move(body));
  if (!thread) return fail(thread.error());
  std::lock_guard guard(lock_);
  threads_.push_back(std::move(*thread));
  return {};
}

std::size_t ThreadGroup::reap() {
  // Filled under the lock but emptied after it, so the joins do not hold up other users of the
  // group.
  std::vector<OwnedThread> finished;
  std::size_t held = 0;
  {
    std::lock_guard guard(lock_);
    std::erase_if(threads_, [&](OwnedThread& thread) {
      if (!thread.finished()) return false;
      finished.push_back(std::move(thread));
      return true;
    });
    held = threads_.size();
  }
  // Their bodies have returned, so these joins are immediate.
  finished.clear();
  return held;
}

Status ThreadGroup::join_until(std::chrono::steady_clock::time_point deadline) {
  std::vector<OwnedThread> joining;
  {
    std::lock_guard guard(lock_);
    // Takes the whole list at once, leaving the lock free during the waits. A thread started after
    // this stays in the group for a later call.
    joining.swap(threads_);
  }
  std::string missed;
  // All share one deadline: with three stuck threads and 5 seconds left, the first uses up the 5
  // seconds and the other two are given up at once.
  for (OwnedThread& thread : joining) {
    if (auto joined = thread.join_until(deadline); !joined) missed += (missed.empty() ? "" : "; ") + joined.error();
  }
  if (!missed.empty()) return fail(missed);
  return {};
}

Status FanOut::start(std::string name, std::function<void()> body) {
  // Written by the thread before it ends and read after the join, so the
  // join orders the two.
  auto completed = std::make_shared<bool>(false);
  // When the body throws, the assignment is skipped and the exception goes on to the handler in
  // OwnedThread::start, so the flag stays false.
  auto thread = OwnedThread::start(std::move(name), [completed, body = std::move(body)] {
    body();
    *completed = true;
  });
  if (!thread) return fail(thread.error());
  members_.push_back(Member{std::move(*thread), std::move(completed)});
  return {};
}

std::vector<bool> FanOut::join() {
  std::vector<bool> completed;
  completed.reserve(members_.size());
  for (Member& member : members_) {
    member.thread.join();
    completed.push_back(*member.completed);
  }
  // With the list empty, a repeated join, such as the destructor's, returns at once with no
  // results.
  members_.clear();
  return completed;
}

}  // namespace kestrune
