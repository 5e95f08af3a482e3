#include "client/ops/agent_wiring.h"

#include <utility>

#include "client/loop/directories.h"

namespace agent {

AgentWiring::AgentWiring(WiringInputs inputs)
    : inputs_(std::move(inputs)),
      metrics_(inputs_.version, inputs_.clock),
      notifier_(inputs_.notify_socket, inputs_.clock) {}

Status AgentWiring::Prepare() {
  // The plan service and the media each have a client of their own: the
  // main cycle asks for the plan while the loader's thread downloads.
  // A long plan request keeps the service manager's watchdog fed and the
  // metrics file current; long hashing or copying feeds the watchdog too.
  plan_client_ = std::make_unique<http::CurlClient>(inputs_.clock);
  plan_client_->SetProgressHook([this] {
    notifier_.Watchdog();
    // The window as the clock has it, also while a plan request hangs.
    if (ops_) metrics_.SetDownloadWindowOpen(ops_->WindowOpen());
    metrics_.WriteIfDue(inputs_.config()->global.metrics);
  });
  media_client_ = std::make_unique<http::CurlClient>(inputs_.clock);
  AgentOpsParts parts{*plan_client_, *media_client_, metrics_, notifier_,
                      inputs_.clock, inputs_.config, inputs_.staging_dir};
  // A stop ends a plan request under way too, not only a download, and
  // hashing, copying and subplan writing within a piece.
  parts.stopping = &agent_.done.requested();
  parts.file_progress = [this] { notifier_.Watchdog(); };
  ops_ = std::make_unique<AgentOps>(std::move(parts));
  const auto cfg = inputs_.config();
  const Status prepared =
      loop::Prepare(agent_, *ops_, inputs_.clock,
                    {cfg->global.datapath, cfg->media.plans, cfg->media.files, inputs_.staging_dir},
                    [this] { Reload(); });
  metrics_.SetStartTime(agent_.start_wall);
  if (prepared.ok()) {
    // Optional, so a failure is a WARN and the agent goes on.
    (void)loop::PrepareMetricsDirectory(cfg->global.metrics);
    ops_->StartLoader();
    ops_->WriteMetrics();
    notifier_.Ready();
  }
  return prepared;
}

Status AgentWiring::Run() {
  Status ran = loop::Run(agent_, *ops_, inputs_.clock, inputs_.random);
  // The download under way ends within a second; its staging file stays
  // for a resume after the next start.
  ops_->StopLoader();
  notifier_.Stopping();
  return ran;
}

void AgentWiring::Reload() {
  const auto before = inputs_.config();
  const bool read = inputs_.reload();
  metrics_.ConfigReloaded(read);
  const auto after = inputs_.config();
  loop::PrepareChangedDirectories(before->media.plans, after->media.plans, before->media.files,
                                  after->media.files);
  if (before->global.metrics != after->global.metrics) {
    (void)loop::PrepareMetricsDirectory(after->global.metrics);
  }
  // The next plan request goes out at once, to the service the
  // configuration now names.
  if (read) agent_.done.Wake();
}

}  // namespace agent
