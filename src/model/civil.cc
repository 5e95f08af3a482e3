/*
 * Converts dates of the proleptic Gregorian calendar to and from day counts since 1970-01-01. It
 * splits Unix seconds and a UTC offset into a date and a time of day, and gives month lengths.
 */
#include "model/civil.h"

namespace agent::model {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kDaysPerEra = 146097;  // 400 Gregorian years

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Rounds toward negative infinity: FloorDiv(-1, 400) is -1 where plain division gives 0, which
  // keeps years before 0 in the right era.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

// Counts in 400-year eras of years that start on 1 March, so the leap day
// falls at the end of each year and the month lengths follow a fixed
// pattern.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = FloorDiv(y, 400);
  const std::int64_t year_of_era = y - era * 400;
  const std::int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  // This gives the days before each month of a March-based year. shifted_month 0 (March) gives 0,
  // 1 (April) gives 31, and 11 (February) gives 337.
  const std::int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const std::int64_t day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // For 1970-01-01 this yields era 4 and day_of_era 135080, so era * kDaysPerEra + day_of_era is
  // 719468 and the result is 0.
  return era * kDaysPerEra + day_of_era - 719468;
}

Civil CivilFromUnix(std::int64_t seconds, std::int32_t offset_seconds) {
  // Split before adding the offset so that no sum can overflow.
  std::int64_t days = FloorDiv(seconds, kSecondsPerDay);
  std::int64_t of_day = seconds % kSecondsPerDay;
  if (of_day < 0) of_day += kSecondsPerDay;
  // of_day is in [0, 86400) and the offset fits in 32 bits, so the sum cannot overflow. For
  // example, 3600 with an offset of -7200 gives -3600, a carry of -1 and an of_day of 82800.
  of_day += offset_seconds;
  const std::int64_t carry = FloorDiv(of_day, kSecondsPerDay);
  days += carry;
  of_day -= carry * kSecondsPerDay;

  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, kDaysPerEra);
  const std::int64_t day_of_era = z - era * kDaysPerEra;
  const std::int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t shifted_month = (5 * day_of_year + 2) / 153;
  Civil c;
  c.day = static_cast<int>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  c.month = static_cast<int>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  // Years here start on 1 March, so January and February belong to the next calendar year.
  c.year = year_of_era + era * 400 + (c.month <= 2 ? 1 : 0);
  c.hour = static_cast<int>(of_day / 3600);
  c.minute = static_cast<int>(of_day / 60 % 60);
  c.second = static_cast<int>(of_day % 60);
  return c;
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  // month must lie in 1..12, as it indexes kDays from 0.
  return kDays[month - 1];
}

}  // namespace agent::model
