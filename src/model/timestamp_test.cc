#include "model/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "model/civil.h"
#include "model/record_header.h"

namespace agent::model {
namespace {

// Sets TZ for one test and restores the previous value afterwards.
class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(TimestampTest, UnmarshalTakesOnlyBareIntegers) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"0", 0}, {"1715931015", 1715931015}, {"-1", -1}, {"-0", 0}, {"+5", 5},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"\"5\"", std::nullopt}, {"5.0", std::nullopt}, {"5e2", std::nullopt},
      {"null", std::nullopt}, {"true", std::nullopt}, {"[]", std::nullopt},
      {"{}", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt}, {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"--5", std::nullopt}, {"0x10", std::nullopt},
  };
  for (const auto& [raw, want] : cases) {
    Timestamp ts = Timestamp::LocalFromUnix(42);
    const Status s = ts.UnmarshalJSON(raw);
    ASSERT_EQ(s.ok(), want.has_value()) << raw;
    if (want) {
      EXPECT_EQ(ts, Timestamp::LocalFromUnix(*want)) << raw;
    } else {
      EXPECT_EQ(ts, Timestamp::LocalFromUnix(42)) << "changed on failure: " << raw;
    }
  }
}

TEST(TimestampTest, ZeroValueAndEqualityCompareZone) {
  const Timestamp zero;
  EXPECT_EQ(zero.Unix(), -62135596800);
  EXPECT_FALSE(zero.local());
  Timestamp decoded;
  ASSERT_TRUE(decoded.UnmarshalJSON("-62135596800").ok());
  EXPECT_EQ(decoded.Unix(), zero.Unix());
  EXPECT_NE(decoded, zero);
  EXPECT_EQ(decoded, Timestamp::LocalFromUnix(-62135596800));
  EXPECT_EQ(zero.MarshalJSON(), "-62135596800");
  EXPECT_EQ(Timestamp::LocalFromUnix(1715931015).MarshalJSON(), "1715931015");
}

struct FormatCase {
  std::int64_t unix;
  const char* in_utc;
  const char* in_plus_two;  // a zone two hours ahead of UTC all year
};

TEST(TimestampTest, FormatInTheLocalZone) {
  const std::vector<FormatCase> cases = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T02:00:00+02:00"},
      {1715931015, "2024-05-17T07:30:15Z", "2024-05-17T09:30:15+02:00"},
      {-1, "1969-12-31T23:59:59Z", "1970-01-01T01:59:59+02:00"},
      {951782400, "2000-02-29T00:00:00Z", "2000-02-29T02:00:00+02:00"},
      {253402300799, "9999-12-31T23:59:59Z", "10000-01-01T01:59:59+02:00"},
  };
  {
    ScopedZone zone("UTC");
    for (const FormatCase& c : cases) {
      EXPECT_EQ(Timestamp::LocalFromUnix(c.unix).Format(), c.in_utc) << c.unix;
    }
    EXPECT_EQ(Timestamp::LocalFromUnix(1715931015).String(), "2024-05-17 07:30:15 +0000 UTC");
  }
  {
    ScopedZone zone("XST-2");
    for (const FormatCase& c : cases) {
      EXPECT_EQ(Timestamp::LocalFromUnix(c.unix).Format(), c.in_plus_two) << c.unix;
    }
    EXPECT_EQ(Timestamp::LocalFromUnix(1715931015).String(), "2024-05-17 09:30:15 +0200 XST");
    // The zero Timestamp is in UTC whatever the local zone.
    EXPECT_EQ(Timestamp().Format(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(Timestamp().String(), "0001-01-01 00:00:00 +0000 UTC");
  }
  {
    ScopedZone zone("XST+3:30");
    EXPECT_EQ(Timestamp::LocalFromUnix(0).Format(), "1969-12-31T20:30:00-03:30");
  }
}

TEST(TimestampTest, FormatsExtremeSecondsWithoutOverflow) {
  ScopedZone zone("XST-2");
  // Far outside what the C library can place: shown in UTC, never a crash.
  EXPECT_FALSE(Timestamp::LocalFromUnix(INT64_MAX).Format().empty());
  EXPECT_FALSE(Timestamp::LocalFromUnix(INT64_MIN).String().empty());
  EXPECT_EQ(Timestamp::LocalFromUnix(-62167219200 - 86400).Format().substr(0, 11), "-0001-12-31");
}

TEST(CivilTest, RoundTripsAcrossEras) {
  for (std::int64_t days = -800000; days <= 800000; days += 997) {
    const Civil c = CivilFromUnix(days * 86400, 0);
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
    ASSERT_LE(c.day, DaysInMonth(c.year, c.month));
  }
  const Civil c = CivilFromUnix(86399, 1);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 0);
}

TEST(HeaderTimeTest, ParsesStrictRfc3339) {
  struct Case {
    const char* text;
    std::optional<HeaderTime> want;
  };
  const std::vector<Case> cases = {
      {"2024-05-17T09:30:15Z", HeaderTime{1715938215, 0, 0}},
      {"2024-05-17T09:30:15+02:00", HeaderTime{1715931015, 0, 7200}},
      {"2024-05-17T09:30:15-00:30", HeaderTime{1715940015, 0, -1800}},
      {"2024-05-17T09:30:15.5Z", HeaderTime{1715938215, 500000000, 0}},
      {"2024-05-17T09:30:15.123456789123Z", HeaderTime{1715938215, 123456789, 0}},
      {"2024-02-29T00:00:00Z", HeaderTime{1709164800, 0, 0}},
      {"2000-02-29T00:00:00Z", HeaderTime{951782400, 0, 0}},
      {"0001-01-01T00:00:00Z", HeaderTime{}},
      {"0000-01-01T00:00:00Z", HeaderTime{-62167219200, 0, 0}},
      {"9999-12-31T23:59:59+23:59", HeaderTime{253402300799 - 86340, 0, 86340}},
      {"2023-02-29T00:00:00Z", std::nullopt}, {"1900-02-29T00:00:00Z", std::nullopt},
      {"2024-04-31T00:00:00Z", std::nullopt}, {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt}, {"2024-01-00T00:00:00Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt}, {"2024-01-01T00:60:00Z", std::nullopt},
      {"2024-01-01T00:00:60Z", std::nullopt}, {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt}, {"2024-01-01t00:00:00z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt}, {"2024-01-01T00:00:00+0200", std::nullopt},
      {"2024-01-01T00:00:00+24:00", std::nullopt}, {"2024-01-01T00:00:00+02:60", std::nullopt},
      {"24-01-01T00:00:00Z", std::nullopt}, {"2024-1-01T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00Zx", std::nullopt}, {"", std::nullopt},
      {"2024-01-01T00:00:00\\u005a", std::nullopt}, {"+2024-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) {
    HeaderTime t{1, 2, 3};
    ASSERT_EQ(ParseHeaderTime(c.text, &t), c.want.has_value()) << c.text;
    EXPECT_EQ(t, c.want.value_or(HeaderTime{1, 2, 3})) << c.text;
  }
}

}  // namespace
}  // namespace agent::model
