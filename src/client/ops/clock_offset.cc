#include "client/ops/clock_offset.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>

#include "log/log.h"

namespace agent {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Two or four decimal digits at text[at..at+n).
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::int64_t> ParseHttpDate(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29 || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool day_name = false;
  for (const std::string_view d : kDays) day_name = day_name || t.substr(0, 3) == d;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (t.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  const auto day = Digits(t, 5, 2);
  const auto year = Digits(t, 12, 4);
  const auto hour = Digits(t, 17, 2);
  const auto minute = Digits(t, 20, 2);
  const auto second = Digits(t, 23, 2);
  if (!day_name || month == 0 || !day || !year || !hour || !minute || !second) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  return DaysFromCivil(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

void ClockOffsetWatch::Answered(std::string_view date, std::int64_t wall_nanos) {
  const std::optional<std::int64_t> service = ParseHttpDate(date);
  if (!service) return;
  // The header is whole seconds, sent before the answer arrived: the offset
  // is good to about a second, far finer than the bound.
  const std::int64_t offset = wall_nanos - *service * kNanosPerSecond;
  metrics_.SetClockOffset(offset);
  const bool far = offset > kClockOffsetWarn.count() || offset < -kClockOffsetWarn.count();
  if (far && !warned_) {
    LogWarn("Device clock differs from plan service",
            {{"offset", std::chrono::nanoseconds(offset)}, {"service", date}});
  } else if (!far && warned_) {
    LogInfo("Device clock agrees with plan service", {{"offset", std::chrono::nanoseconds(offset)}});
  }
  warned_ = far;
}

}  // namespace agent
