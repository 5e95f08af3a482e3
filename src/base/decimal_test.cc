#include "base/decimal.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(AppendDecimalTest, EndsOfTheRangesAndTheirNeighbours) {
  constexpr auto kMaxUint = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMinInt = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMaxInt = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::uint64_t v;
    const char* want;
  } unsigned_cases[] = {{0, "0"}, {9, "9"}, {10, "10"}, {kMaxUint, "18446744073709551615"}};
  for (const auto& c : unsigned_cases) {
    std::string out = "x=";
    AppendDecimalUint(out, c.v);
    EXPECT_EQ(out, std::string("x=") + c.want);
    std::uint64_t back = 1;
    EXPECT_TRUE(ParseDecimalUint(out.substr(2), &back));
    EXPECT_EQ(back, c.v);
  }
  const struct {
    std::int64_t v;
    const char* want;
  } signed_cases[] = {{0, "0"},
                      {-1, "-1"},
                      {kMaxInt, "9223372036854775807"},
                      {kMinInt + 1, "-9223372036854775807"},
                      {kMinInt, "-9223372036854775808"}};
  for (const auto& c : signed_cases) {
    std::string out = "x=";
    AppendDecimalInt(out, c.v);
    EXPECT_EQ(out, std::string("x=") + c.want);
    std::int64_t back = 1;
    EXPECT_TRUE(ParseDecimalInt(out.substr(2), &back));
    EXPECT_EQ(back, c.v);
  }
}

}  // namespace
}  // namespace agent
