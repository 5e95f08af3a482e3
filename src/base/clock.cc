#include "base/clock.h"

#include <cerrno>
#include <ctime>

namespace agent {
namespace {

std::int64_t ReadClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class SystemClock final : public Clock {
 public:
  std::int64_t WallNanos() override { return ReadClock(CLOCK_REALTIME); }
  std::int64_t MonotonicNanos() override { return ReadClock(CLOCK_MONOTONIC); }
  void SleepFor(std::chrono::nanoseconds d) override {
    if (d.count() <= 0) return;
    timespec req{static_cast<time_t>(d.count() / 1'000'000'000),
                 static_cast<long>(d.count() % 1'000'000'000)};
    timespec rem{};
    // Signals are taken by the watcher thread, but a stray EINTR must not
    // shorten the pause.
    while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
  }
  // std::condition_variable measures on the steady clock, which is
  // CLOCK_MONOTONIC here.
  bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::nanoseconds d, const std::function<bool()>& wake) override {
    return cv.wait_for(lock, d, wake);
  }
};

}  // namespace

bool Clock::WaitFor(std::condition_variable&, std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds d,
                    const std::function<bool()>& wake) {
  if (wake()) return true;
  lock.unlock();
  SleepFor(d);
  lock.lock();
  return wake();
}

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace agent
