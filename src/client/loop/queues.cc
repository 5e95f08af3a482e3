#include "client/loop/queues.h"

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

}  // namespace agent::loop
