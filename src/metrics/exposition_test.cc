/*
 * Checks the exposition formatter in three ways. Table cases cover AppendSeconds and
 * AppendLabelValue. A line-by-line scan of FormatExposition's output checks the naming and
 * declaration rules. An end-to-end run feeds the output to a Python parser and compares what it
 * reads. SampleFigures sets every field, including fractional and negative times, so rounding or
 * sign errors show up in the samples. The parser test skips when the Python client library is
 * missing, and the promtool lint runs only when that binary exists.
 */
#include "metrics/exposition.h"

#include <unistd.h>

#include <cstdint>
#include <limits>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent::metrics {
namespace {

using testing::Subprocess;
using testing::TempDir;
using testing::WriteFile;

// The cases cover zero, leading zeros in the fraction (1 gives nine digits), a negative value and
// the int64 minimum, which exercises the unsigned negation.
TEST(AppendSecondsTest, DecimalSecondsWithoutTrailingZeros) {
  struct Case {
    std::int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1'500'000'000, "1.5"},
      {1'715'938'215'047'000'000, "1715938215.047"},
      {1, "0.000000001"},
      {999'999'999, "0.999999999"},
      {-250'000'000, "-0.25"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036.854775808"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendSeconds(out, c.nanos);
    // Streaming nanos into the failure message names the case that failed.
    EXPECT_EQ(out, c.want) << c.nanos;
  }
}

TEST(AppendLabelValueTest, EscapesWhatTheFormatRequires) {
  std::string out;
  // The tab stays as it is, which shows that only the three listed characters are escaped.
  AppendLabelValue(out, "a\\b\"c\nd\te");
  EXPECT_EQ(out, "a\\\\b\\\"c\\nd\te");
}

// Some values carry fractions (.5, .047, 0.0125) and clock_offset_nanos is negative, so
// AppendSeconds is exercised inside the full output.
Figures SampleFigures() {
  Figures f;
  f.version = "1.0.2";
  f.start_time_nanos = 1'715'938'215'047'000'000;
  f.last_plan_success_nanos = 1'715'940'000'500'000'000;
  f.last_new_plan_nanos = 1'715'939'000'000'000'000;
  f.plan_requests_new = 2;
  f.plan_requests_unchanged = 170;
  f.plan_requests_failed = 3;
  f.plan_id = 42;
  f.plan_created_unix = 1'715'938'800;
  f.media_loaded = 7;
  f.media_failed = 1;
  f.media_exists = 4;
  f.downloaded_bytes = 123'456'789;
  f.document_bytes = 38'700;
  f.load_queue_length = 1;
  f.media_waiting = 2;
  f.move_failures = 3;
  f.download_window_open = false;
  f.media_files = 11;
  f.media_bytes = 987'654'321;
  f.cycles = 175;
  f.last_cycle_nanos = 12'500'000;
  f.poll_pause_nanos = 30'000'000'000;
  f.subplan_files_written = 6;
  f.config_last_reload_successful = false;
  f.plan_media = 9;
  f.plan_media_missing = 2;
  f.media_repairs = 1;
  f.subplan_repairs = 3;
  f.media_fs_free_bytes = 4'096'000;
  f.clock_offset_nanos = -301'500'000'000;
  return f;
}

// Every metric is declared by HELP and then TYPE before its samples, once;
// names carry the prefix; counters, and only counters, end in "_total".
TEST(FormatExpositionTest, FollowsTheNamingAndDeclarationRules) {
  const std::string text = FormatExposition(SampleFigures());
  ASSERT_FALSE(text.empty());
  ASSERT_EQ(text.back(), '\n');
  std::istringstream in(text);
  // help_of and type_of hold the name from the last HELP and TYPE lines; each sample must match
  // type_of.
  std::string help_of, type_of, type;
  std::set<std::string> declared;
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    // The pattern requires a nonempty help text after the name.
    if (std::regex_match(line, m, std::regex("# HELP (\\S+) \\S.*"))) {
      EXPECT_TRUE(declared.insert(m[1]).second) << "declared twice: " << line;
      help_of = m[1];
    } else if (std::regex_match(line, m, std::regex("# TYPE (\\S+) (counter|gauge)"))) {
      // A TYPE line must name the same metric as the HELP line just before it.
      EXPECT_EQ(m[1], help_of) << "TYPE without HELP just before: " << line;
      type_of = m[1];
      type = m[2];
      EXPECT_EQ(type_of.starts_with("media_plan_agent_"), true) << line;
      // A name ends in "_total" exactly when its type is counter, for every metric in the output.
      EXPECT_EQ(type_of.ends_with("_total"), type == "counter") << line;
    } else if (std::regex_match(line, m, std::regex("([a-z_]+)(\\{[a-z]+=\"[^\"]*\"\\})? (-?[0-9.]+)"))) {
      EXPECT_EQ(m[1], type_of) << "sample outside its declaration: " << line;
    } else {
      // Any other line fails the test, blank lines included.
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
}

// The file as the Prometheus client library's parser reads it: the check
// with a real reader of the format. Also promtool's lint when installed.
TEST(FormatExpositionTest, ParsesWithThePrometheusClientLibrary) {
  const char* python = "/usr/bin/python3";
  {
    Subprocess probe({python, "-c", "import prometheus_client"});
    // Without the library the test skips instead of failing.
    if (probe.Wait() != 0) GTEST_SKIP() << "python3-prometheus-client is not installed";
  }
  TempDir dir;
  WriteFile(dir.Path("agent.prom"), FormatExposition(SampleFigures()));
  // AGENT_METRICS_SOURCE_DIR comes from the build; the script reads the file written just above.
  Subprocess check({python, std::string(AGENT_METRICS_SOURCE_DIR) + "/check_exposition.py", dir.Path("agent.prom")});
  ASSERT_EQ(check.Wait(), 0) << check.Stdout() << check.Stderr();
  const std::string p = "media_plan_agent_";
  // The expected lines show the parser's view: the family name and type, then each sample with its
  // labels and a float value. Counter families lose "_total" while their samples keep it, and
  // unlabelled samples show as "{}".
  const std::vector<std::string> want = {
      p + "build_info gauge " + p + "build_info{version=\"1.0.2\"} 1.0",
      p + "start_time_seconds gauge " + p + "start_time_seconds{} 1715938215.047",
      p + "last_plan_success_timestamp_seconds gauge " + p + "last_plan_success_timestamp_seconds{} 1715940000.5",
      p + "last_new_plan_timestamp_seconds gauge " + p + "last_new_plan_timestamp_seconds{} 1715939000.0",
      p + "plan_requests counter " + p + "plan_requests_total{outcome=\"new\"} 2.0",
      p + "plan_requests counter " + p + "plan_requests_total{outcome=\"unchanged\"} 170.0",
      p + "plan_requests counter " + p + "plan_requests_total{outcome=\"failed\"} 3.0",
      p + "plan_id gauge " + p + "plan_id{} 42.0",
      p + "plan_created_timestamp_seconds gauge " + p + "plan_created_timestamp_seconds{} 1715938800.0",
      p + "media counter " + p + "media_total{outcome=\"loaded\"} 7.0",
      p + "media counter " + p + "media_total{outcome=\"failed\"} 1.0",
      p + "media counter " + p + "media_total{outcome=\"exists\"} 4.0",
      p + "downloaded_bytes counter " + p + "downloaded_bytes_total{} 123456789.0",
      p + "document_bytes counter " + p + "document_bytes_total{} 38700.0",
      p + "load_queue_length gauge " + p + "load_queue_length{} 1.0",
      p + "media_waiting gauge " + p + "media_waiting{} 2.0",
      p + "media_move_failures counter " + p + "media_move_failures_total{} 3.0",
      p + "download_window_open gauge " + p + "download_window_open{} 0.0",
      p + "media_files gauge " + p + "media_files{} 11.0",
      p + "media_bytes gauge " + p + "media_bytes{} 987654321.0",
      p + "cycles counter " + p + "cycles_total{} 175.0",
      p + "last_cycle_duration_seconds gauge " + p + "last_cycle_duration_seconds{} 0.0125",
      p + "poll_pause_seconds gauge " + p + "poll_pause_seconds{} 30.0",
      p + "subplan_files_written counter " + p + "subplan_files_written_total{} 6.0",
      p + "plan_media gauge " + p + "plan_media{} 9.0",
      p + "plan_media_missing gauge " + p + "plan_media_missing{} 2.0",
      p + "media_repairs counter " + p + "media_repairs_total{} 1.0",
      p + "subplan_repairs counter " + p + "subplan_repairs_total{} 3.0",
      p + "media_fs_free_bytes gauge " + p + "media_fs_free_bytes{} 4096000.0",
      p + "clock_offset_seconds gauge " + p + "clock_offset_seconds{} -301.5",
      p + "config_last_reload_successful gauge " + p + "config_last_reload_successful{} 0.0",
  };
  std::string want_text;
  for (const auto& line : want) want_text += line + "\n";
  // An exact comparison also checks the order of the samples and that no sample is added or lost.
  EXPECT_EQ(check.Stdout(), want_text);

  if (::access("/usr/bin/promtool", X_OK) == 0) {
    // The shell is needed to feed the file to promtool on standard input.
    Subprocess lint({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + dir.Path("agent.prom")});
    EXPECT_EQ(lint.Wait(), 0) << lint.Stdout() << lint.Stderr();
  }
}

}  // namespace
}  // namespace agent::metrics
