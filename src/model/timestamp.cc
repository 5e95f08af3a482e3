#include "model/timestamp.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/decimal.h"
#include "model/civil.h"

namespace agent::model {
namespace {

struct Zone {
  std::int32_t offset = 0;  // seconds east of UTC, seconds included
  std::string abbreviation = "UTC";
};

// The local zone in force at the instant, with its offset exactly as the
// zone data gives it: local mean times before about 1900 hold seconds
// (Europe/Berlin was +0:53:28). When the C library cannot place the instant
// (far outside its year range) the time is shown in UTC.
Zone LocalZoneAt(std::int64_t seconds) {
  Zone zone;
  if (seconds < std::numeric_limits<time_t>::min() || seconds > std::numeric_limits<time_t>::max()) {
    return zone;
  }
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return zone;
  zone.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
  if (tm.tm_zone != nullptr) zone.abbreviation = tm.tm_zone;
  return zone;
}

void AppendDateTime(std::string& out, const Civil& c, char separator) {
  char buf[64];
  const long long year = c.year < 0 ? -c.year : c.year;
  std::snprintf(buf, sizeof buf, "%s%04lld-%02d-%02d%c%02d:%02d:%02d", c.year < 0 ? "-" : "", year,
                c.month, c.day, separator, c.hour, c.minute, c.second);
  out += buf;
}

// The offset has no seconds field: it is written from its whole minutes,
// the seconds dropped (truncated toward zero) and the sign taken from the
// minutes, so an offset less than a minute west of UTC reads +00:00, never
// the "-00:00" that RFC 3339 reserves for an unknown offset. The clock time
// beside it stays the true local time.
void AppendOffset(std::string& out, std::int32_t offset, bool colon) {
  const std::int32_t minutes = offset / 60;
  const std::int32_t magnitude = std::abs(minutes);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%c%02d%s%02d", minutes < 0 ? '-' : '+', magnitude / 60,
                colon ? ":" : "", magnitude % 60);
  out += buf;
}

}  // namespace

Status Timestamp::UnmarshalJSON(std::string_view raw) {
  std::int64_t value = 0;
  if (!ParseDecimalInt(raw, &value)) {
    return Error("timestamp must be a bare decimal integer of Unix seconds within 64 bits");
  }
  *this = LocalFromUnix(value);
  return Ok();
}

std::string Timestamp::MarshalJSON() const { return std::to_string(seconds_); }

std::string Timestamp::Format() const {
  const Zone zone = local_ ? LocalZoneAt(seconds_) : Zone{};
  std::string out;
  AppendDateTime(out, CivilFromUnix(seconds_, zone.offset), 'T');
  if (zone.offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, zone.offset, true);
  }
  return out;
}

std::string Timestamp::String() const {
  const Zone zone = local_ ? LocalZoneAt(seconds_) : Zone{};
  std::string out;
  AppendDateTime(out, CivilFromUnix(seconds_, zone.offset), ' ');
  out += ' ';
  AppendOffset(out, zone.offset, false);
  out += ' ';
  out += zone.abbreviation;
  return out;
}

}  // namespace agent::model
