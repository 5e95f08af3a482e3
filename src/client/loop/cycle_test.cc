#include "client/loop/cycle.h"

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace agent::loop {
namespace {

// Records every call the cycle makes, answering from scripted outcomes.
class FakeOps : public CycleOps {
 public:
  std::vector<std::string> calls;
  std::deque<PlanFetch> plans;  // one per cycle; kFailed when empty
  Status adverts_status, load_status, fill_status, cleanup_status;

  Status CleanupMediaplans() override { return Record("CleanupMediaplans", cleanup_status); }
  Status CleanupMedia() override { return Record("CleanupMedia", cleanup_status); }
  PlanFetch MediaplanGet() override {
    calls.push_back("MediaplanGet");
    if (plans.empty()) return PlanFetch{PlanFetch::Outcome::kFailed, Error("no server"), {}};
    PlanFetch next = std::move(plans.front());
    plans.pop_front();
    return next;
  }
  void AdoptMediaplan(model::Mediaplan plan) override {
    calls.push_back("Adopt:" + std::to_string(plan.id));
  }
  Status AdvertsGet() override { return Record("AdvertsGet", adverts_status); }
  void LoadQueueFill() override { calls.push_back("LoadQueueFill"); }
  Status MediaLoad() override { return Record("MediaLoad", load_status); }
  Status MediaplanFill() override { return Record("MediaplanFill", fill_status); }

 private:
  Status Record(const char* name, const Status& status) {
    calls.push_back(name);
    return status;
  }
};

// A clock whose pause advances time at once and, after a set number of
// pauses, puts the stop request, so cycles run without waiting.
class FakeClock : public Clock {
 public:
  FakeClock(StopRequest& done, int stop_after) : done_(done), left_(stop_after) {}
  std::int64_t WallNanos() override { return mono_; }
  std::int64_t MonotonicNanos() override { return mono_ += 12'345; }
  void SleepFor(std::chrono::nanoseconds d) override {
    pauses.push_back(d);
    mono_ += d.count();
    if (--left_ == 0) done_.Put();
  }
  std::vector<std::chrono::nanoseconds> pauses;

 private:
  StopRequest& done_;
  int left_;
  std::int64_t mono_ = 0;
};

PlanFetch NewPlan(std::uint64_t id) {
  PlanFetch f;
  f.outcome = PlanFetch::Outcome::kNew;
  f.plan.id = id;
  return f;
}
PlanFetch Unchanged() { return PlanFetch{PlanFetch::Outcome::kUnchanged, Error(""), {}}; }

struct CycleRun {
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> pauses;
};

CycleRun RunFor(FakeOps& ops, int cycles) {
  testing::LogCapture capture;
  StopRequest done;
  FakeClock clock(done, cycles);
  const Status st = RunCycles(ops, clock, done, 0);
  EXPECT_TRUE(st.ok());
  return CycleRun{ops.calls, capture.LinesWithoutTime(), clock.pauses};
}

TEST(CycleTest, CounterStartsAtFiveAndCleansInSecondAndEverySixthCycle) {
  FakeOps ops;
  const CycleRun run = RunFor(ops, 9);
  std::vector<std::string> counters;
  int cleanups = 0;
  for (const auto& line : run.lines) {
    if (line.find("msg=\"Main running\"") != std::string::npos) {
      counters.push_back(line.substr(line.find("cicle=") + 6, 1));
    }
  }
  for (const auto& call : run.calls) cleanups += call == "CleanupMediaplans";
  EXPECT_EQ(counters, (std::vector<std::string>{"5", "6", "1", "2", "3", "4", "5", "6", "1"}));
  EXPECT_EQ(cleanups, 2);
  // Cleanups come first in their cycle, plans before media.
  EXPECT_EQ(run.calls[0], "MediaplanGet");
  EXPECT_EQ(run.calls[1], "CleanupMediaplans");
  EXPECT_EQ(run.calls[2], "CleanupMedia");
  EXPECT_EQ(run.calls[3], "MediaplanGet");
  ASSERT_EQ(run.pauses.size(), 9u);
  for (auto p : run.pauses) EXPECT_EQ(p, std::chrono::seconds(10));
  EXPECT_EQ(run.lines.back(), "level=INFO msg=\"Exiting main loop\"");
}

// The end-of-cycle hook comes last in every cycle, before the pause, with
// the work time on the monotonic clock (the fake clock's readings step by
// 12 345 ns, so two readings around the work are one step apart).
class FinishRecordingOps : public FakeOps {
 public:
  void CycleFinished(std::chrono::nanoseconds work) override {
    calls.push_back("CycleFinished:" + std::to_string(work.count()));
  }
};

TEST(CycleTest, CycleFinishedEndsEachCycleWithItsWorkTime) {
  FinishRecordingOps ops;
  ops.plans.push_back(Unchanged());
  const CycleRun run = RunFor(ops, 2);
  EXPECT_EQ(run.calls, (std::vector<std::string>{"MediaplanGet", "MediaLoad", "CycleFinished:12345",
                                                 "CleanupMediaplans", "CleanupMedia", "MediaplanGet",
                                                 "CycleFinished:12345"}));
}

TEST(CycleTest, StopRequestBeforeFirstCycleEndsAtOnce) {
  FakeOps ops;
  testing::LogCapture capture;
  StopRequest done;
  done.Put();
  FakeClock clock(done, 100);
  ASSERT_TRUE(RunCycles(ops, clock, done, 0).ok());
  EXPECT_TRUE(ops.calls.empty());
  EXPECT_EQ(capture.LinesWithoutTime(), std::vector<std::string>{"level=INFO msg=\"Exiting main loop\""});
}

// Records the start signal as a call too, to see where each cycle begins.
class StartRecordingOps : public FakeOps {
 public:
  void CycleStarted() override { calls.push_back("CycleStarted"); }
};

TEST(CycleTest, EachCycleSignalsItsStartBeforeAnyWork) {
  StartRecordingOps ops;
  ops.plans = {Unchanged(), Unchanged()};
  const CycleRun run = RunFor(ops, 2);
  const std::vector<std::string> expected = {
      "CycleStarted", "MediaplanGet", "MediaLoad",  // first cycle
      "CycleStarted", "CleanupMediaplans", "CleanupMedia", "MediaplanGet", "MediaLoad"};
  EXPECT_EQ(run.calls, expected);

  // A stop request found at a cycle's start is no cycle start.
  StartRecordingOps stopped;
  testing::LogCapture capture;
  StopRequest done;
  done.Put();
  FakeClock clock(done, 100);
  ASSERT_TRUE(RunCycles(stopped, clock, done, 0).ok());
  EXPECT_TRUE(stopped.calls.empty());
}

TEST(CycleTest, UptimeIsMonotonicTimeSinceStart) {
  FakeOps ops;
  const CycleRun run = RunFor(ops, 2);
  // First reading: 12345 ns after start; second: the first cycle's end
  // reading, one pause and its own reading later.
  EXPECT_EQ(run.lines[0], "level=DEBUG msg=\"Main running\" cicle=5 uptime=12.345\xC2\xB5s");
  EXPECT_EQ(run.lines[3], "level=DEBUG msg=\"Main running\" cicle=6 uptime=10.000037035s");
}

struct OutcomeCase {
  const char* name;
  std::function<void(FakeOps&)> setup;
  std::vector<std::string> calls;   // of the single cycle
  std::vector<std::string> events;  // of the single cycle, between its first and last line

  friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class CycleOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CycleOutcomeTest, CallsAndEvents) {
  const OutcomeCase& c = GetParam();
  FakeOps ops;
  c.setup(ops);
  const CycleRun run = RunFor(ops, 1);
  EXPECT_EQ(run.calls, c.calls);
  ASSERT_GE(run.lines.size(), 3u);
  EXPECT_EQ(run.lines.front().rfind("level=DEBUG msg=\"Main running\" cicle=5 ", 0), 0u);
  EXPECT_EQ(run.lines[run.lines.size() - 2], "level=DEBUG msg=\"Cicle finished\"");
  const std::vector<std::string> middle(run.lines.begin() + 1, run.lines.end() - 2);
  EXPECT_EQ(middle, c.events);
}

const Error kBoom("boom");

INSTANTIATE_TEST_SUITE_P(
    Outcomes, CycleOutcomeTest,
    ::testing::Values(
        OutcomeCase{"PlanRequestFails", [](FakeOps&) {},
                    {"MediaplanGet"},
                    {"level=WARN msg=\"Mediaplan getting failed\" error=\"no server\""}},
        OutcomeCase{"Unchanged", [](FakeOps& o) { o.plans.push_back(Unchanged()); },
                    {"MediaplanGet", "MediaLoad"},
                    {"level=DEBUG msg=\"No new mediaplan\""}},
        OutcomeCase{"UnchangedLoadFails",
                    [](FakeOps& o) {
                      o.plans.push_back(Unchanged());
                      o.load_status = kBoom;
                    },
                    {"MediaplanGet", "MediaLoad"},
                    {"level=DEBUG msg=\"No new mediaplan\"",
                     "level=WARN msg=\"Media loading failed\" error=boom"}},
        OutcomeCase{"NewPlanAllGood", [](FakeOps& o) { o.plans.push_back(NewPlan(7)); },
                    {"MediaplanGet", "Adopt:7", "AdvertsGet", "LoadQueueFill", "MediaLoad", "MediaplanFill"},
                    {"level=DEBUG msg=\"Got new mediaplan\"", "level=DEBUG msg=\"Adverts list updated\""}},
        OutcomeCase{"NewPlanAdvertsFail",
                    [](FakeOps& o) {
                      o.plans.push_back(NewPlan(7));
                      o.adverts_status = kBoom;
                    },
                    {"MediaplanGet", "Adopt:7", "AdvertsGet"},
                    {"level=DEBUG msg=\"Got new mediaplan\"",
                     "level=WARN msg=\"Adverts getting failed\" error=boom"}},
        OutcomeCase{"NewPlanLoadStopsEarly",
                    [](FakeOps& o) {
                      o.plans.push_back(NewPlan(7));
                      o.load_status = kBoom;
                    },
                    {"MediaplanGet", "Adopt:7", "AdvertsGet", "LoadQueueFill", "MediaLoad"},
                    {"level=DEBUG msg=\"Got new mediaplan\"", "level=DEBUG msg=\"Adverts list updated\"",
                     "level=WARN msg=\"Media loading failed\" error=boom"}},
        OutcomeCase{"NewPlanFillFails",
                    [](FakeOps& o) {
                      o.plans.push_back(NewPlan(7));
                      o.fill_status = kBoom;
                    },
                    {"MediaplanGet", "Adopt:7", "AdvertsGet", "LoadQueueFill", "MediaLoad", "MediaplanFill"},
                    {"level=DEBUG msg=\"Got new mediaplan\"", "level=DEBUG msg=\"Adverts list updated\"",
                     "level=WARN msg=\"Mediaplan filling failed\" error=boom"}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& info) { return info.param.name; });

TEST(CycleTest, FailedCleanupsAreLoggedAndTheCycleGoesOn) {
  FakeOps ops;
  ops.cleanup_status = Error("open /p: permission denied");
  ops.plans = {Unchanged(), Unchanged()};
  const CycleRun run = RunFor(ops, 2);
  EXPECT_EQ(run.calls, (std::vector<std::string>{"MediaplanGet", "MediaLoad", "CleanupMediaplans",
                                                 "CleanupMedia", "MediaplanGet", "MediaLoad"}));
  int warnings = 0;
  for (const auto& l : run.lines) {
    warnings += l == "level=WARN msg=\"Cleaning up failed\" error=\"open /p: permission denied\"";
  }
  EXPECT_EQ(warnings, 2);
}

}  // namespace
}  // namespace agent::loop
