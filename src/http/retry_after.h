#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace agent::http {

// The longest wait a Retry-After of the plan service or a media server can
// impose; a longer one is cut to it.
inline constexpr std::chrono::nanoseconds kRetryAfterMax = std::chrono::minutes(10);

// A Retry-After header value understood: how long to wait from now.
struct RetryAfter {
  std::chrono::seconds wait{0};  // at most kRetryAfterMax; 0 for a date in the past
  bool cut = false;              // the value asked for more than kRetryAfterMax
};

// Reads a Retry-After value: a whole number of seconds, or an HTTP date (the
// IMF-fixdate form, and the RFC 850 and asctime forms that recipients must
// accept too), taken relative to now_unix. Nothing for any other text
// (a sign, a fraction, a date with a bad field, blanks inside).
std::optional<RetryAfter> ParseRetryAfter(std::string_view value, std::int64_t now_unix);

// Whether an answer's Retry-After is to be obeyed: only 429 and 503 ask for
// a pause with it.
inline bool AsksForPause(long status) { return status == 429 || status == 503; }

}  // namespace agent::http
