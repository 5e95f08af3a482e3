#include "http/retry_after.h"

#include "http/http_date.h"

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

}  // namespace

std::optional<RetryAfter> ParseRetryAfter(std::string_view value, std::int64_t now_unix) {
  if (value.empty()) return std::nullopt;
  if (std::isdigit(static_cast<unsigned char>(value.front()))) return ParseDelaySeconds(value);
  const std::optional<std::int64_t> date = ParseHttpDate(value);
  if (!date) return std::nullopt;
  return Bounded(*date > now_unix ? std::min(*date - now_unix, kRetryAfterMaxSeconds + 1) : 0);
}

}  // namespace agent::http
