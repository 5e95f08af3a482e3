#include "model/timestamp.h"

#include <time.h>

#include <cstdio>
#include <limits>

#include "base/decimal.h"
#include "base/utc_offset.h"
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
    AppendUtcOffset(out, zone.offset, true);
  }
  return out;
}

std::string Timestamp::String() const {
  const Zone zone = local_ ? LocalZoneAt(seconds_) : Zone{};
  std::string out;
  AppendDateTime(out, CivilFromUnix(seconds_, zone.offset), ' ');
  out += ' ';
  AppendUtcOffset(out, zone.offset, false);
  out += ' ';
  out += zone.abbreviation;
  return out;
}

}  // namespace agent::model
