#include "http/cap_hold.h"

#include <algorithm>

namespace agent::http {
namespace {

// A century: the longest wait counted, so that no product overflows.
constexpr std::int64_t kMaxPayNanos = std::int64_t{100} * 365 * 24 * 3600 * 1'000'000'000;

}  // namespace

CapHold::CapHold(std::uint64_t bytes_per_second) : bytes_per_second_(bytes_per_second) {}

std::chrono::nanoseconds CapHold::HeldTime(std::chrono::nanoseconds now) const {
  return held_ + std::max(std::min(now, held_until_) - last_, std::chrono::nanoseconds(0));
}

void CapHold::Observe(std::chrono::nanoseconds now, std::uint64_t bytes) {
  if (bytes_per_second_ == 0) return;
  held_ = HeldTime(now);
  last_ = now;
  if (bytes <= bytes_) return;
  // Rounded up: never shorter than the time the cap lets these bytes take.
  const unsigned __int128 nanos =
      (static_cast<unsigned __int128>(bytes - bytes_) * 1'000'000'000 + bytes_per_second_ - 1) /
      bytes_per_second_;
  const auto pay = std::chrono::nanoseconds(
      nanos > static_cast<unsigned __int128>(kMaxPayNanos) ? kMaxPayNanos
                                                           : static_cast<std::int64_t>(nanos));
  held_until_ = std::max(held_until_, now) + pay;
  bytes_ = bytes;
}

}  // namespace agent::http
