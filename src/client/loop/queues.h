#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace agent::loop {

// signalsChan: a one-slot queue of signal numbers. The relay puts without
// waiting (a signal that finds the slot full is dropped); the watcher takes,
// waiting until a signal is there. Safe between threads.
class SignalQueue {
 public:
  // Returns false, dropping signo, when the slot is full.
  bool TryPut(int signo);
  // Waits for a signal and takes it.
  int Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> slot_;
};

// done: a one-slot queue holding the stop request. The watcher puts once;
// the main cycle takes without waiting.
class StopRequest {
 public:
  void Put() { slot_.store(true); }
  // True, emptying the slot, when a stop request was waiting.
  bool TryTake() { return slot_.exchange(false); }

 private:
  std::atomic<bool> slot_{false};
};

}  // namespace agent::loop
