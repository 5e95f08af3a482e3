#include "client/loop/poll_schedule.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/scripted_random.h"

namespace agent::loop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::ScriptedRandom;

TEST(PollScheduleTest, FirstPollIsDrawnFromTheWholeCycle) {
  ScriptedRandom random({0.0, 0.25, 0.999999});
  PollSchedule schedule(random);
  EXPECT_EQ(schedule.First(), seconds(0));
  EXPECT_EQ(schedule.First(), milliseconds(2500));
  const auto last = schedule.First();
  EXPECT_LT(last, kPollCycle);
  EXPECT_GT(last, milliseconds(9999));
}

TEST(PollScheduleTest, PausesKeepTheCycleWithinTheSpread) {
  ScriptedRandom random({0.0, 0.5, 0.999999});
  PollSchedule schedule(random);
  const Pause low = schedule.After(true, 200, std::nullopt);
  const Pause mid = schedule.After(true, 200, std::nullopt);
  const Pause high = schedule.After(true, 200, std::nullopt);
  EXPECT_EQ(low.length, seconds(9));
  EXPECT_EQ(mid.length, seconds(10));
  EXPECT_LT(high.length, seconds(11));
  EXPECT_GT(high.length, milliseconds(10999));
  for (const Pause& p : {low, mid, high}) EXPECT_EQ(p.reason, PauseReason::kCycle);
}

// With the draw at its top each backoff pause is its whole step: 10 s (a
// normal cycle), 20, 40, 80, 160, then 300 s for ever; at its bottom three
// quarters of it. A success starts again.
TEST(PollScheduleTest, BackoffDoublesToItsCapAndASuccessResetsIt) {
  for (const double draw : {0.0, 0.999999999}) {
    SCOPED_TRACE(draw);
    ScriptedRandom random({draw});
    PollSchedule schedule(random);
    const int steps[] = {10, 20, 40, 80, 160, 300, 300, 300};
    for (const int step : steps) {
      const Pause p = schedule.After(false, 0, std::nullopt);
      // The first failure waits a normal cycle: 9 to 11 s.
      const auto want = step == 10    ? std::chrono::nanoseconds(seconds(draw == 0.0 ? 9 : 11))
                        : draw == 0.0 ? std::chrono::nanoseconds(seconds(step) * 3 / 4)
                                      : std::chrono::nanoseconds(seconds(step));
      EXPECT_NEAR(p.length.count(), want.count(), 1e3) << "step " << step;
      EXPECT_EQ(p.reason, step == 10 ? PauseReason::kCycle : PauseReason::kBackoff);
    }
    for (int i = 0; i < 40; ++i) EXPECT_LE(schedule.After(false, 503, std::nullopt).length, kBackoffMax);
    EXPECT_EQ(schedule.After(true, 200, std::nullopt).reason, PauseReason::kCycle);
    EXPECT_EQ(schedule.After(false, 0, std::nullopt).reason, PauseReason::kCycle);
    EXPECT_EQ(schedule.After(false, 0, std::nullopt).reason, PauseReason::kBackoff);
    schedule.Reset();
    EXPECT_EQ(schedule.After(false, 0, std::nullopt).reason, PauseReason::kCycle);
  }
}

TEST(PollScheduleTest, RetryAfterIsObeyedOnlyFor429And503) {
  ScriptedRandom random;  // every pause drawn at the middle: 10 s
  PollSchedule schedule(random);
  const RetryAfter thirty{seconds(30), false};
  for (const long status : {429L, 503L}) {
    const Pause p = schedule.After(false, status, thirty);
    EXPECT_EQ(p.length, seconds(30));
    EXPECT_EQ(p.reason, PauseReason::kRetryAfter);
  }
  // Another status: the header means nothing, the backoff goes on (third
  // failure in a row: 40 s drawn at the middle of its top quarter).
  const Pause other = schedule.After(false, 500, thirty);
  EXPECT_EQ(other.reason, PauseReason::kBackoff);
  EXPECT_EQ(other.length, seconds(35));
  // Shorter than a cycle, or a date gone by: a normal cycle, never less.
  EXPECT_EQ(schedule.After(false, 503, RetryAfter{seconds(0), false}).length, seconds(10));
  EXPECT_EQ(schedule.After(false, 429, RetryAfter{seconds(3), false}).reason, PauseReason::kCycle);
  // The longest obeyed.
  EXPECT_EQ(schedule.After(false, 503, RetryAfter{seconds(600), true}).length, kRetryAfterMax);
}

}  // namespace
}  // namespace agent::loop
