#include "http/rate_floor.h"

#include <algorithm>

namespace agent::http {

// Samples closer together than a sixteenth of the window are not kept: the
// window then reaches back at most that much further, which only ever
// favours the transfer.
constexpr int kSamplesPerWindow = 16;

RateFloor::RateFloor(std::uint64_t min_bytes_per_second, std::chrono::milliseconds window)
    : window_(window),
      step_(std::max(window / kSamplesPerWindow, std::chrono::milliseconds(1))),
      required_(min_bytes_per_second * static_cast<std::uint64_t>(window.count()) / 1000) {
  samples_.emplace_back(std::chrono::milliseconds(0), 0);
}

bool RateFloor::Observe(std::chrono::milliseconds t, std::uint64_t bytes) {
  if (t - samples_.back().first >= step_) samples_.emplace_back(t, bytes);
  const auto start = t - window_;
  while (samples_.size() > 1 && samples_[1].first <= start) samples_.pop_front();
  if (samples_.front().first > start) return true;  // no whole window yet
  return bytes - samples_.front().second >= required_;
}

}  // namespace agent::http
