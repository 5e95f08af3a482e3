#include "client/ops/clock_offset.h"

#include <array>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/http_date.h"
#include "log/log.h"

namespace agent {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

void ClockOffsetWatch::Answered(std::string_view date, std::int64_t wall_nanos) {
  const std::optional<std::int64_t> service = http::ParseHttpDate(date);
  if (!service) return;
  // The header is whole seconds, sent before the answer arrived: the offset
  // is good to about a second, far finer than the bound.
  const std::int64_t offset = wall_nanos - *service * kNanosPerSecond;
  metrics_.SetClockOffset(offset);
  const bool far = offset > kClockOffsetWarn.count() || offset < -kClockOffsetWarn.count();
  if (far && !warned_) {
    LogWarn("Device clock differs from plan service",
            {{"offset", std::chrono::nanoseconds(offset)}, {"service", date}});
  } else if (!far && warned_) {
    LogInfo("Device clock agrees with plan service", {{"offset", std::chrono::nanoseconds(offset)}});
  }
  warned_ = far;
}

}  // namespace agent
