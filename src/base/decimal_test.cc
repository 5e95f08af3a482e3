/*
 * Round-trip tests for the decimal helpers. Each case appends a value after existing text,
 * compares the exact result, and parses the expected text back. The cases cover zero, the step
 * from one digit to two, and both ends of the unsigned and signed 64-bit ranges.
 */
#include "base/decimal.h"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace agent {
namespace {

// Appends v after some text, expects want there, and reads it back.
template <typename T>
void ExpectAppended(void (*append)(std::string&, T), bool (*parse)(std::string_view, T*), T v,
                    const std::string& want) {
  // The leading text shows that the append adds to what is there rather than replacing it.
  std::string out = "x=";
  append(out, v);
  EXPECT_EQ(out, "x=" + want);
  // back starts at 1, not 0, so the case for zero proves the parser really wrote its result.
  T back{1};
  EXPECT_TRUE(parse(want, &back)) << want;
  EXPECT_EQ(back, v);
}

TEST(AppendDecimalTest, EndsOfTheRangesAndTheirNeighbours) {
  constexpr auto kMaxUint = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
  ExpectAppended<std::uint64_t>(AppendDecimalUint, ParseDecimalUint, 0, "0");
  ExpectAppended<std::uint64_t>(AppendDecimalUint, ParseDecimalUint, 9, "9");
  // 9 and 10 sit on either side of the change from one digit to two.
  ExpectAppended<std::uint64_t>(AppendDecimalUint, ParseDecimalUint, 10, "10");
  ExpectAppended<std::uint64_t>(AppendDecimalUint, ParseDecimalUint, kMaxUint, "18446744073709551615");
  ExpectAppended<std::int64_t>(AppendDecimalInt, ParseDecimalInt, 0, "0");
  ExpectAppended<std::int64_t>(AppendDecimalInt, ParseDecimalInt, -1, "-1");
  ExpectAppended<std::int64_t>(AppendDecimalInt, ParseDecimalInt, kMaxInt, "9223372036854775807");
  ExpectAppended<std::int64_t>(AppendDecimalInt, ParseDecimalInt, kMinInt + 1, "-9223372036854775807");
  // Only the minimum needs the widened negative bound and the unsigned negation; its neighbour
  // above goes through the ordinary path.
  ExpectAppended<std::int64_t>(AppendDecimalInt, ParseDecimalInt, kMinInt, "-9223372036854775808");
}

}  // namespace
}  // namespace agent
