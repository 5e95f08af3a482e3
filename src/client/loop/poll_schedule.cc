/*
 * Draws the pauses of the main cycle from a Random, keeping a count of consecutive failed plan
 * requests. First is called once before polling; After is called after each request and both
 * resets and grows that count.
 */
#include "client/loop/poll_schedule.h"

#include <algorithm>

namespace agent::loop {
namespace {

using std::chrono::duration_cast;
using std::chrono::nanoseconds;
using std::chrono::seconds;

}  // namespace

nanoseconds PollSchedule::First() {
  return duration_cast<nanoseconds>(kPollCycle * random_.Uniform());
}

nanoseconds PollSchedule::Cycle() {
  // With kPollCycle 10 s and kPollSpread 1 s, a draw of 0 gives 9 s, 0.5 gives 10 s, and near 1
  // gives just under 11 s.
  return kPollCycle - kPollSpread + duration_cast<nanoseconds>(2 * kPollSpread * random_.Uniform());
}

Pause PollSchedule::After(bool ok, long status, const std::optional<RetryAfter>& retry_after) {
  if (ok) {
    failures_ = 0;
    return {Cycle(), PauseReason::kCycle};
  }
  failures_ = std::min(failures_ + 1, 30);  // 2^29 cycles are far past kBackoffMax
  const nanoseconds cycle = Cycle();
  if (http::AsksForPause(status) && retry_after) {
    // A Retry-After no longer than this cycle's draw, a past date at 0 included, waits only the
    // normal cycle.
    if (retry_after->wait <= cycle) return {cycle, PauseReason::kCycle};
    return {retry_after->wait, PauseReason::kRetryAfter};
  }
  if (failures_ == 1) return {cycle, PauseReason::kCycle};
  const nanoseconds step = std::min<nanoseconds>(kPollCycle * (std::int64_t{1} << (failures_ - 1)), kBackoffMax);
  // Three failures give a step of 40 s, so the pause runs from 30 to 40 s; a draw of 0.5 gives 35
  // s.
  const nanoseconds drawn = step * 3 / 4 + duration_cast<nanoseconds>(step / 4 * random_.Uniform());
  return {std::max(drawn, cycle), PauseReason::kBackoff};
}

}  // namespace agent::loop
