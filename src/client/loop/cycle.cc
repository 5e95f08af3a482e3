#include "client/loop/cycle.h"

#include <algorithm>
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
    PlanFetch fetch = ops_.MediaplanGet();
    switch (fetch.outcome) {
      case PlanFetch::Outcome::kFailed:
        LogWarn("Mediaplan getting failed", {{"error", fetch.error}});
        return;
      case PlanFetch::Outcome::kUnchanged:
        LogDebug("No new mediaplan");
        LoadAndFill();
        return;
      case PlanFetch::Outcome::kNew:
        break;
    }
    // The plan is adopted before its adverts are fetched: when that fails,
    // the next cycles see the plan as unchanged and only retry the queue.
    ops_.AdoptMediaplan(std::move(fetch.plan));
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
};

}  // namespace

Status RunCycles(CycleOps& ops, Clock& clock, StopRequest& done, std::int64_t start_mono) {
  std::int64_t cicle = 5;
  for (;;) {
    if (done.TryTake()) {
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
    ++cicle;
    LogDebug("Cicle finished");
    ops.CycleFinished(std::chrono::nanoseconds(clock.MonotonicNanos() - cycle_start));
    // The wait for the loading pass counts as pause: while media download,
    // a poll still starts every kCyclePause.
    done.PauseFor(clock, kCyclePause - std::min(work.loading(), kCyclePause));
  }
}

}  // namespace agent::loop
