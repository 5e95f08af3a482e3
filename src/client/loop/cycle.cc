#include "client/loop/cycle.h"

#include <utility>

#include "log/log.h"

namespace agent::loop {
namespace {

void LogCleanup(const Status& status) {
  if (!status.ok()) LogWarn("Cleaning up failed", {{"error", status.error()}});
}

// Step 4 of a cycle: the plan request and what follows its outcome.
void PlanWork(CycleOps& ops) {
  PlanFetch fetch = ops.MediaplanGet();
  switch (fetch.outcome) {
    case PlanFetch::Outcome::kFailed:
      LogWarn("Mediaplan getting failed", {{"error", fetch.error}});
      return;
    case PlanFetch::Outcome::kUnchanged: {
      LogDebug("No new mediaplan");
      const Status loaded = ops.MediaLoad();
      if (!loaded.ok()) LogWarn("Media loading failed", {{"error", loaded.error()}});
      return;
    }
    case PlanFetch::Outcome::kNew:
      break;
  }
  // The plan is adopted before its adverts are fetched: when that fails, the
  // next cycles see the plan as unchanged and only retry the queue.
  ops.AdoptMediaplan(std::move(fetch.plan));
  LogDebug("Got new mediaplan");
  if (const Status adverts = ops.AdvertsGet(); !adverts.ok()) {
    LogWarn("Adverts getting failed", {{"error", adverts.error()}});
    return;
  }
  LogDebug("Adverts list updated");
  ops.LoadQueueFill();
  if (const Status loaded = ops.MediaLoad(); !loaded.ok()) {
    LogWarn("Media loading failed", {{"error", loaded.error()}});
    return;
  }
  if (const Status filled = ops.MediaplanFill(); !filled.ok()) {
    LogWarn("Mediaplan filling failed", {{"error", filled.error()}});
  }
}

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
    PlanWork(ops);
    ++cicle;
    LogDebug("Cicle finished");
    ops.CycleFinished(std::chrono::nanoseconds(clock.MonotonicNanos() - cycle_start));
    clock.SleepFor(kCyclePause);
  }
}

}  // namespace agent::loop
