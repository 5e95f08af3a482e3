#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/random.h"
#include "base/error.h"
#include "client/loop/loop.h"
#include "client/ops/agent_ops.h"
#include "http/curl_client.h"
#include "metrics/recorder.h"
#include "notify/notify.h"

namespace agent {

// What the agent's process hands to its wiring: the clock, the
// configuration and how to read it again, and the values it takes from its
// environment.
struct WiringInputs {
  Clock& clock;              // not owned; outlives the wiring
  Random& random;            // spreads the polls; not owned; outlives the wiring
  ConfigSource config;       // the configuration in force
  // Reads the configuration file again and installs the result as the
  // configuration in force; false, leaving it as it was, on failure (which
  // it reports itself). Called on the signal watcher's thread for SIGHUP.
  std::function<bool()> reload;
  std::string notify_socket;  // NOTIFY_SOCKET; empty: no service manager
  std::string staging_dir;    // where downloads and subplan files are staged
  std::string version;        // the agent's version, for the metrics
};

// The agent put together: the plan service's and the media's HTTP clients,
// the service manager's notifier, the metrics, and the cycle's operations
// with their media loader, all on the given clock and configuration. The
// entry reads the arguments and the configuration and installs the logger;
// then it calls Prepare and Run, on the main thread.
//
// Lives as long as the process once Prepare has been called: the signal
// relay keeps a reference to its state, and progress hooks may still reach
// it during exit. Make it with new and never delete it.
class AgentWiring {
 public:
  explicit AgentWiring(WiringInputs inputs);
  AgentWiring(const AgentWiring&) = delete;
  AgentWiring& operator=(const AgentWiring&) = delete;

  // Builds the clients and the operations, then start-up's preparation
  // (loop::Prepare): signals, the directories of the configuration in force
  // and of the staging files, the first media cleanup. On success it also
  // starts the loader, writes the metrics file and tells the service
  // manager the agent is ready. An error means a directory could not be
  // prepared (already logged). Once only.
  Status Prepare();

  // The main cycle, until a stop request (loop::Run). Then ends the
  // download under way within a second, its staging file kept for a
  // resume, and tells the service manager the agent is stopping. After a
  // successful Prepare only.
  Status Run();

  // The start-up state: StartTime, the signal queue and the stop request.
  loop::Agent& agent() { return agent_; }
  metrics::Recorder& metrics() { return metrics_; }

 private:
  // For SIGHUP, on the watcher's thread: the configuration read again, the
  // outcome counted, and the directories a new configuration names made.
  void Reload();

  WiringInputs inputs_;
  loop::Agent agent_;
  metrics::Recorder metrics_;
  notify::Notifier notifier_;
  // Built by Prepare.
  std::unique_ptr<http::CurlClient> plan_client_;
  std::unique_ptr<http::CurlClient> media_client_;
  std::unique_ptr<AgentOps> ops_;
};

}  // namespace agent
