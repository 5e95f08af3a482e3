#pragma once

#include <chrono>
#include <cstdint>

namespace agent::http {

// Tells when a cap on the receive rate may be holding a transfer back, so
// that the time it does counts neither as silence of the server nor toward
// the rate floor. libcurl enforces the cap by not reading for a while after
// the bytes that put it ahead; how long exactly is its own affair. This
// takes every byte as paid for at the cap's rate no earlier than the one
// before it, counting from when it was seen: the cap can hold the transfer
// back at most until all bytes seen so far are paid for. Fed a clock's
// readings, so tests drive it by hand.
class CapHold {
 public:
  // bytes_per_second 0: no cap; the transfer is never held back.
  explicit CapHold(std::uint64_t bytes_per_second);

  // Records that bytes (all counted by the cap so far) had arrived by now;
  // both never decrease from one call to the next.
  void Observe(std::chrono::nanoseconds now, std::uint64_t bytes);

  // Until when the cap may hold the transfer back for what arrived so far.
  std::chrono::nanoseconds held_until() const { return held_until_; }
  // Time up to now in which the cap may have held the transfer back.
  std::chrono::nanoseconds HeldTime(std::chrono::nanoseconds now) const;

 private:
  std::uint64_t bytes_per_second_;
  std::uint64_t bytes_ = 0;
  std::chrono::nanoseconds last_{0};  // the last Observe's time
  std::chrono::nanoseconds held_until_{0};
  std::chrono::nanoseconds held_{0};  // held time up to last_
};

}  // namespace agent::http
