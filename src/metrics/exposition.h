#pragma once

#include <string>
#include <string_view>

#include "metrics/figures.h"

namespace agent::metrics {

// Every metric name starts with this.
inline constexpr std::string_view kMetricPrefix = "media_plan_agent_";

// The figures in the Prometheus text exposition format (version 0.0.4):
// for each metric a HELP line, a TYPE line and its samples; counters end in
// "_total", times and durations are in seconds, sizes in bytes.
std::string FormatExposition(const Figures& figures);

// Appends nanos as decimal seconds with up to nine fraction digits and no
// trailing zeros: 1500000000 gives "1.5", 0 gives "0", -250000000 "-0.25".
void AppendSeconds(std::string& out, std::int64_t nanos);

// Appends s as a label value: backslash, double quote and line feed
// escaped as the format requires.
void AppendLabelValue(std::string& out, std::string_view s);

}  // namespace agent::metrics
