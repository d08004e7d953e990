#include "process/child_reaper.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/thread.hpp"

namespace child_reaper {
namespace {

using namespace std::chrono_literals;

// How soon an exited child is reaped; one thread serves every child, so it
// polls them instead of blocking on one.
constexpr std::chrono::milliseconds reap_step = 20ms;
constexpr std::string_view reaper_thread_name = "child-reaper";

class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper() { (void)drain(std::chrono::steady_clock::now() + kestrune::OwnedThread::default_join_timeout); }

  kestrune::Status adopt(owned_command::Child child) {
    std::lock_guard guard(lock_);
    children_.push_back(std::move(child));
    if (running_) return {};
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
      wake_.notify_all();
      joining = std::move(thread_);
    }
    auto joined = joining.join_until(deadline);
    std::lock_guard guard(lock_);
    // Dropping a child reaps it if it has exited meanwhile; it never blocks.
    children_.clear();
    stopping_ = false;
    running_ = false;
    return joined;
  }

  std::size_t pending() {
    std::lock_guard guard(lock_);
    return children_.size();
  }

 private:
  void run() {
    std::unique_lock guard(lock_);
    while (!stopping_ && !children_.empty()) {
      // A child whose wait fails has nothing left to reap.
      std::erase_if(children_, [](owned_command::Child& child) {
        auto exited = child.try_wait();
        return !exited || exited->has_value();
      });
      if (children_.empty()) break;
      wake_.wait_for(guard, reap_step, [this] { return stopping_; });
    }
    running_ = false;
  }

  // Guards the children and the flags; never held across a blocking wait
  // for a child.
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<owned_command::Child> children_;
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
