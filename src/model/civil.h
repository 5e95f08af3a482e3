#pragma once

#include <cstdint>

namespace agent::model {

// A proleptic Gregorian calendar date and time of day.
struct Civil {
  std::int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Days since 1970-01-01 of a date; valid for any year a 64-bit day count
// can hold.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day);

// The date and time of day that lie `seconds` after 1970-01-01T00:00:00
// on a clock `offset_seconds` ahead of UTC. Never overflows.
Civil CivilFromUnix(std::int64_t seconds, std::int32_t offset_seconds);

// Number of days in the month, leap years counted.
int DaysInMonth(std::int64_t year, int month);

}  // namespace agent::model
