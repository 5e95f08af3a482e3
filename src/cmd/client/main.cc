// The agent process: one argument, the configuration file's path.
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "client/common/file_helpers.h"
#include "client/config/config.h"
#include "client/loop/loop.h"
#include "cmd/client/agent_ops.h"
#include "cmd/client/entry.h"
#include "http/curl_client.h"
#include "metrics/recorder.h"
#include "notify/notify.h"

int main(int argc, char** argv) {
  // A closed standard output must never end the process; a failed write is
  // simply dropped by the logger.
  std::signal(SIGPIPE, SIG_IGN);

  // Both live as long as the process: the signal relay and the connection
  // pool outlast the main cycle.
  auto* agent_state = new agent::loop::Agent;
  agent::AgentOps* ops = nullptr;
  agent::Clock& clock = agent::RealClock();
  agent::metrics::Recorder metrics(std::string(agent::kVersion), clock);

  agent::EntryHooks hooks;
  hooks.prepare = [&] {
    // Long transfers and long hashing or copying keep the service
    // manager's watchdog fed; none of this is seen outside a service.
    agent::http::DefaultClient().SetProgressHook(&agent::notify::PingWatchdog);
    agent::SetFileProgressHook(&agent::notify::PingWatchdog);
    ops = new agent::AgentOps(agent::http::DefaultClient(), metrics);
    const auto cfg = agent::config::Config();
    agent::Status prepared =
        agent::loop::Prepare(*agent_state, *ops, clock,
                             {cfg->global.datapath, cfg->media.plans, cfg->media.files,
                              agent::StagingDirectory(std::getenv("TMPDIR"))},
                             [] { agent::config::ReadConfig(false); });
    metrics.SetStartTime(agent_state->start_wall);
    if (prepared.ok()) agent::notify::ProcessNotifier().Ready();
    return prepared;
  };
  hooks.run = [&] {
    agent::Status ran = agent::loop::Run(*agent_state, *ops, clock);
    agent::notify::ProcessNotifier().Stopping();
    return ran;
  };
  agent::Main(argc, argv, hooks);
}
