#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace agent::testing {

// A clock that moves only when a test moves it, so that time bounds are
// reached without waiting. Safe to read on one thread while another moves
// it. Optionally every reading of the monotonic time first moves it on by a
// step, for code that reads the clock on its own schedule (a transfer's
// progress callback) where the test has no event to wait for.
class ManualClock final : public Clock {
 public:
  // Wall time is this fixed point (2023-11-14T22:13:20Z) plus the monotonic
  // time.
  static constexpr std::int64_t kWallStart = 1'700'000'000'000'000'000;

  std::int64_t WallNanos() override { return kWallStart + now_.load(); }
  std::int64_t MonotonicNanos() override {
    readings_.fetch_add(1);
    const std::int64_t step = step_.load();
    return now_.fetch_add(step) + step;
  }
  void SleepFor(std::chrono::nanoseconds d) override { Advance(d); }

  void Advance(std::chrono::nanoseconds d) { now_.fetch_add(d.count()); }
  void set_step_per_reading(std::chrono::nanoseconds step) { step_.store(step.count()); }
  // How often the monotonic time has been read.
  std::int64_t readings() const { return readings_.load(); }

 private:
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::int64_t> step_{0};
  std::atomic<std::int64_t> readings_{0};
};

}  // namespace agent::testing
