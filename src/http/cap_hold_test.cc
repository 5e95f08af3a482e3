/*
 * Checks CapHold with hand-fed clock readings. A table of Observe sequences gives the expected
 * held_until and HeldTime at a chosen moment; a second test checks that waits round up and that
 * huge byte counts are bounded.
 */
#include "http/cap_hold.h"

#include <gtest/gtest.h>

#include <vector>

namespace agent::http {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

TEST(CapHoldTest, HoldsUntilWhatArrivedIsPaidForAtTheCap) {
  struct Observation {
    long t_ms;
    std::uint64_t bytes;
  };
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<Observation> seen;
    long now_ms;          // when HeldTime is asked
    long held_until_ms;   // expected
    long held_ms;         // expected HeldTime(now)
  };
  // In "bytes at the cap's pace", each 100 bytes costs 100 ms. held_until ends at 400+100=500, and
  // HeldTime(450) is 300 ms held up to the last Observe plus the 50 ms since then.
  const Case cases[] = {
      {"no cap: never held", 0, {{0, 0}, {100, 50000}}, 5000, 0, 0},
      {"a second's worth at once is paid for a second later", 1000, {{0, 1000}}, 3000, 1000, 1000},
      {"asked while still held", 1000, {{0, 1000}}, 400, 1000, 400},
      {"bytes at the cap's pace: held all along",
       1000,
       {{0, 0}, {100, 100}, {200, 200}, {300, 300}, {400, 400}},
       450,
       500,
       350},
      {"a server at half the cap: held half the time",
       1000,
       {{0, 0}, {100, 50}, {200, 100}, {300, 150}, {400, 200}},
       400,
       450,
       150},
      {"a burst after a quiet spell is paid from its arrival", 1000,
       {{0, 0}, {10000, 0}, {10000, 2000}}, 11000, 12000, 1000},
      {"later bytes queue behind the ones not yet paid for", 1000,
       {{0, 3000}, {1000, 4000}}, 6000, 4000, 4000},
      {"no new bytes: the hold runs out", 1000, {{0, 500}, {200, 500}, {900, 500}}, 900, 500, 500},
  };
  for (const Case& c : cases) {
    CapHold hold(c.cap);
    for (const Observation& o : c.seen) hold.Observe(milliseconds(o.t_ms), o.bytes);
    EXPECT_EQ(hold.held_until(), milliseconds(c.held_until_ms)) << c.name;
    EXPECT_EQ(hold.HeldTime(milliseconds(c.now_ms)), milliseconds(c.held_ms)) << c.name;
  }
}

TEST(CapHoldTest, WaitsAreRoundedUpAndHugeOnesBounded) {
  CapHold thirds(3);
  thirds.Observe(nanoseconds(0), 1);
  // One byte at 3 bytes per second is (1e9+2)/3 = 333333334 ns, rounded up from 333333333.3.
  EXPECT_EQ(thirds.held_until(), nanoseconds(333'333'334));

  // Far more bytes than the cap could pass in a lifetime: no overflow.
  CapHold tiny(1);
  // 2^62 bytes at 1 byte per second is far past the century bound. The product is formed in 128
  // bits and the wait is capped at a century.
  tiny.Observe(nanoseconds(0), std::uint64_t{1} << 62);
  EXPECT_GT(tiny.held_until(), std::chrono::hours(24 * 365 * 50));
  // One more byte adds one second on top of the capped hold.
  tiny.Observe(nanoseconds(1), (std::uint64_t{1} << 62) + 1);
  EXPECT_GT(tiny.held_until(), std::chrono::hours(24 * 365 * 50));
}

}  // namespace
}  // namespace agent::http
