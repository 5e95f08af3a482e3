/*
 * Both classes guard their state with one mutex and wake waiters through its condition variable.
 * SignalQueue carries signals from the relay to the watcher. StopRequest carries the stop and
 * configuration wakes to the main cycle's pauses and to the watcher's wait.
 */
#include "client/loop/queues.h"

#include <signal.h>

#include <algorithm>
#include <utility>

namespace agent::loop {

bool SignalQueue::Put(int signo) {
  bool waiting = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiting = waiting_;
    if (signo == SIGINT || signo == SIGTERM) {
      // stop_seen_ stays true after Take clears stop_, so a stop signal that comes after the first
      // one was taken is never queued again.
      if (!stop_seen_) stop_ = signo;
      stop_seen_ = true;
    } else if (std::find(others_.begin(), others_.end(), signo) == others_.end()) {
      others_.push_back(signo);
    }
  }
  cv_.notify_one();
  return waiting;
}

int SignalQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  // Set under the lock before waiting, so a Put that sees it true knows this Take will return its
  // signal.
  waiting_ = true;
  cv_.wait(lock, [this] { return stop_.has_value() || !others_.empty(); });
  waiting_ = false;
  if (stop_) {
    const int signo = *stop_;
    stop_.reset();
    return signo;
  }
  const int signo = others_.front();
  others_.erase(others_.begin());
  return signo;
}

void StopRequest::Put() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    by_watcher_ = true;
    // Stored under mu_ so that a PauseFor between checking its predicate and starting to wait
    // cannot miss it.
    requested_.store(true);
  }
  cv_.notify_all();
}

void StopRequest::PutAhead() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requested_.store(true);
  }
  cv_.notify_all();
}

bool StopRequest::PutByWatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  return by_watcher_;
}

bool StopRequest::AwaitWatcher(Clock& clock, std::chrono::nanoseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return clock.WaitFor(cv_, lock, bound, [this] { return by_watcher_; });
}

bool StopRequest::PauseFor(Clock& clock, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // wake_ is left set for TakeWake to clear. A wake alone returns false, so the cycle goes on
  // without stopping.
  clock.WaitFor(cv_, lock, d, [this] { return requested_.load() || wake_; });
  return requested_.load();
}

void StopRequest::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

bool StopRequest::TakeWake() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(wake_, false);
}

}  // namespace agent::loop
