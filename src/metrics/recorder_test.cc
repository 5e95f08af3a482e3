/*
 * Tests the Recorder against StepClock, whose wall time advances one second on every reading and
 * whose monotonic time moves only when a test sets it. The cases check which plan outcomes stamp
 * times, that counters add while gauges keep the latest value, and that cycle ends write the file
 * only for a non-empty path. They also check that WriteIfDue waits a full interval and that a
 * reload outcome appears only after the next write.
 */
#include "metrics/recorder.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::metrics {
namespace {

using testing::ReadFile;
using testing::TempDir;

class StepClock final : public Clock {
 public:
  // The second is added before returning, so the first reading is 1'700'000'001'000'000'000 and
  // each later reading is one second more.
  std::int64_t WallNanos() override { return wall += 1'000'000'000; }
  // This stays at 0 until a test moves mono by hand, which lets a test stand exactly at the edge
  // of the write interval.
  std::int64_t MonotonicNanos() override { return mono; }
  void SleepFor(std::chrono::nanoseconds) override {}
  std::int64_t wall = 1'700'000'000'000'000'000;
  std::int64_t mono = 0;
};

TEST(RecorderTest, PlanRequestsSetTheirTimesByOutcome) {
  StepClock clock;
  Recorder r("1.0.2", clock);
  r.PlanRequested(Recorder::PlanOutcome::kFailed);
  EXPECT_EQ(r.figures().last_plan_success_nanos, 0);
  // The failed request made no clock reading, so this stamp is the clock's first reading.
  r.PlanRequested(Recorder::PlanOutcome::kNew);  // the clock's first reading: a failure takes none
  const std::int64_t first = 1'700'000'001'000'000'000;
  EXPECT_EQ(r.figures().last_plan_success_nanos, first);
  EXPECT_EQ(r.figures().last_new_plan_nanos, first);
  r.PlanRequested(Recorder::PlanOutcome::kUnchanged);
  r.PlanRequested(Recorder::PlanOutcome::kUnchanged);
  r.PlanRequested(Recorder::PlanOutcome::kFailed);
  // The kNew, the first kUnchanged and the second kUnchanged each read the clock once, so the last
  // success lies two seconds after first. The trailing failure reads nothing.
  EXPECT_EQ(r.figures().last_plan_success_nanos, first + 2'000'000'000);
  EXPECT_EQ(r.figures().last_new_plan_nanos, first);
  EXPECT_EQ(r.figures().plan_requests_new, 1u);
  EXPECT_EQ(r.figures().plan_requests_unchanged, 2u);
  EXPECT_EQ(r.figures().plan_requests_failed, 2u);
}

TEST(RecorderTest, CountersAddUpAndGaugesTakeTheLastValue) {
  StepClock clock;
  Recorder r("1.0.2", clock);
  r.LoadPassed(2, 1, 3, 4, 1);
  r.LoadPassed(1, 0, 0, 2, 0);
  r.MoveFailed();
  r.SetDownloadedBytes(1000);
  r.SetDownloadedBytes(1024);
  r.DocumentReceived(300);
  r.DocumentReceived(87);
  r.SetDownloadWindowOpen(false);
  r.SetPollPause(std::chrono::seconds(30));
  r.SetPollPause(std::chrono::seconds(9));
  r.MediaDirCounted(5, 500);
  r.MediaDirCounted(4, 400);
  r.SubplansWritten(2);
  r.SubplansWritten(3);
  r.PlanAdopted(7, 1'700'000'000);
  const Figures f = r.figures();
  EXPECT_EQ(f.media_loaded, 3u);
  // One failure comes from the first pass and one from MoveFailed.
  EXPECT_EQ(f.media_failed, 2u);  // the item whose move failed stays queued: failed
  EXPECT_EQ(f.move_failures, 1u);
  EXPECT_EQ(f.media_exists, 3u);
  EXPECT_EQ(f.media_waiting, 2u);
  EXPECT_EQ(f.downloaded_bytes, 1024u);
  EXPECT_EQ(f.document_bytes, 387u);
  EXPECT_FALSE(f.download_window_open);
  EXPECT_EQ(f.poll_pause_nanos, 9'000'000'000);
  // The queue length is a gauge, so the second pass's 0 replaces the first pass's 1.
  EXPECT_EQ(f.load_queue_length, 0u);
  EXPECT_EQ(f.media_files, 4u);
  EXPECT_EQ(f.media_bytes, 400u);
  EXPECT_EQ(f.subplan_files_written, 5u);
  EXPECT_EQ(f.plan_id, 7u);
  EXPECT_EQ(f.plan_created_unix, 1'700'000'000);
}

TEST(RecorderTest, EachCycleEndRewritesTheFileWhenAPathIsSet) {
  StepClock clock;
  Recorder r("1.0.2", clock);
  TempDir dir;
  const std::string path = dir.Path("agent.prom");
  // With an empty path the cycle is still counted but nothing is written, so the next write
  // already shows 2 cycles.
  r.CycleFinished(std::chrono::milliseconds(250), "");
  EXPECT_FALSE(testing::Exists(path));
  r.CycleFinished(std::chrono::milliseconds(125), path);
  const std::string first = ReadFile(path);
  EXPECT_NE(first.find("\nmedia_plan_agent_cycles_total 2\n"), std::string::npos) << first;
  // The 125 ms of work appears in seconds, as 0.125.
  EXPECT_NE(first.find("\nmedia_plan_agent_last_cycle_duration_seconds 0.125\n"), std::string::npos) << first;
  r.CycleFinished(std::chrono::milliseconds(5), path);
  EXPECT_NE(ReadFile(path).find("\nmedia_plan_agent_cycles_total 3\n"), std::string::npos);
}

// Between cycle ends, a long cycle writes the file once per interval.
TEST(RecorderTest, WriteIfDueWritesOncePerInterval) {
  StepClock clock;
  Recorder r("1.0.2", clock);
  TempDir dir;
  const std::string path = dir.Path("agent.prom");
  r.WriteIfDue(path);  // never written: due
  ASSERT_TRUE(testing::Exists(path));
  r.SetDownloadedBytes(5);
  // The first WriteIfDue wrote at mono 0, so this leaves one nanosecond of the interval to go. The
  // call is skipped and the file keeps 0 downloaded bytes.
  clock.mono += kMetricsInterval.count() - 1;
  r.WriteIfDue(path);
  EXPECT_NE(ReadFile(path).find("\nmedia_plan_agent_downloaded_bytes_total 0\n"), std::string::npos);
  // Exactly one interval has now passed, which counts as due.
  clock.mono += 1;
  r.WriteIfDue(path);
  EXPECT_NE(ReadFile(path).find("\nmedia_plan_agent_downloaded_bytes_total 5\n"), std::string::npos);
}

// The outcome of the last reload shows from the next write on: a failed
// one as 0 until a reload works again.
TEST(RecorderTest, LastReloadOutcomeShowsInTheNextWrite) {
  StepClock clock;
  Recorder r("1.0.2", clock);
  TempDir dir;
  const std::string path = dir.Path("agent.prom");
  // Reports which of the two gauge values the file holds, or "missing" if it holds neither.
  const auto gauge = [&] {
    const std::string text = ReadFile(path);
    for (const char* v : {"0", "1"}) {
      if (text.find(std::string("\nmedia_plan_agent_config_last_reload_successful ") + v + "\n") !=
          std::string::npos) {
        return std::string(v);
      }
    }
    return std::string("missing");
  };
  r.CycleFinished(std::chrono::milliseconds(1), path);
  // With no reload recorded yet, the gauge reads 1.
  EXPECT_EQ(gauge(), "1");
  r.ConfigReloaded(false);
  EXPECT_EQ(gauge(), "1") << "the file changes only when it is written";
  r.CycleFinished(std::chrono::milliseconds(1), path);
  EXPECT_EQ(gauge(), "0");
  // Only the last outcome counts: a failure followed by a success shows 1.
  r.ConfigReloaded(false);
  r.ConfigReloaded(true);
  r.CycleFinished(std::chrono::milliseconds(1), path);
  EXPECT_EQ(gauge(), "1");
}

}  // namespace
}  // namespace agent::metrics
