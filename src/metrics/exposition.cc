/*
 * Builds the metrics text from a Figures value. FormatExposition goes through the figures in a
 * fixed order and calls one helper per metric. Each helper writes the HELP and TYPE lines through
 * AppendHeader, then one or more samples whose names start with kMetricPrefix. Unsigned writes an
 * integer sample, Seconds turns nanoseconds into decimal seconds through AppendSeconds, and
 * ByOutcome writes one labelled sample per outcome under a single declaration. Every helper
 * appends to one string the caller owns, so the output order is exactly the call order.
 */
#include "metrics/exposition.h"

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "base/decimal.h"

namespace agent::metrics {
namespace {

// The HELP and TYPE lines of one metric.
void AppendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
  // The help text is appended as is, with no escaping, so it must not hold a backslash or line
  // feed; the help texts in this file hold neither.
  out.append("# HELP ").append(kMetricPrefix).append(name).push_back(' ');
  out.append(help).push_back('\n');
  out.append("# TYPE ").append(kMetricPrefix).append(name).push_back(' ');
  out.append(type).push_back('\n');
}

// For example, "plan_id" becomes "media_plan_agent_plan_id", which is the name both header lines
// use, so samples and declarations match.
void AppendName(std::string& out, std::string_view name) { out.append(kMetricPrefix).append(name); }

// The type is passed in because this helper writes both counters and gauges; the caller picks a
// name ending in "_total" for each counter.
void Unsigned(std::string& out, std::string_view name, std::string_view type, std::string_view help,
              std::uint64_t v) {
  AppendHeader(out, name, type, help);
  AppendName(out, name);
  out.push_back(' ');
  AppendDecimalUint(out, v);
  out.push_back('\n');
}

// Always a gauge. A negative value keeps its sign: a clock_offset_nanos of -301500000000 is
// written as "-301.5".
void Seconds(std::string& out, std::string_view name, std::string_view help, std::int64_t nanos) {
  AppendHeader(out, name, "gauge", help);
  AppendName(out, name);
  out.push_back(' ');
  AppendSeconds(out, nanos);
  out.push_back('\n');
}

// One counter with a label "outcome" per value, in the order given.
void ByOutcome(std::string& out, std::string_view name, std::string_view help,
               std::initializer_list<std::pair<std::string_view, std::uint64_t>> values) {
  // One HELP/TYPE pair covers every sample of the metric, because a metric may be declared only
  // once. plan_requests_total therefore yields a header and then three lines, outcome "new",
  // "unchanged" and "failed", in the order of the list.
  AppendHeader(out, name, "counter", help);
  for (const auto& [outcome, v] : values) {
    AppendName(out, name);
    out.append("{outcome=\"").append(outcome).append("\"} ");
    AppendDecimalUint(out, v);
    out.push_back('\n');
  }
}

}  // namespace

void AppendSeconds(std::string& out, std::int64_t nanos) {
  constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
  // The cast and then the unsigned negation give the magnitude even for the int64 minimum, where
  // negating the signed value would overflow. That minimum gives 9223372036854775808, which prints
  // as "-9223372036.854775808".
  std::uint64_t magnitude = static_cast<std::uint64_t>(nanos);
  if (nanos < 0) {
    out.push_back('-');
    // Unsigned subtraction wraps modulo 2^64, so this gives the absolute value of any negative
    // nanos.
    magnitude = 0 - magnitude;
  }
  AppendDecimalUint(out, magnitude / kNanosPerSecond);
  std::uint64_t fraction = magnitude % kNanosPerSecond;
  // Whole seconds get no decimal point: 30000000000 is written as "30".
  if (fraction == 0) return;
  int width = 9;
  // Strips trailing zeros. The fraction is nonzero here, so the loop ends. For 12500000 the
  // fraction becomes 125 and width becomes 4.
  while (fraction % 10 == 0) {
    fraction /= 10;
    --width;
  }
  out.push_back('.');
  // The width is at most 9, so nine characters always fit.
  char digits[9];
  // Filling from right to left keeps the leading zeros: 125 with width 4 gives "0125", so the
  // output is "0.0125".
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

// Only backslash, double quote and line feed change. Tabs and other bytes are copied unchanged.
void AppendLabelValue(std::string& out, std::string_view s) {
  for (const char c : s) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

// Produces the whole file text in one string; the reserve is only a starting size, and the string
// grows past it if needed.
std::string FormatExposition(const Figures& f) {
  std::string out;
  out.reserve(4096);

  // The version is the only label value taken from the figures, so it is the only one passed
  // through AppendLabelValue; the sample value is the constant 1.
  AppendHeader(out, "build_info", "gauge", "The agent's version as the label \"version\"; always 1.");
  AppendName(out, "build_info");
  out.append("{version=\"");
  AppendLabelValue(out, f.version);
  out.append("\"} 1\n");

  // The three times are wall-clock nanoseconds and are written as fractional seconds. A time that
  // is still 0 is written as "0".
  Seconds(out, "start_time_seconds", "Start time of the agent process since the Unix epoch.",
          f.start_time_nanos);
  Seconds(out, "last_plan_success_timestamp_seconds",
          "Time of the last plan request that got a plan, new or unchanged; 0 before the first.",
          f.last_plan_success_nanos);
  Seconds(out, "last_new_plan_timestamp_seconds",
          "Time of the last plan request that got a new plan; 0 before the first.", f.last_new_plan_nanos);
  ByOutcome(out, "plan_requests_total", "Plan requests by outcome.",
            {{"new", f.plan_requests_new},
             {"unchanged", f.plan_requests_unchanged},
             {"failed", f.plan_requests_failed}});

  Unsigned(out, "plan_id", "gauge", "ID of the plan in force; 0 before the first.", f.plan_id);
  // plan_created_unix is already in whole seconds and is signed, so Seconds and Unsigned don't
  // fit. It is written by hand through AppendDecimalInt: 1715938800 gives "1715938800".
  AppendHeader(out, "plan_created_timestamp_seconds", "gauge",
               "The \"created\" time of the plan in force since the Unix epoch; 0 before the first.");
  AppendName(out, "plan_created_timestamp_seconds");
  out.push_back(' ');
  AppendDecimalInt(out, f.plan_created_unix);
  out.push_back('\n');

  ByOutcome(out, "media_total",
            "Media items handled by loading passes: loaded (downloaded, verified and filed), "
            "failed (left queued) and exists (found filed and valid).",
            {{"loaded", f.media_loaded}, {"failed", f.media_failed}, {"exists", f.media_exists}});
  Unsigned(out, "downloaded_bytes_total", "counter", "Media body bytes downloaded, failed downloads included.",
           f.downloaded_bytes);
  Unsigned(out, "document_bytes_total", "counter",
           "Bytes received for plan and advert list requests, headers included, as they came off the wire.",
           f.document_bytes);
  Unsigned(out, "load_queue_length", "gauge", "Media items still to be fetched or verified.",
           f.load_queue_length);
  Unsigned(out, "media_waiting", "gauge",
           "Queued media items the last loading pass held back from downloading (a wait after failures, "
           "or outside the download window).",
           f.media_waiting);
  Unsigned(out, "media_move_failures_total", "counter",
           "Verified media files that could not be moved into the media directory.", f.move_failures);
  // Bools go out as 0 or 1 gauges, as does config_last_reload_successful below.
  Unsigned(out, "download_window_open", "gauge", "1 while media may be downloaded (the download window), else 0.",
           f.download_window_open ? 1 : 0);
  Unsigned(out, "media_files", "gauge", "Regular files in the media directory as of the last media cleanup.",
           f.media_files);
  Unsigned(out, "media_bytes", "gauge",
           "Total size of the regular files in the media directory as of the last media cleanup.",
           f.media_bytes);
  Unsigned(out, "cycles_total", "counter", "Main cycles finished.", f.cycles);
  Seconds(out, "last_cycle_duration_seconds", "Work time of the last main cycle, its pause excluded.",
          f.last_cycle_nanos);
  Seconds(out, "poll_pause_seconds",
          "The pause before the next plan request: about a cycle, longer while the plan service asks "
          "for less (Retry-After) or keeps failing.",
          f.poll_pause_nanos);
  Unsigned(out, "subplan_files_written_total", "counter", "Subplan files written into the plans directory.",
           f.subplan_files_written);
  Unsigned(out, "plan_media", "gauge", "Media files the plan in force names, as of the last check; 0 before the first.",
           f.plan_media);
  Unsigned(out, "plan_media_missing", "gauge",
           "Media files the plan in force names that were not in place at the last check.", f.plan_media_missing);
  Unsigned(out, "media_repairs_total", "counter",
           "Media files of the plan in force found missing (or not a regular file) and queued again.",
           f.media_repairs);
  Unsigned(out, "subplan_repairs_total", "counter",
           "Subplan files of the plan in force found missing and written again.", f.subplan_repairs);
  Unsigned(out, "media_fs_free_bytes", "gauge",
           "Bytes free for the agent on the media directory's file system, as of the last check.",
           f.media_fs_free_bytes);
  // This can be negative when the device's clock is behind; AppendSeconds writes the minus sign.
  Seconds(out, "clock_offset_seconds",
          "The device's clock less the plan service's Date header, at the last answer that had one.",
          f.clock_offset_nanos);
  Unsigned(out, "config_last_reload_successful", "gauge",
           "1 when the configuration file was last read and applied, 0 when its last reload failed "
           "and the configuration before it stayed in force.",
           f.config_last_reload_successful ? 1 : 0);
  // Every sample line ends in a line feed, so the text ends with one.
  return out;
}

}  // namespace agent::metrics
