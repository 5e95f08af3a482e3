/*
 * Tests Timestamp decoding, equality and formatting under controlled TZ settings, along with the
 * civil calendar helpers and ParseHeaderTime. ScopedZone swaps TZ so that localtime_r sees each
 * zone. Zones whose names start with "X" are POSIX strings and need no zone data; the others come
 * from /usr/share/zoneinfo.
 */
#include "model/timestamp.h"

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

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
  // setenv may invalidate the pointer that getenv returned, so the old value is copied into old_
  // before TZ changes.
  explicit ScopedZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r need not reread TZ by itself, so tzset is called after every change.
    tzset();
  }
  ~ScopedZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A TZ that was unset before is removed again rather than left set, so the process default
      // zone comes back.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Each case starts from a Timestamp at 42, so a failed decode can be seen to leave it unchanged.
// "+5" and "-0" are accepted; whitespace, quotes, exponents and values one past int64 are not.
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

// A decoded Timestamp carries the local flag. So one decoded from the zero value's own seconds
// still differs from the default-constructed one, though both marshal to the same digits.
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
    // Under TZ=UTC the offset is exactly zero, so Format ends in "Z" and String shows +0000 UTC.
    ScopedZone zone("UTC");
    for (const FormatCase& c : cases) {
      EXPECT_EQ(Timestamp::LocalFromUnix(c.unix).Format(), c.in_utc) << c.unix;
    }
    EXPECT_EQ(Timestamp::LocalFromUnix(1715931015).String(), "2024-05-17 07:30:15 +0000 UTC");
  }
  {
    // POSIX TZ strings invert the sign: "XST-2" is two hours east of UTC.
    ScopedZone zone("XST-2");
    for (const FormatCase& c : cases) {
      // The 9999-12-31T23:59:59Z case moves into year 10000 at two hours ahead, so the year gets a
      // fifth digit.
      EXPECT_EQ(Timestamp::LocalFromUnix(c.unix).Format(), c.in_plus_two) << c.unix;
    }
    EXPECT_EQ(Timestamp::LocalFromUnix(1715931015).String(), "2024-05-17 09:30:15 +0200 XST");
    // The zero Timestamp is in UTC whatever the local zone.
    EXPECT_EQ(Timestamp().Format(), "0001-01-01T00:00:00Z");
    EXPECT_EQ(Timestamp().String(), "0001-01-01 00:00:00 +0000 UTC");
  }
  {
    // "+3:30" is UTC-3:30, so Unix 0 reads 20:30 on the day before.
    ScopedZone zone("XST+3:30");
    EXPECT_EQ(Timestamp::LocalFromUnix(0).Format(), "1969-12-31T20:30:00-03:30");
  }
}

// Local mean times before about 1900 have offsets with seconds. The clock
// reads the true local time; the offset is written from its whole minutes
// with their sign; "Z" stands only for an offset of exactly zero.
TEST(TimestampTest, FormatInZonesWhoseOffsetHoldsSeconds) {
  constexpr std::int64_t k1890 = -2524521600;  // 1890-01-01T00:00:00Z
  constexpr std::int64_t k1900 = -2208988800;  // 1900-01-01T00:00:00Z
  constexpr std::int64_t k1910 = -1893456000;  // 1910-01-01T00:00:00Z
  constexpr std::int64_t k1920 = -1562198400;  // 1920-07-01T00:00:00Z
  struct Case {
    const char* tz;
    std::int64_t unix;
    const char* format;
    const char* string;
  };
  const std::vector<Case> cases = {
      // +0:53:28
      {"Europe/Berlin", k1890, "1890-01-01T00:53:28+00:53", "1890-01-01 00:53:28 +0053 LMT"},
      // -0:00:52: not zero, so no "Z"; under a minute west reads +00:00
      {"Africa/Accra", k1900, "1899-12-31T23:59:08+00:00", "1899-12-31 23:59:08 +0000 LMT"},
      // GMT in summer from 1915 on: exactly zero
      {"Africa/Accra", k1920, "1920-07-01T00:00:00Z", "1920-07-01 00:00:00 +0000 GMT"},
      // -0:25:21: the sign is that of the minutes
      {"Europe/Dublin", k1900, "1899-12-31T23:34:39-00:25", "1899-12-31 23:34:39 -0025 DMT"},
      // +0:19:32
      {"Europe/Amsterdam", k1910, "1910-01-01T00:19:32+00:19", "1910-01-01 00:19:32 +0019 AMT"},
      {"Europe/Berlin", 1715931015, "2024-05-17T09:30:15+02:00", "2024-05-17 09:30:15 +0200 CEST"},
      // POSIX zone strings with seconds, independent of the zone data.
      {"XST-0:00:30", 0, "1970-01-01T00:00:30+00:00", "1970-01-01 00:00:30 +0000 XST"},
      {"XST+0:00:59", 0, "1969-12-31T23:59:01+00:00", "1969-12-31 23:59:01 +0000 XST"},
      {"XST+0:01:30", 0, "1969-12-31T23:58:30-00:01", "1969-12-31 23:58:30 -0001 XST"},
      {"XST-1:00:01", 0, "1970-01-01T01:00:01+01:00", "1970-01-01 01:00:01 +0100 XST"},
  };
  for (const Case& c : cases) {
    const std::string zoneinfo = std::string("/usr/share/zoneinfo/") + c.tz;
    // A named zone without a readable data file is reported as a failure and skipped, rather than
    // formatted against a zone that cannot be loaded.
    if (c.tz[0] != 'X' && access(zoneinfo.c_str(), R_OK) != 0) {
      ADD_FAILURE() << "zone data missing (package tzdata): " << zoneinfo;
      continue;
    }
    ScopedZone zone(c.tz);
    const Timestamp ts = Timestamp::LocalFromUnix(c.unix);
    EXPECT_EQ(ts.Format(), c.format) << c.tz << " " << c.unix;
    EXPECT_EQ(ts.String(), c.string) << c.tz << " " << c.unix;
  }
}

TEST(TimestampTest, FormatsExtremeSecondsWithoutOverflow) {
  // These values fall outside time_t or localtime_r's range and take LocalZoneAt's UTC fallback;
  // only non-empty output is checked.
  ScopedZone zone("XST-2");
  // Far outside what the C library can place: shown in UTC, never a crash.
  EXPECT_FALSE(Timestamp::LocalFromUnix(INT64_MAX).Format().empty());
  EXPECT_FALSE(Timestamp::LocalFromUnix(INT64_MIN).String().empty());
  // -62167219200 is 0000-01-01T00:00:00Z, as the HeaderTime cases show, so one day earlier is year
  // -1, which is written as a sign and four digits.
  EXPECT_EQ(Timestamp::LocalFromUnix(-62167219200 - 86400).Format().substr(0, 11), "-0001-12-31");
}

TEST(CivilTest, RoundTripsAcrossEras) {
  // Strides of 997 days cover about ±2190 years around 1970. Each step checks that DaysFromCivil
  // inverts CivilFromUnix and that the day lies inside its month.
  for (std::int64_t days = -800000; days <= 800000; days += 997) {
    const Civil c = CivilFromUnix(days * 86400, 0);
    ASSERT_EQ(DaysFromCivil(c.year, c.month, c.day), days);
    ASSERT_LE(c.day, DaysInMonth(c.year, c.month));
  }
  // The second argument is an offset in seconds: 86399 is 23:59:59 on 1970-01-01, and one more
  // second crosses into day 2.
  const Civil c = CivilFromUnix(86399, 1);
  EXPECT_EQ(c.day, 2);
  EXPECT_EQ(c.hour, 0);
}

// With +02:00 the instant is 7200 less than the Z case; with +23:59 it is 86340 less than the last
// second of year 9999.
TEST(HeaderTimeTest, ParsesStrictRfc3339) {
  struct Case {
    const char* text;
    std::optional<HeaderTime> want;
  };
  // The rejected texts cover impossible days (February 29 in 2023 and 1900, April 31), second 60,
  // a lowercase t or z, a missing or colonless offset, escapes and a signed year.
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
    // Starting from {1, 2, 3}, which is not the default, shows that a rejected text leaves *out
    // unchanged.
    HeaderTime t{1, 2, 3};
    ASSERT_EQ(ParseHeaderTime(c.text, &t), c.want.has_value()) << c.text;
    EXPECT_EQ(t, c.want.value_or(HeaderTime{1, 2, 3})) << c.text;
  }
}

}  // namespace
}  // namespace agent::model
