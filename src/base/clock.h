#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace agent {

// Wall time, monotonic time and pauses, behind one seam so that tests can
// drive time by hand instead of sleeping.
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as nanoseconds since the Unix epoch.
  virtual std::int64_t WallNanos() = 0;
  // A monotonic reading in nanoseconds; only differences mean anything.
  virtual std::int64_t MonotonicNanos() = 0;
  // Pauses the calling thread for the given time.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  // Waits until wake() holds or d has passed on this clock. The caller holds
  // lock on the mutex that guards what wake() reads, and whoever changes
  // that notifies cv. Returns wake(). The default looks, pauses with
  // SleepFor without the lock, and looks again: right for clocks whose
  // pause only moves their own time on.
  virtual bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::chrono::nanoseconds d, const std::function<bool()>& wake);
};

// The process's real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC, nanosleep).
Clock& RealClock();

}  // namespace agent
