#pragma once

#include <chrono>
#include <cstdint>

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
};

// The process's real clocks (CLOCK_REALTIME, CLOCK_MONOTONIC, nanosleep).
Clock& RealClock();

}  // namespace agent
