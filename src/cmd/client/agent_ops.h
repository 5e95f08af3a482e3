#pragma once

#include <string>

#include "client/common/load_queue.h"
#include "client/common/plan_state.h"
#include "client/loop/cycle.h"
#include "http/client.h"
#include "metrics/recorder.h"

namespace agent {

// The agent's own cycle operations: the plan service requests, the load
// queue and media loader, the subplan writer and the cleanups, each reading
// the configuration in force at the moment it is called. Owns the current
// plan, the advert list and the load queue. Each loading pass over queued
// media shows its counters in the service manager's status line. The
// figures for fleet monitoring are gathered along the way and written to
// the configured metrics file at the end of each cycle. Main cycle thread
// only.
class AgentOps final : public loop::CycleOps {
 public:
  // Staging files go to the directory TMPDIR names (/tmp when it is unset
  // or empty), read once here at start-up. metrics gathers the figures for
  // fleet monitoring; not owned.
  AgentOps(http::Client& client, metrics::Recorder& metrics);

  Status CleanupMediaplans() override;
  Status CleanupMedia() override;
  loop::PlanFetch MediaplanGet() override;
  void AdoptMediaplan(model::Mediaplan plan) override;
  Status AdvertsGet() override;
  void LoadQueueFill() override;
  Status MediaLoad() override;
  Status MediaplanFill() override;
  // Tells the service manager's watchdog that the cycle is alive.
  void CycleStarted() override;
  // Writes the metrics file.
  void CycleFinished(std::chrono::nanoseconds work) override;

 private:
  http::Client& client_;
  metrics::Recorder& metrics_;
  const std::string staging_dir_;
  PlanState state_;
  LoadQueue queue_;
};

}  // namespace agent
