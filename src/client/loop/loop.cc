#include "client/loop/loop.h"

#include <utility>

#include "client/loop/directories.h"
#include "client/loop/signals.h"
#include "log/log.h"

namespace agent::loop {

Status Prepare(Agent& agent, CycleOps& ops, Clock& clock, const Directories& dirs,
               std::function<void()> reload) {
  agent.start_wall = clock.WallNanos();
  agent.start_mono = clock.MonotonicNanos();
  SubscribeSignals(agent.signals_chan, agent.done);
  agent.watcher = std::thread([&agent, reload = std::move(reload)] {
    SignalsHandler(agent.signals_chan, agent.done, reload);
  });
  for (const std::string* path : {&dirs.datapath, &dirs.plans, &dirs.files, &dirs.staging}) {
    Status prepared =
        path == &dirs.staging ? PrepareStagingDirectory(*path) : PrepareDirectory(*path);
    if (!prepared.ok()) {
      LogError("Directory preparing failed", {{"path", *path}, {"error", prepared.error()}});
      return prepared;
    }
  }
  if (const Status cleaned = ops.CleanupMedia(); !cleaned.ok()) {
    LogWarn("Cleaning up failed", {{"error", cleaned.error()}});
  }
  return Ok();
}

Status Run(Agent& agent, CycleOps& ops, Clock& clock, Random& random) {
  Status result = RunCycles(ops, clock, random, agent.done, agent.start_mono);
  // A watcher that has put the request ends right after it. One still in a
  // reload that hangs is left behind: the process ends without it.
  if (agent.watcher.joinable()) {
    if (agent.done.PutByWatcher()) {
      agent.watcher.join();
    } else {
      agent.watcher.detach();
    }
  }
  return result;
}

}  // namespace agent::loop
