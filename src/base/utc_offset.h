#pragma once

#include <string>

namespace agent {

// Appends a UTC offset of offset_seconds east as "+hh:mm" (with colon) or
// "+hhmm". Text offsets have no seconds field, so the offset is written
// from its whole minutes, the seconds dropped (truncated toward zero), and
// the sign is that of the minutes: an offset under a minute west of UTC
// (old local mean times such as Accra's -0:00:52) reads "+00:00", never the
// "-00:00" that RFC 3339 reserves for an unknown offset. The clock time
// written beside it stays the true local time.
void AppendUtcOffset(std::string& out, int offset_seconds, bool colon);

}  // namespace agent
