#include "http/retry_after.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace agent::http {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr std::int64_t kRetryAfterMaxSeconds = duration_cast<seconds>(kRetryAfterMax).count();

RetryAfter Bounded(std::int64_t wait_seconds) {
  RetryAfter r;
  r.cut = wait_seconds > kRetryAfterMaxSeconds;
  r.wait = seconds(std::clamp<std::int64_t>(wait_seconds, 0, kRetryAfterMaxSeconds));
  return r;
}

std::optional<RetryAfter> ParseDelaySeconds(std::string_view value) {
  std::int64_t n = 0;
  for (const char c : value) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // Past the bound the exact number no longer matters, only that it is
    // past: it stops growing there instead of overflowing.
    n = std::min<std::int64_t>(n * 10 + (c - '0'), kRetryAfterMaxSeconds + 1);
  }
  return Bounded(n);
}

// The three date forms HTTP recipients accept, all in GMT. strptime runs in
// the C locale the agent never leaves, so day and month names are English.
std::optional<std::int64_t> ParseHttpDate(const std::string& value) {
  static const char* const kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // Sun, 06 Nov 1994 08:49:37 GMT
      "%A, %d-%b-%y %H:%M:%S GMT",  // Sunday, 06-Nov-94 08:49:37 GMT
      "%a %b %e %H:%M:%S %Y",       // Sun Nov  6 08:49:37 1994
  };
  for (const char* form : kForms) {
    struct tm tm {};
    const char* end = strptime(value.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return static_cast<std::int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace

std::optional<RetryAfter> ParseRetryAfter(std::string_view value, std::int64_t now_unix) {
  if (value.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) return ParseDelaySeconds(value);
  const std::optional<std::int64_t> date = ParseHttpDate(std::string(value));
  if (!date) return std::nullopt;
  return Bounded(*date > now_unix ? std::min(*date - now_unix, kRetryAfterMaxSeconds + 1) : 0);
}

}  // namespace agent::http
