#include "process/child_reaper.hpp"

#include <cerrno>
#include <mutex>
#include <optional>
#include <poll.h>
#include <utility>
#include <vector>

#include "base/thread.hpp"
#include "platform/events.hpp"
#include "platform/platform.hpp"

namespace child_reaper {
namespace {

using namespace std::chrono_literals;

// A child whose exit cannot be watched through a descriptor (the process
// ran out of them) is looked at this often instead.
constexpr int unwatched_reap_step_ms = 1'000;
constexpr std::string_view reaper_thread_name = "child-reaper";

// A child and the descriptor that turns readable when it exits.
struct Adopted {
  owned_command::Child child;
  std::optional<platform::ProcessExit> exit;
};

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { (void)drain(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout); }

  kestrune::Status adopt(owned_command::Child child) {
    std::lock_guard guard(lock_);
    // Out of descriptors the reaper still reaps, on its timer, as it does
    // a child without an exit descriptor; a later adoption tries again.
    if (!wake_) {
      if (auto wake = platform::WakeUp::create()) wake_.emplace(std::move(*wake));
    }
    auto exit = platform::ProcessExit::watch(child.id());
    children_.push_back(Adopted{std::move(child), exit ? std::optional(std::move(*exit)) : std::nullopt});
    if (running_) {
      // The thread polls the descriptors it had; it takes the new one in,
      // at once when woken, else at its next step.
      if (wake_) wake_->notify();
      return {};
    }
    // The previous thread, if any, has left its loop: replacing it joins it
    // at once.
    auto started = kestrune::OwnedThread::start(std::string(reaper_thread_name), [this] { run(); });
    if (!started) {
      children_.pop_back();
      return kestrune::fail(started.error());
    }
    thread_ = std::move(*started);
    running_ = true;
    return {};
  }

  kestrune::Status drain(std::chrono::steady_clock::time_point deadline) {
    kestrune::OwnedThread joining;
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
      if (wake_) wake_->notify();
      joining = std::move(thread_);
    }
    auto joined = joining.join_until(deadline);
    std::lock_guard guard(lock_);
    // Only now, with the thread gone, are the descriptors it polled closed.
    // Dropping a child reaps it if it has exited meanwhile; it never blocks.
    children_.clear();
    stopping_ = false;
    running_ = false;
    if (wake_) wake_->clear();
    return joined;
  }

  std::size_t pending() {
    std::lock_guard guard(lock_);
    return children_.size();
  }

 private:
  // Waits in one poll for any child's exit and for the wake-up; no timer
  // unless a child has no exit descriptor.
  void run() {
    std::unique_lock guard(lock_);
    std::vector<pollfd> fds;
    while (!stopping_) {
      // A child whose wait fails has nothing left to reap.
      std::erase_if(children_, [](Adopted& adopted) {
        auto exited = adopted.child.try_wait();
        return !exited || exited->has_value();
      });
      if (children_.empty()) break;
      fds.clear();
      bool unwatched = !wake_;
      if (wake_) fds.push_back(pollfd{wake_->fd(), POLLIN, 0});
      for (const Adopted& adopted : children_) {
        if (adopted.exit) fds.push_back(pollfd{adopted.exit->fd(), POLLIN, 0});
        else unwatched = true;
      }
      // Children are only removed by this thread and their descriptors
      // closed only once it has ended, so they stay open while it polls.
      guard.unlock();
      (void)::poll(fds.data(), fds.size(), unwatched ? unwatched_reap_step_ms : -1);
      guard.lock();
      if (wake_) wake_->clear();
    }
    running_ = false;
  }

  // Guards the children, the wake-up and the flags; never held across the
  // poll.
  std::mutex lock_;
  std::optional<platform::WakeUp> wake_;
  std::vector<Adopted> children_;
  bool running_ = false;
  bool stopping_ = false;
  kestrune::OwnedThread thread_;
};

Reaper& reaper() {
  static Reaper instance;
  return instance;
}

}  // namespace

kestrune::Status adopt(owned_command::Child child) { return reaper().adopt(std::move(child)); }

kestrune::Status drain(std::chrono::steady_clock::time_point deadline) { return reaper().drain(deadline); }

std::size_t pending() { return reaper().pending(); }

}  // namespace child_reaper
