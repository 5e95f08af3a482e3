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

// 2024-05-17T09:30:15Z
constexpr std::int64_t kNow = 1715938215;

TEST(ParseRetryAfterTest, Table) {
  struct Case {
    std::string value;
    std::optional<int> wait;  // seconds; nothing: not understood
    bool cut;
  };
  const std::vector<Case> cases = {
      {"30", 30, false},
      {"0", 0, false},
      {"600", 600, false},
      {"601", 600, true},
      {"99999999999999999999999999", 600, true},  // no overflow
      {"-5", std::nullopt, false},
      {"+5", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"30 ", std::nullopt, false},
      {" 30", std::nullopt, false},
      {"", std::nullopt, false},
      {"soon", std::nullopt, false},
      {"Fri, 17 May 2024 09:31:15 GMT", 60, false},   // IMF-fixdate
      {"Friday, 17-May-24 09:32:15 GMT", 120, false}, // RFC 850
      {"Fri May 17 09:30:45 2024", 30, false},        // asctime
      {"Fri, 17 May 2024 09:30:15 GMT", 0, false},    // now
      {"Thu, 16 May 2024 09:30:15 GMT", 0, false},    // past: no wait
      {"Fri, 17 May 2024 11:30:15 GMT", 600, true},   // two hours ahead
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600, true},
      {"Fri, 17 May 2024 09:31:15 CET", std::nullopt, false},
      {"Fri, 17 Foo 2024 09:31:15 GMT", std::nullopt, false},
      {"Fri, 17 May 2024 09:31:15 GMT trailing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Retry-After: " + c.value);
    const std::optional<RetryAfter> got = ParseRetryAfter(c.value, kNow);
    ASSERT_EQ(got.has_value(), c.wait.has_value());
    if (!got) continue;
    EXPECT_EQ(got->wait, seconds(*c.wait));
    EXPECT_EQ(got->cut, c.cut);
  }
}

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
