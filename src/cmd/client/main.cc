// The agent process: one argument, the configuration file's path.
#include <csignal>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "client/config/config.h"
#include "client/loop/signals.h"
#include "client/ops/agent_wiring.h"
#include "cmd/client/entry.h"
#include "fs/staging_file.h"

int main(int argc, char** argv) {
  // A closed standard output must never end the process; a failed write is
  // simply dropped by the logger.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread exists: a stop or reload during start-up waits for
  // the signal watcher instead of killing the process.
  agent::loop::HoldSignals();

  // Lives as long as the process: the signal relay, the connection pools
  // and the loader's thread outlast the main cycle.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  auto* wiring = new agent::AgentWiring({agent::RealClock(), agent::ProcessRandom(), &agent::config::Config,
                                         [] { return agent::config::ReadConfig(false); },
                                         notify_socket == nullptr ? "" : notify_socket,
                                         agent::StagingDirectory(std::getenv("TMPDIR")),
                                         std::string(agent::kPackageVersion)});

  agent::EntryHooks hooks;
  hooks.prepare = [wiring] { return wiring->Prepare(); };
  hooks.run = [wiring] { return wiring->Run(); };
  agent::Main(argc, argv, hooks);
}
