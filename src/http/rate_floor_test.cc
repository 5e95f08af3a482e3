#include "http/rate_floor.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent::http {
namespace {

using std::chrono::milliseconds;

// A floor of 1000 bytes/s over 10 s: every window must hold 10 000 bytes.
struct Step {
  long t_ms;
  std::uint64_t bytes;
  bool ok = true;
};

TEST(RateFloorTest, EveryWholeWindowMustHoldTheFloor) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"exactly at the floor, sampled each second",
       {{1000, 1000}, {5000, 5000}, {9000, 9000}, {10000, 10000}, {20000, 20000}, {30000, 30000}}},
      {"one byte short when the first window ends",
       {{1000, 1000}, {5000, 5000}, {10000, 9999, false}}},
      {"nothing judged before a whole window", {{1000, 0}, {9999, 0}, {10000, 0, false}}},
      {"a drip: one byte every 5.9 s", {{5900, 1}, {11800, 2, false}}},
      {"a burst, then too little once the burst leaves the window",
       {{1000, 50000}, {10000, 50000}, {11000, 51000, false}}},
      {"slow first window fails even if it would speed up later",
       {{5000, 100}, {10000, 9000, false}}},
      {"sparse samples judge a longer span, never a shorter one",
       // Last kept sample at 0 ms; at 10.5 s the window reaches back to it.
       {{10500, 10000}}},
  };
  for (const Case& c : cases) {
    RateFloor floor(1000, milliseconds(10000));
    EXPECT_EQ(floor.required(), 10000u);
    for (const Step& s : c.steps) {
      EXPECT_EQ(floor.Observe(milliseconds(s.t_ms), s.bytes), s.ok)
          << c.name << " at " << s.t_ms << " ms, " << s.bytes << " bytes";
    }
  }
}

TEST(RateFloorTest, ALongTransferKeepsFewSamples) {
  RateFloor floor(1000, milliseconds(60000));
  // A day of samples every 10 ms at twice the floor.
  for (long t = 10; t <= 24L * 3600 * 1000; t += 10) {
    ASSERT_TRUE(floor.Observe(milliseconds(t), static_cast<std::uint64_t>(t) * 2)) << t;
    ASSERT_LE(floor.samples_kept(), 18u) << t;
  }
}

}  // namespace
}  // namespace agent::http
