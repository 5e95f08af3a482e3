// The agent process: one argument, the configuration file's path.
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "fs/file_helpers.h"
#include "client/config/config.h"
#include "client/loop/directories.h"
#include "client/loop/loop.h"
#include "client/ops/agent_ops.h"
#include "cmd/client/entry.h"
#include "http/curl_client.h"
#include "metrics/recorder.h"
#include "notify/notify.h"

int main(int argc, char** argv) {
  // A closed standard output must never end the process; a failed write is
  // simply dropped by the logger.
  std::signal(SIGPIPE, SIG_IGN);

  // All live as long as the process: the signal relay, the connection pools
  // and the loader's thread outlast the main cycle.
  auto* agent_state = new agent::loop::Agent;
  agent::AgentOps* ops = nullptr;
  agent::Clock& clock = agent::RealClock();
  auto* metrics = new agent::metrics::Recorder(std::string(agent::kVersion), clock);

  agent::EntryHooks hooks;
  hooks.prepare = [&] {
    // The plan service and the media each have a client of their own: the
    // main cycle asks for the plan while the loader's thread downloads.
    // A long plan request keeps the service manager's watchdog fed and the
    // metrics file current; long hashing or copying feeds the watchdog too.
    auto* plan_client = new agent::http::CurlClient();
    plan_client->SetProgressHook([metrics] {
      agent::notify::PingWatchdog();
      metrics->WriteIfDue(agent::config::Config()->global.metrics);
    });
    auto* media_client = new agent::http::CurlClient();
    agent::SetFileProgressHook(&agent::notify::PingWatchdog);
    agent::AgentOpsParts parts{*plan_client, *media_client, *metrics, clock,
                               agent::StagingDirectory(std::getenv("TMPDIR"))};
    // A stop ends a plan request under way too, not only a download.
    parts.stopping = &agent_state->done.requested();
    ops = new agent::AgentOps(std::move(parts));
    const auto cfg = agent::config::Config();
    agent::Status prepared =
        agent::loop::Prepare(*agent_state, *ops, clock,
                             {cfg->global.datapath, cfg->media.plans, cfg->media.files,
                              agent::StagingDirectory(std::getenv("TMPDIR"))},
                             [metrics, agent_state] {
                               const auto before = agent::config::Config();
                               const bool read = agent::config::ReadConfig(false);
                               metrics->ConfigReloaded(read);
                               const auto after = agent::config::Config();
                               agent::loop::PrepareChangedDirectories(before->media.plans, after->media.plans,
                                                                      before->media.files, after->media.files);
                               // The next plan request goes out at once, to
                               // the service the configuration now names.
                               if (read) agent_state->done.Wake();
                             });
    metrics->SetStartTime(agent_state->start_wall);
    if (prepared.ok()) {
      ops->StartLoader();
      ops->WriteMetrics();
      agent::notify::ProcessNotifier().Ready();
    }
    return prepared;
  };
  hooks.run = [&] {
    agent::Status ran = agent::loop::Run(*agent_state, *ops, clock, agent::ProcessRandom());
    // The download under way ends within a second; its staging file stays
    // for a resume after the next start.
    ops->StopLoader();
    agent::notify::ProcessNotifier().Stopping();
    return ran;
  };
  agent::Main(argc, argv, hooks);
}
