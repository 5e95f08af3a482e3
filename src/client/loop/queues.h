#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock.h"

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
// the main cycle takes it without waiting, and its pause ends as soon as
// one is put. requested() turns true with the first request and stays so,
// for transfers under way to watch: they end when it does. Safe between
// threads.
class StopRequest {
 public:
  void Put();
  // True, emptying the slot, when a stop request was waiting.
  bool TryTake();
  // Pauses for d on clock, or until a stop request is put. True when one
  // is waiting (it stays in the slot for TryTake).
  bool PauseFor(Clock& clock, std::chrono::nanoseconds d);
  const std::atomic<bool>& requested() const { return requested_; }
  // Ends the pause under way, or the next one, without a stop: the
  // configuration changed. TakeWake says whether one came, and forgets it.
  void Wake();
  bool TakeWake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool slot_ = false;
  bool wake_ = false;
  std::atomic<bool> requested_{false};
};

}  // namespace agent::loop
