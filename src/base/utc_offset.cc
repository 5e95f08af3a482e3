/*
 * Writes a UTC offset from its whole minutes, with sign and two-digit hours.
 */
#include "base/utc_offset.h"

#include "base/decimal.h"

namespace agent {

void AppendUtcOffset(std::string& out, int offset_seconds, bool colon) {
  // Division truncates toward zero: -52 seconds gives 0 minutes and so "+00:00", and -19800 gives
  // -330 minutes and so "-05:30".
  const int minutes = offset_seconds / 60;
  const int magnitude = minutes < 0 ? -minutes : minutes;
  const int hours = magnitude / 60;
  out.push_back(minutes < 0 ? '-' : '+');
  // The padding covers only hours below 10; 100 hours or more would print three digits.
  if (hours < 10) out.push_back('0');
  AppendDecimalUint(out, static_cast<unsigned>(hours));  // at least two digits
  if (colon) out.push_back(':');
  out.push_back(static_cast<char>('0' + magnitude % 60 / 10));
  out.push_back(static_cast<char>('0' + magnitude % 10));
}

}  // namespace agent
