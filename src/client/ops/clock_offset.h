#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/recorder.h"

namespace agent {

// A device clock further than this from the plan service's is reported at
// WARN (once, until it is back within the bound).
inline constexpr std::chrono::nanoseconds kClockOffsetWarn = std::chrono::minutes(5);

// Follows the offset between the device's clock and the plan service's
// "Date" header: exports it as a metric, logs one WARN "Device clock
// differs from plan service" when it passes kClockOffsetWarn and one INFO
// "Device clock agrees with plan service" when it is back. Main cycle
// thread only.
class ClockOffsetWatch {
 public:
  explicit ClockOffsetWatch(metrics::Recorder& metrics) : metrics_(metrics) {}

  // An answer arrived at device time wall_nanos with this "Date" ("" when
  // it had none, which changes nothing).
  void Answered(std::string_view date, std::int64_t wall_nanos);

  bool warned() const { return warned_; }

 private:
  metrics::Recorder& metrics_;
  bool warned_ = false;
};

}  // namespace agent
