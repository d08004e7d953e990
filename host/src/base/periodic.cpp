/*
 * Runs a callback on its own thread, with the timed wait on a stop token as the pause between
 * passes. `stop` requests the stop, joins the thread, and only then reads a shared flag that tells
 * a normal end from a thread that died in a pass. Destruction and move assignment go through the
 * same `stop` and discard its result.
 */
#include "base/periodic.hpp"

#include <atomic>
#include <utility>

namespace kestrune {

struct PeriodicWorker::Running {
  StopToken stop;
  std::shared_ptr<std::atomic<bool>> ended_normally = std::make_shared<std::atomic<bool>>(false);
  OwnedThread thread;
};

Result<PeriodicWorker> PeriodicWorker::start(std::string name, std::chrono::milliseconds period, First first,
                                             std::function<void()> pass) {
  auto running = std::make_unique<Running>();
  // The lambda copies the token and the flag pointer instead of referring to `Running`, so the
  // thread does not depend on that object's lifetime.
  auto thread = OwnedThread::start(std::move(name), [stop = running->stop, ended = running->ended_normally, period,
                                                     first, pass = std::move(pass)] {
    if (first == First::after_period && stop.wait_for(period)) {
      ended->store(true);
      return;
    }
    do {
      pass();
    } while (!stop.wait_for(period));
    ended->store(true);
  });
  if (!thread) return fail(thread.error());
  running->thread = std::move(*thread);
  PeriodicWorker worker;
  worker.running_ = std::move(running);
  return worker;
}

PeriodicWorker::PeriodicWorker() = default;
PeriodicWorker::PeriodicWorker(PeriodicWorker&&) noexcept = default;

PeriodicWorker& PeriodicWorker::operator=(PeriodicWorker&& other) noexcept {
  if (this != &other) {
    (void)stop(std::chrono::steady_clock::now() + OwnedThread::default_join_timeout);
    running_ = std::move(other.running_);
  }
  return *this;
}

PeriodicWorker::~PeriodicWorker() { (void)stop(std::chrono::steady_clock::now() + OwnedThread::default_join_timeout); }

Status PeriodicWorker::stop(std::chrono::steady_clock::time_point deadline) {
  if (!running_) return {};
  // Emptying `running_` first makes a second call return success, even when this one fails.
  std::unique_ptr<Running> running = std::move(running_);
  running->stop.request_stop();
  const std::string name = running->thread.name();
  if (auto joined = running->thread.join_until(deadline); !joined) return joined;
  if (!running->ended_normally->load()) return fail("thread " + name + " ended early");
  return {};
}

}  // namespace kestrune
