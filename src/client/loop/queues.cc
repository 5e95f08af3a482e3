#include "client/loop/queues.h"

#include <utility>

namespace agent::loop {

bool SignalQueue::TryPut(int signo) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (slot_) return false;
    slot_ = signo;
  }
  cv_.notify_one();
  return true;
}

int SignalQueue::Take() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return slot_.has_value(); });
  const int signo = *slot_;
  slot_.reset();
  return signo;
}

void StopRequest::Put() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    slot_ = true;
    requested_.store(true);
  }
  cv_.notify_all();
}

bool StopRequest::TryTake() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(slot_, false);
}

bool StopRequest::PauseFor(Clock& clock, std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  clock.WaitFor(cv_, lock, d, [this] { return slot_ || wake_; });
  return slot_;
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
