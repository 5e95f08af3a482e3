#pragma once

#include <cstdint>
#include <string_view>

namespace agent::model {

// A time with nanosecond resolution and the UTC offset it was given in.
// The zero value is 0001-01-01T00:00:00 UTC.
struct HeaderTime {
  std::int64_t unix_seconds = -62135596800;
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;

  friend bool operator==(const HeaderTime&, const HeaderTime&) = default;
};

// Parses an RFC 3339 date-time exactly as written, with no escapes:
// YYYY-MM-DDThh:mm:ss, an optional "." and one or more fraction digits
// (kept to the nanosecond, further digits dropped), then "Z" or +hh:mm or
// -hh:mm. The day must exist in its month; seconds go to 59. Leaves *out
// untouched and returns false when the text does not parse.
bool ParseHeaderTime(std::string_view text, HeaderTime* out);

// The leading members that Mediaplan, Advert and Media share; on the wire
// they sit in the record's own object as "ID", "CreatedAt", "UpdatedAt",
// "DeletedAt". The three times decide whether a document is accepted, so
// they are decoded and checked, but nothing reads their values, so they are
// not kept: a record stays small however many a document holds.
struct RecordHeader {
  std::uint64_t id = 0;

  friend bool operator==(const RecordHeader&, const RecordHeader&) = default;
};

}  // namespace agent::model
