#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/random.h"
#include "http/retry_after.h"

namespace agent::loop {

using http::kRetryAfterMax;
using http::ParseRetryAfter;
using http::RetryAfter;

// The mean pause between two plan requests.
inline constexpr std::chrono::nanoseconds kPollCycle = std::chrono::seconds(10);
// Each pause is drawn evenly from kPollCycle less to kPollCycle more than
// this. Devices that start together (power returning to a site) drift apart
// by about a second every cycle, without slowing the mean poll rate.
inline constexpr std::chrono::nanoseconds kPollSpread = std::chrono::seconds(1);
// Consecutive failed plan requests without Retry-After double the pause
// from kPollCycle up to this.
inline constexpr std::chrono::nanoseconds kBackoffMax = std::chrono::minutes(5);

// Why a pause lasts as long as it does.
enum class PauseReason { kCycle, kRetryAfter, kBackoff };

struct Pause {
  std::chrono::nanoseconds length{0};
  PauseReason reason = PauseReason::kCycle;
};

// How long the main cycle waits before each plan request. Owned by the main
// cycle; not thread-safe.
class PollSchedule {
 public:
  explicit PollSchedule(Random& random) : random_(random) {}

  // Before the first plan request: an even draw from the whole cycle, so
  // that devices started together do not poll together.
  std::chrono::nanoseconds First();

  // After a plan request. ok: it was answered (a plan, changed or not).
  // Otherwise status is the HTTP status of a failed answer (0 for none)
  // and retry_after the Retry-After it carried, if it was understood; it is
  // obeyed for 429 and 503 only. A success ends the backoff; a failure
  // without an obeyed Retry-After doubles it, each pause drawn evenly from
  // three quarters of its step up to the step, capped at kBackoffMax. No
  // pause is shorter than a normal cycle's.
  Pause After(bool ok, long status, const std::optional<RetryAfter>& retry_after);

  // Forgets the failures so far (the configuration changed: perhaps the
  // plan service too).
  void Reset() { failures_ = 0; }

 private:
  std::chrono::nanoseconds Cycle();

  Random& random_;
  int failures_ = 0;  // consecutive failed plan requests
};

}  // namespace agent::loop
