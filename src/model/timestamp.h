#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::model {

// A point in time held to the whole second, with a zone that is either UTC
// or the process's local zone. Carried on the wire as bare integer Unix
// seconds. The zero Timestamp (never given a value) is
// 0001-01-01T00:00:00 UTC; every decoded Timestamp is in the local zone, so
// a decoded one never equals the zero one.
class Timestamp {
 public:
  static constexpr std::int64_t kZeroUnix = -62135596800;

  Timestamp() = default;  // the zero Timestamp
  static Timestamp LocalFromUnix(std::int64_t seconds) { return Timestamp(seconds, true); }

  std::int64_t Unix() const { return seconds_; }
  bool local() const { return local_; }

  // Sets the Timestamp from the raw text of one JSON value: an optional
  // sign and decimal digits only, within int64. Leaves it unchanged and
  // returns an error otherwise (quoted numbers, fractions, null, ...).
  Status UnmarshalJSON(std::string_view raw);
  // The Unix seconds in decimal.
  std::string MarshalJSON() const;
  // RFC 3339 without fraction in the Timestamp's zone:
  // 2024-05-17T09:30:15+02:00, or ...Z when the offset is exactly zero. The
  // clock time is the true local time; an offset that holds seconds is
  // written from its whole minutes (Europe/Berlin in 1890:
  // 1890-01-01T00:53:28+00:53).
  std::string Format() const;
  // "2024-05-17 09:30:15 +0200 CEST", the offset by the same rule.
  std::string String() const;

  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.seconds_ == b.seconds_ && a.local_ == b.local_;
  }

 private:
  Timestamp(std::int64_t seconds, bool local) : seconds_(seconds), local_(local) {}

  std::int64_t seconds_ = kZeroUnix;
  bool local_ = false;
};

}  // namespace agent::model
