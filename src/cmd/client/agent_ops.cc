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

AgentOps::AgentOps(http::Client& client)
    : client_(client), staging_dir_(StagingDirectory(std::getenv("TMPDIR"))) {}

Status AgentOps::CleanupMediaplans() {
  return storage::CleanupMediaplans(config::Config()->media.plans);
}

Status AgentOps::CleanupMedia() { return storage::CleanupMedia(config::Config()->media.files); }

loop::PlanFetch AgentOps::MediaplanGet() {
  MediaplanAnswer answer = MediaplanGetGET(state_.mediaplan, config::Config()->global.api, client_);
  loop::PlanFetch fetch;
  switch (answer.kind) {
    case MediaplanAnswer::Kind::kFailed:
      fetch.outcome = loop::PlanFetch::Outcome::kFailed;
      fetch.error = std::move(answer.error);
      break;
    case MediaplanAnswer::Kind::kUnchanged:
      fetch.outcome = loop::PlanFetch::Outcome::kUnchanged;
      break;
    case MediaplanAnswer::Kind::kNew:
      fetch.outcome = loop::PlanFetch::Outcome::kNew;
      fetch.plan = std::move(answer.plan);
      break;
  }
  return fetch;
}

void AgentOps::AdoptMediaplan(model::Mediaplan plan) { state_.mediaplan = std::move(plan); }

Status AgentOps::AdvertsGet() { return AdvertsGetGET(state_.adverts, config::Config()->global.api, client_); }

void AgentOps::LoadQueueFill() { agent::LoadQueueFill(state_, queue_); }

Status AgentOps::MediaLoad() {
  const bool visits = !queue_.empty();
  MediaLoadCounts counts;
  MediaLoadOptions options{client_, config::Config()->media.files, staging_dir_};
  options.counts = &counts;
  Status loaded = agent::MediaLoad(queue_, options);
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

Status AgentOps::MediaplanFill() {
  return agent::MediaplanFill(state_, config::Config()->media.plans, staging_dir_);
}

}  // namespace agent
