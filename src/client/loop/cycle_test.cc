#include "client/loop/cycle.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "log/log.h"
#include "testing/scripted_random.h"

namespace agent::loop {
namespace {

using model::MediaplanAnswer;

// Records every call the cycle makes, answering from scripted outcomes.
MediaplanAnswer Failed(const char* error) {
  MediaplanAnswer f;
  f.error = Error(error);
  return f;
}

class FakeOps : public CycleOps {
 public:
  std::vector<std::string> calls;
  std::deque<MediaplanAnswer> plans;  // one per cycle; kFailed when empty
  Status adverts_status, load_status, fill_status, cleanup_status;

  Status CleanupMediaplans() override { return Record("CleanupMediaplans", cleanup_status); }
  Status CleanupMedia() override { return Record("CleanupMedia", cleanup_status); }
  MediaplanAnswer MediaplanGet() override {
    calls.push_back("MediaplanGet");
    if (plans.empty()) return Failed("no server");
    MediaplanAnswer next = std::move(plans.front());
    plans.pop_front();
    return next;
  }
  void AdoptMediaplan(model::Mediaplan plan) override {
    calls.push_back("Adopt:" + std::to_string(plan.id));
  }
  Status AdvertsGet() override { return Record("AdvertsGet", adverts_status); }
  void LoadQueueFill() override {
    calls.push_back("LoadQueueFill");
    due = true;
  }
  LoadOutcome MediaLoad() override {
    if (during_load) during_load();
    const Status status = Record("MediaLoad", load_status);
    if (status.ok()) return std::nullopt;
    return MoveFailure{load_path, status.error()};
  }
  bool SubplansDue() override { return due; }
  Status MediaplanFill() override {
    if (fill_status.ok()) due = false;
    return Record("MediaplanFill", fill_status);
  }

  std::string load_path;               // of a failed move, when set
  bool due = false;                    // the plan's subplan files are due
  std::function<void()> during_load;  // runs inside each MediaLoad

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
  // Time passing inside an operation.
  void Advance(std::chrono::nanoseconds d) { mono_ += d.count(); }
  std::vector<std::chrono::nanoseconds> pauses;

 private:
  StopRequest& done_;
  int left_;
  std::int64_t mono_ = 0;
};

MediaplanAnswer NewPlan(std::uint64_t id) {
  MediaplanAnswer f;
  f.kind = MediaplanAnswer::Kind::kNew;
  f.plan.id = id;
  return f;
}
MediaplanAnswer Unchanged() {
  MediaplanAnswer f;
  f.kind = MediaplanAnswer::Kind::kUnchanged;
  return f;
}

struct CycleRun {
  std::vector<std::string> calls;
  std::vector<std::string> lines;
  std::vector<std::chrono::nanoseconds> pauses;
};

// The first poll drawn at once, every later pause at the middle of its
// spread: 10 s.
testing::ScriptedRandom PollAtOnce() { return testing::ScriptedRandom({0.0, 0.5}); }

// Runs the given number of cycles; the pauses returned are those after
// each cycle (the one before the first is checked apart).
CycleRun RunFor(FakeOps& ops, int cycles, std::function<void(FakeClock&)> with_clock = nullptr) {
  testing::LogCapture capture;
  StopRequest done;
  FakeClock clock(done, cycles + 1);
  testing::ScriptedRandom random = PollAtOnce();
  if (with_clock) with_clock(clock);
  const Status st = RunCycles(ops, clock, random, done, 0);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(clock.pauses.at(0), std::chrono::nanoseconds(0));
  return CycleRun{ops.calls, capture.LinesWithoutTime(), {clock.pauses.begin() + 1, clock.pauses.end()}};
}

TEST(CycleTest, CounterStartsAtFiveAndCleansInSecondAndEverySixthCycle) {
  FakeOps ops;  // every plan request fails: no loading passes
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
  EXPECT_EQ(run.pauses.size(), 9u);  // their lengths: FailuresBackOffUntilTheFirstAnswer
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
  // The first cycle reads the clock twice more, around its loading pass.
  EXPECT_EQ(run.calls, (std::vector<std::string>{"MediaplanGet", "MediaLoad", "CycleFinished:37035",
                                                 "CleanupMediaplans", "CleanupMedia", "MediaplanGet",
                                                 "CycleFinished:12345"}));
}

// While media download the plan is still asked for every ten seconds: the
// time a cycle waited for its loading pass is taken off its pause.
TEST(CycleTest, TimeInTheLoadingPassIsTakenOffThePause) {
  FakeOps ops;
  ops.plans = {Unchanged(), Unchanged()};
  FakeClock* clock = nullptr;
  ops.during_load = [&] { clock->Advance(std::chrono::milliseconds(1500)); };
  const CycleRun run = RunFor(ops, 3, [&](FakeClock& c) { clock = &c; });
  ASSERT_EQ(run.pauses.size(), 3u);
  // The pass's 1.5 s and the clock's own step of 12 345 ns between the
  // two readings around it.
  EXPECT_EQ(run.pauses[0], std::chrono::seconds(10) - std::chrono::milliseconds(1500) - std::chrono::nanoseconds(12345));
  EXPECT_EQ(run.pauses[1], run.pauses[0]);
  EXPECT_EQ(run.pauses[2], std::chrono::seconds(10));  // no plan, no loading pass
}

// A stop request put while a cycle works ends the pause that follows at
// once: the next cycle start finds it.
class StopDuringWorkOps : public FakeOps {
 public:
  explicit StopDuringWorkOps(StopRequest& done) : done_(done) {}
  void CycleFinished(std::chrono::nanoseconds) override { done_.Put(); }

 private:
  StopRequest& done_;
};

TEST(CycleTest, StopRequestEndsThePauseAtOnce) {
  testing::LogCapture capture;
  StopRequest done;
  StopDuringWorkOps ops(done);
  FakeClock clock(done, 100);
  testing::ScriptedRandom random = PollAtOnce();
  ASSERT_TRUE(RunCycles(ops, clock, random, done, 0).ok());
  EXPECT_EQ(clock.pauses.size(), 1u);  // before the first poll only
  EXPECT_EQ(ops.calls, std::vector<std::string>{"MediaplanGet"});
  EXPECT_EQ(capture.LinesWithoutTime().back(), "level=INFO msg=\"Exiting main loop\"");
}

// The subplan files of a plan are written once its media were queued and a
// loading pass had no failed move; until they are all written, every later
// cycle tries again.
TEST(CycleTest, SubplanFilesAreWrittenAgainUntilTheyAreAllWritten) {
  FakeOps ops;
  ops.plans = {NewPlan(7), Unchanged(), Unchanged(), Unchanged(), Unchanged()};
  int cycle = 0;
  ops.during_load = [&] {
    ++cycle;
    ops.load_status = cycle == 2 ? Status(Error("move failed")) : Ok();
    ops.fill_status = cycle == 1 ? Status(Error("no space")) : Ok();
  };
  const CycleRun run = RunFor(ops, 5);
  const std::vector<std::string> expected = {
      "MediaplanGet", "Adopt:7", "AdvertsGet", "LoadQueueFill", "MediaLoad", "MediaplanFill",  // fails
      "CleanupMediaplans", "CleanupMedia", "MediaplanGet", "MediaLoad",                      // move failed
      "MediaplanGet", "MediaLoad", "MediaplanFill",                                          // written
      "MediaplanGet", "MediaLoad",                                                           // nothing due
      "MediaplanGet", "MediaLoad"};
  EXPECT_EQ(run.calls, expected);
}

TEST(CycleTest, StopRequestBeforeFirstCycleEndsAtOnce) {
  FakeOps ops;
  testing::LogCapture capture;
  StopRequest done;
  done.Put();
  FakeClock clock(done, 100);
  testing::ScriptedRandom random = PollAtOnce();
  ASSERT_TRUE(RunCycles(ops, clock, random, done, 0).ok());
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
  testing::ScriptedRandom random = PollAtOnce();
  ASSERT_TRUE(RunCycles(stopped, clock, random, done, 0).ok());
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
        // A failed move names the media path it was for.
        OutcomeCase{"NewPlanMoveFailsWithItsPath",
                    [](FakeOps& o) {
                      o.plans.push_back(NewPlan(7));
                      o.load_status = kBoom;
                      o.load_path = "/srv/files/aa.mp4";
                    },
                    {"MediaplanGet", "Adopt:7", "AdvertsGet", "LoadQueueFill", "MediaLoad"},
                    {"level=DEBUG msg=\"Got new mediaplan\"", "level=DEBUG msg=\"Adverts list updated\"",
                     "level=WARN msg=\"Media loading failed\" path=/srv/files/aa.mp4 error=boom"}},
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

// The pause after a cycle whose plan was unchanged: the fake clock's step
// spent in its loading pass is given back.
constexpr std::chrono::nanoseconds kUnchangedPause = std::chrono::seconds(10) - std::chrono::nanoseconds(12345);

MediaplanAnswer Refused(long status, std::string retry_after) {
  MediaplanAnswer f = Failed("Service Unavailable");
  f.status = status;
  f.retry_after = std::move(retry_after);
  return f;
}

std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const auto& l : lines) {
    if (l.find(part) != std::string::npos) found.push_back(l);
  }
  return found;
}

TEST(CycleTest, FirstPollWaitsADrawnPartOfTheCycle) {
  FakeOps ops;
  ops.plans = {Unchanged()};
  testing::LogCapture capture;
  StopRequest done;
  FakeClock clock(done, 2);
  testing::ScriptedRandom random({0.3, 0.5});
  ASSERT_TRUE(RunCycles(ops, clock, random, done, 0).ok());
  ASSERT_EQ(clock.pauses.size(), 2u);
  EXPECT_EQ(clock.pauses[0], std::chrono::seconds(3));
  EXPECT_EQ(clock.pauses[1], kUnchangedPause);
}

// A 503 with Retry-After: 30 holds the next plan request back 30 s; the
// slow spell is told once, its end once, and each pause reaches the ops.
class PauseRecordingOps : public FakeOps {
 public:
  void Pausing(std::chrono::nanoseconds d) override { pausing.push_back(d); }
  std::vector<std::chrono::nanoseconds> pausing;
};

TEST(CycleTest, RetryAfterHoldsThePlanRequestBackAndIsToldOnce) {
  PauseRecordingOps ops;
  ops.plans = {Refused(503, "30"), Refused(503, "30"), Refused(429, "45"), Unchanged(), Unchanged()};
  const CycleRun run = RunFor(ops, 5);
  using std::chrono::seconds;
  EXPECT_EQ(run.pauses, (std::vector<std::chrono::nanoseconds>{seconds(30), seconds(30), seconds(45),
                                                                kUnchangedPause, kUnchangedPause}));
  EXPECT_EQ(ops.pausing.size(), 6u);  // the first poll's too
  EXPECT_EQ(LinesWith(run.lines, "msg=\"Polling slowed down\""),
            std::vector<std::string>{"level=WARN msg=\"Polling slowed down\" wait=30s reason=Retry-After"});
  EXPECT_EQ(LinesWith(run.lines, "msg=\"Polling back to normal\""),
            std::vector<std::string>{"level=INFO msg=\"Polling back to normal\""});
}

TEST(CycleTest, RetryAfterBeyondItsBoundOrGarbledIsLoggedAndBounded) {
  FakeOps ops;
  ops.plans = {Refused(503, "86400"), Refused(503, "-1"), Refused(503, "soon"), Unchanged()};
  const CycleRun run = RunFor(ops, 4);
  using std::chrono::seconds;
  // Bounded to ten minutes; a value not understood counts as none, and the
  // backoff of the second and third failures in a row goes on.
  ASSERT_EQ(run.pauses.size(), 4u);
  EXPECT_EQ(run.pauses[0], std::chrono::minutes(10));
  EXPECT_EQ(run.pauses[1], seconds(17) + std::chrono::milliseconds(500));
  EXPECT_EQ(run.pauses[2], seconds(35));
  EXPECT_EQ(LinesWith(run.lines, "Retry-After not obeyed"),
            (std::vector<std::string>{
                "level=WARN msg=\"Retry-After not obeyed as sent\" value=86400 wait=10m0s",
                "level=WARN msg=\"Retry-After not obeyed as sent\" value=-1 wait=0s",
                "level=WARN msg=\"Retry-After not obeyed as sent\" value=soon wait=0s"}));
}

// A plan service that keeps failing is asked less and less often, and the
// first answer brings the normal cycle back.
TEST(CycleTest, FailuresBackOffUntilTheFirstAnswer) {
  FakeOps ops;
  for (int i = 0; i < 7; ++i) ops.plans.push_back(Refused(0, ""));
  ops.plans.push_back(Unchanged());
  const CycleRun run = RunFor(ops, 8);
  using std::chrono::seconds;
  // Each drawn at the middle of the top quarter of its step.
  const std::vector<std::chrono::nanoseconds> want = {
      seconds(10), std::chrono::milliseconds(17500), seconds(35), seconds(70), seconds(140), std::chrono::milliseconds(262500),
      std::chrono::milliseconds(262500), kUnchangedPause};
  EXPECT_EQ(run.pauses, want);
  EXPECT_EQ(LinesWith(run.lines, "level=WARN msg=\"Polling slowed down\"").size(), 1u);
  EXPECT_EQ(LinesWith(run.lines, "Polling back to normal").size(), 1u);
}

// A reload wakes the main cycle: the pause under way ends at once, and the
// backoff starts again from a normal cycle.
class WakingOps : public FakeOps {
 public:
  explicit WakingOps(StopRequest& done) : done_(done) {}
  void CycleFinished(std::chrono::nanoseconds) override {
    if (++cycles_ == 3) done_.Wake();
  }

 private:
  StopRequest& done_;
  int cycles_ = 0;
};

TEST(CycleTest, AWakeUpEndsTheWaitAndStartsTheBackoffAgain) {
  testing::LogCapture capture;
  StopRequest done;
  WakingOps ops(done);
  FakeClock clock(done, 5);
  testing::ScriptedRandom random = PollAtOnce();
  ASSERT_TRUE(RunCycles(ops, clock, random, done, 0).ok());
  using std::chrono::seconds;
  // Pauses: the first poll's; after failures 1 and 2; none after the third
  // (woken); then 10 s and 17.5 s again as after a first and second failure.
  const std::vector<std::chrono::nanoseconds> want = {seconds(0), seconds(10), std::chrono::milliseconds(17500), seconds(10),
                                                      std::chrono::milliseconds(17500)};
  EXPECT_EQ(clock.pauses, want);
  EXPECT_EQ(std::count(ops.calls.begin(), ops.calls.end(), "MediaplanGet"), 5);
}

// A stop that the relay put ahead of the watcher (busy with a reload) waits
// for the watcher's own lines up to kStopWatcherWait: the watcher speaking
// within that time comes first; past it, the cycle ends without them.
TEST(CycleTest, StopPutAheadWaitsForTheWatcherAtMostItsBound) {
  // Moves on by each pause at once; at the end of a pause of the bound the
  // watcher has put the request, when it is to.
  class WatcherClock : public Clock {
   public:
    WatcherClock(StopRequest& done, bool watcher_speaks) : done_(done), speaks_(watcher_speaks) {}
    std::int64_t WallNanos() override { return now_; }
    std::int64_t MonotonicNanos() override { return now_; }
    void SleepFor(std::chrono::nanoseconds d) override {
      now_ += d.count();
      if (speaks_ && d == kStopWatcherWait) {
        LogInfo("Exiting singnal handler");
        done_.Put();
      }
    }

   private:
    StopRequest& done_;
    bool speaks_;
    std::int64_t now_ = 0;
  };
  for (const bool speaks : {true, false}) {
    SCOPED_TRACE(speaks ? "the watcher puts it at the bound" : "the watcher never does");
    FakeOps ops;
    testing::LogCapture capture;
    StopRequest done;
    done.PutAhead();
    WatcherClock clock(done, speaks);
    testing::ScriptedRandom random = PollAtOnce();
    ASSERT_TRUE(RunCycles(ops, clock, random, done, 0).ok());
    EXPECT_TRUE(ops.calls.empty());
    EXPECT_EQ(clock.MonotonicNanos(), kStopWatcherWait.count());
    std::vector<std::string> want = {"level=INFO msg=\"Exiting main loop\""};
    if (speaks) want.insert(want.begin(), "level=INFO msg=\"Exiting singnal handler\"");
    EXPECT_EQ(capture.LinesWithoutTime(), want);
  }
}

}  // namespace
}  // namespace agent::loop
