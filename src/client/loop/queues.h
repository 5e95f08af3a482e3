#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"

namespace agent::loop {

// How long the main cycle, on finding a stop that the relay put while the
// watcher was busy (with a reload), waits for the watcher to log it before
// it logs "Exiting main loop" itself. Keeps the lines in their order when
// the reload ends soon; a reload that hangs delays the stop by this much.
inline constexpr std::chrono::nanoseconds kStopWatcherWait = std::chrono::milliseconds(500);

// signalsChan: the signals the relay hands to the watcher. A stop signal
// (SIGINT or SIGTERM) is a state, not a message: the first one is kept
// until the watcher takes it, later ones change nothing, and it is taken
// before any other signal waiting, so no reload can displace or delay it.
// Any other signal waits in arrival order, one of each number: a repeat of
// one still waiting merges into it (a reload not yet begun reads the file
// as it is then anyway). Nothing is ever dropped for want of room. Safe
// between threads.
class SignalQueue {
 public:
  // Never waits. True when the watcher is waiting in Take at this moment,
  // so that it takes signo at once; false when it is busy (re-reading the
  // configuration) or has ended.
  bool Put(int signo);
  // Waits for a signal and takes it: the stop first, once there.
  int Take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> stop_;  // the first stop signal, until taken
  bool stop_seen_ = false;   // a stop signal came; later ones change nothing
  std::vector<int> others_;  // in arrival order, no number twice
  bool waiting_ = false;     // the watcher waits in Take
};

// done: the stop request, a state that only grows. Put by the watcher once
// it has logged the stop, or earlier by the relay when the watcher cannot
// take the signal at once. From the first put on, requested() is true for
// good: the main cycle's pause ends, and transfers under way, which watch
// it, end too. Safe between threads.
class StopRequest {
 public:
  // The watcher's put: the request, and word that the watcher has logged it
  // ("Exiting singnal handler") and ends.
  void Put();
  // The relay's put, for a stop signal that the watcher is too busy to take:
  // the request holds at once, as after Put; the watcher's lines about it
  // are still to come.
  void PutAhead();
  bool Requested() const { return requested_.load(); }
  // True once the watcher has put the request (Put, not PutAhead alone).
  bool PutByWatcher();
  // Waits at most bound on clock until the watcher has put the request.
  // True when it has.
  bool AwaitWatcher(Clock& clock, std::chrono::nanoseconds bound);
  // Pauses for d on clock, or until the request is put. True when it has
  // been.
  bool PauseFor(Clock& clock, std::chrono::nanoseconds d);
  const std::atomic<bool>& requested() const { return requested_; }
  // Ends the pause under way, or the next one, without a stop: the
  // configuration changed. TakeWake says whether one came, and forgets it.
  void Wake();
  bool TakeWake();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool by_watcher_ = false;
  bool wake_ = false;
  std::atomic<bool> requested_{false};
};

}  // namespace agent::loop
