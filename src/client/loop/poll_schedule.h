#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/random.h"

namespace agent::loop {

// The mean pause between two plan requests.
inline constexpr std::chrono::nanoseconds kPollCycle = std::chrono::seconds(10);
// Each pause is drawn evenly from kPollCycle less to kPollCycle more than
// this. Devices that start together (power returning to a site) drift apart
// by about a second every cycle, without slowing the mean poll rate.
inline constexpr std::chrono::nanoseconds kPollSpread = std::chrono::seconds(1);
// The longest wait a Retry-After of the plan service or a media server can
// impose; a longer one is cut to it.
inline constexpr std::chrono::nanoseconds kRetryAfterMax = std::chrono::minutes(10);
// Consecutive failed plan requests without Retry-After double the pause
// from kPollCycle up to this.
inline constexpr std::chrono::nanoseconds kBackoffMax = std::chrono::minutes(5);

// A Retry-After header value understood: how long to wait from now.
struct RetryAfter {
  std::chrono::seconds wait{0};  // at most kRetryAfterMax; 0 for a date in the past
  bool cut = false;              // the value asked for more than kRetryAfterMax
};

// Reads a Retry-After value: a whole number of seconds, or an HTTP date (the
// IMF-fixdate form, and the RFC 850 and asctime forms that recipients must
// accept too), taken relative to now_unix. Nothing for any other text
// (a sign, a fraction, a date with a bad field, blanks inside).
std::optional<RetryAfter> ParseRetryAfter(std::string_view value, std::int64_t now_unix);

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
