#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace agent::http {

// Tells whether a transfer keeps up an average rate of at least a floor
// over every window of a given length. It is fed the transfer's own clock
// (the time spent connected; connecting and the handshake have bounds of
// their own) and the bytes received so far, so it needs no real time and
// tests feed it by hand. Holds at most about 20 samples whatever the
// transfer's length.
class RateFloor {
 public:
  RateFloor(std::uint64_t min_bytes_per_second, std::chrono::milliseconds window);

  // Records that bytes had arrived by active time t; both never decrease
  // from one call to the next. Returns false once a whole window has passed
  // with fewer than min_bytes_per_second × window bytes in it.
  bool Observe(std::chrono::milliseconds t, std::uint64_t bytes);

  // Bytes a window must hold.
  std::uint64_t required() const { return required_; }
  // Samples held now; bounded by the window's length over the sample step.
  size_t samples_kept() const { return samples_.size(); }

 private:
  std::chrono::milliseconds window_;
  std::chrono::milliseconds step_;  // least spacing of kept samples
  std::uint64_t required_;
  // (active time, bytes by then), oldest first; the front one is the newest
  // at or before the start of the current window.
  std::deque<std::pair<std::chrono::milliseconds, std::uint64_t>> samples_;
};

}  // namespace agent::http
