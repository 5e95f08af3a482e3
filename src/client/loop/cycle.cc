#include "client/loop/cycle.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"

namespace agent::loop {
namespace {

void LogCleanup(const Status& status) {
  if (!status.ok()) LogWarn("Cleaning up failed", {{"error", status.error()}});
}

// The plan work of one cycle. Keeps the time it spent in loading passes,
// which the pause gives back.
class PlanWork {
 public:
  PlanWork(CycleOps& ops, Clock& clock) : ops_(ops), clock_(clock) {}

  // Step 4 of a cycle: the plan request and what follows its outcome.
  void Run() {
    model::MediaplanAnswer answer = ops_.MediaplanGet();
    answered_ = answer.kind != model::MediaplanAnswer::Kind::kFailed;
    status_ = answer.status;
    retry_after_ = std::move(answer.retry_after);
    switch (answer.kind) {
      case model::MediaplanAnswer::Kind::kFailed:
        LogWarn("Mediaplan getting failed", {{"error", answer.error}});
        return;
      case model::MediaplanAnswer::Kind::kUnchanged:
        LogDebug("No new mediaplan");
        LoadAndFill();
        return;
      case model::MediaplanAnswer::Kind::kNew:
        break;
    }
    // The plan is adopted before its adverts are fetched: when that fails,
    // the next cycles see the plan as unchanged and only retry the queue.
    ops_.AdoptMediaplan(std::move(answer.plan));
    LogDebug("Got new mediaplan");
    if (const Status adverts = ops_.AdvertsGet(); !adverts.ok()) {
      LogWarn("Adverts getting failed", {{"error", adverts.error()}});
      return;
    }
    LogDebug("Adverts list updated");
    ops_.LoadQueueFill();
    LoadAndFill();
  }

  std::chrono::nanoseconds loading() const { return loading_; }
  bool answered() const { return answered_; }
  long status() const { return status_; }
  const std::string& retry_after() const { return retry_after_; }

 private:
  // A loading pass, then the subplan files while they are due and no move
  // failed.
  void LoadAndFill() {
    const std::int64_t start = clock_.MonotonicNanos();
    const LoadOutcome loaded = ops_.MediaLoad();
    loading_ += std::chrono::nanoseconds(clock_.MonotonicNanos() - start);
    if (loaded) {
      if (loaded->path.empty()) {
        LogWarn("Media loading failed", {{"error", loaded->error}});
      } else {
        LogWarn("Media loading failed", {{"path", loaded->path}, {"error", loaded->error}});
      }
      return;
    }
    if (!ops_.SubplansDue()) return;
    if (const Status filled = ops_.MediaplanFill(); !filled.ok()) {
      LogWarn("Mediaplan filling failed", {{"error", filled.error()}});
    }
  }

  CycleOps& ops_;
  Clock& clock_;
  std::chrono::nanoseconds loading_{0};
  bool answered_ = false;
  long status_ = 0;
  std::string retry_after_;
};

const char* ReasonText(PauseReason reason) {
  switch (reason) {
    case PauseReason::kRetryAfter:
      return "Retry-After";
    case PauseReason::kBackoff:
      return "backoff";
    case PauseReason::kCycle:
      break;
  }
  return "cycle";
}

// The pause after a cycle's plan work, and the one WARN and INFO of a slow
// spell: a pause longer than a cycle can be, then the first answer again.
class Pacing {
 public:
  Pacing(Clock& clock, Random& random) : clock_(clock), schedule_(random) {}

  std::chrono::nanoseconds First() { return schedule_.First(); }

  std::chrono::nanoseconds After(const PlanWork& work) {
    std::optional<RetryAfter> retry_after;
    if (!work.retry_after().empty()) {
      retry_after = ParseRetryAfter(work.retry_after(), clock_.WallNanos() / 1'000'000'000);
      if (!retry_after || retry_after->cut) {
        LogWarn("Retry-After not obeyed as sent",
                {{"value", work.retry_after()},
                 {"wait", retry_after ? std::chrono::nanoseconds(retry_after->wait) : std::chrono::nanoseconds(0)}});
      }
    }
    const Pause pause = schedule_.After(work.answered(), work.status(), retry_after);
    if (work.answered() && slow_) {
      LogInfo("Polling back to normal");
      slow_ = false;
    }
    if (pause.length > kPollCycle + kPollSpread && !slow_) {
      LogWarn("Polling slowed down", {{"wait", pause.length}, {"reason", ReasonText(pause.reason)}});
      slow_ = true;
    }
    // A pause of the normal cycle gives back the time spent waiting for the
    // loading pass; a longer one was asked for whole.
    if (pause.reason == PauseReason::kCycle) return pause.length - std::min(work.loading(), pause.length);
    return pause.length;
  }

  void Reset() { schedule_.Reset(); }

 private:
  Clock& clock_;
  PollSchedule schedule_;
  bool slow_ = false;
};

// Pauses for d unless a stop request or a wake-up comes first; a wake-up
// resets the pacing.
void PauseBeforePoll(Clock& clock, StopRequest& done, Pacing& pacing, std::chrono::nanoseconds d) {
  done.PauseFor(clock, d);
  if (done.TakeWake()) pacing.Reset();
}

}  // namespace

Status RunCycles(CycleOps& ops, Clock& clock, Random& random, StopRequest& done,
                 std::int64_t start_mono) {
  std::int64_t cicle = 5;
  Pacing pacing(clock, random);
  const std::chrono::nanoseconds first = pacing.First();
  ops.Pausing(first);
  PauseBeforePoll(clock, done, pacing, first);
  for (;;) {
    if (done.Requested()) {
      // A stop that the relay put while the watcher was busy: the watcher's
      // lines about it come first when it is free soon.
      if (!done.PutByWatcher()) done.AwaitWatcher(clock, kStopWatcherWait);
      LogInfo("Exiting main loop");
      return Ok();
    }
    ops.CycleStarted();
    const std::int64_t cycle_start = clock.MonotonicNanos();
    if (log::Enabled(log::Level::kDebug)) {
      const std::chrono::nanoseconds uptime(cycle_start - start_mono);
      LogDebug("Main running", {{"cicle", cicle}, {"uptime", uptime}});
    }
    if (cicle >= 6) {
      LogCleanup(ops.CleanupMediaplans());
      LogCleanup(ops.CleanupMedia());
      cicle = 0;
    }
    PlanWork work(ops, clock);
    work.Run();
    const std::chrono::nanoseconds pause = pacing.After(work);
    ops.Pausing(pause);
    ++cicle;
    LogDebug("Cicle finished");
    ops.CycleFinished(std::chrono::nanoseconds(clock.MonotonicNanos() - cycle_start));
    PauseBeforePoll(clock, done, pacing, pause);
  }
}

}  // namespace agent::loop
