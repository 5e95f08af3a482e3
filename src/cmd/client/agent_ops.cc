/*
 * Connects the agent's loop to the plan service, the loader and local storage, and records a
 * metric for each step. Settings are read from config::Config() on every call, so each step sees
 * the current config. MediaplanGet only reports what the service answered; the loop must call
 * AdoptMediaplan to store a new plan in state_. LoadQueueFill builds queue_ from state_, and
 * MediaLoad then works through that same queue_.
 */
#include "cmd/client/agent_ops.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "client/common/file_helpers.h"
#include "client/common/plan_service.h"
#include "client/common/subplan_writer.h"
#include "client/config/config.h"
#include "notify/notify.h"
#include "storage/storage.h"

namespace agent {

// The staging directory is worked out from TMPDIR once, here, so later changes to the environment
// do not affect it.
AgentOps::AgentOps(http::Client& client, metrics::Recorder& metrics)
    : client_(client), metrics_(metrics), staging_dir_(StagingDirectory(std::getenv("TMPDIR"))) {}

Status AgentOps::CleanupMediaplans() {
  return storage::CleanupMediaplans(config::Config()->media.plans);
}

Status AgentOps::CleanupMedia() {
  storage::MediaDirSummary left;
  Status cleaned = storage::CleanupMedia(config::Config()->media.files, &left);
  // The directory size is recorded only when cleanup succeeds, so a failed pass leaves the last
  // good count in place.
  if (cleaned.ok()) metrics_.MediaDirCounted(left.files, left.bytes);
  return cleaned;
}

// Sends the current plan and validators so the service can answer "unchanged". Each of the three
// outcomes is recorded once in metrics.
loop::PlanFetch AgentOps::MediaplanGet() {
  MediaplanAnswer answer = MediaplanGetGET(state_.mediaplan, config::Config()->global.api, client_,
                                           state_.validators, RealClock());
  loop::PlanFetch fetch;
  switch (answer.kind) {
    case MediaplanAnswer::Kind::kFailed:
      fetch.outcome = loop::PlanFetch::Outcome::kFailed;
      fetch.error = std::move(answer.error);
      metrics_.PlanRequested(metrics::Recorder::PlanOutcome::kFailed);
      break;
    case MediaplanAnswer::Kind::kUnchanged:
      fetch.outcome = loop::PlanFetch::Outcome::kUnchanged;
      metrics_.PlanRequested(metrics::Recorder::PlanOutcome::kUnchanged);
      break;
    case MediaplanAnswer::Kind::kNew:
      fetch.outcome = loop::PlanFetch::Outcome::kNew;
      fetch.plan = std::move(answer.plan);
      metrics_.PlanRequested(metrics::Recorder::PlanOutcome::kNew);
      break;
  }
  return fetch;
}

void AgentOps::AdoptMediaplan(model::Mediaplan plan) {
  state_.mediaplan = std::move(plan);
  metrics_.PlanAdopted(state_.mediaplan.id, state_.mediaplan.created.Unix());
}

Status AgentOps::AdvertsGet() {
  return AdvertsGetGET(state_.adverts, config::Config()->global.api, client_, state_.validators.adverts);
}

void AgentOps::LoadQueueFill() { agent::LoadQueueFill(state_, queue_); }

Status AgentOps::MediaLoad() {
  // Taken before loading, so it reflects the queue as it was when the pass began.
  const bool visits = !queue_.empty();
  MediaLoadCounts counts;
  MediaLoadOptions options{client_, config::Config()->media.files, staging_dir_};
  options.counts = &counts;
  Status loaded = agent::MediaLoad(queue_, options);
  // Recorded whether the pass finished or stopped early, using the counts the loader filled in
  // through options.counts.
  metrics_.LoadPassed(counts.loaded, counts.failed, counts.exists, counts.bytes, queue_.size());
  // A pass over an empty queue says nothing new; the last real pass stays shown.
  if (visits) {
    notify::ProcessNotifier().SetStatus(
        std::string(loaded.ok() ? "Last loading pass" : "Last loading pass, stopped early") +
        ": loaded=" + std::to_string(counts.loaded) + " failed=" + std::to_string(counts.failed) +
        " exists=" + std::to_string(counts.exists) + " queued=" + std::to_string(queue_.size()));
  }
  return loaded;
}

void AgentOps::CycleStarted() { notify::PingWatchdog(); }

void AgentOps::CycleFinished(std::chrono::nanoseconds work) {
  metrics_.CycleFinished(work, config::Config()->global.metrics);
}

Status AgentOps::MediaplanFill() {
  std::size_t written = 0;
  Status filled = agent::MediaplanFill(state_, config::Config()->media.plans, staging_dir_, &written);
  // The count is recorded even when filling fails, so partial writes are still counted.
  metrics_.SubplansWritten(written);
  return filled;
}

}  // namespace agent
