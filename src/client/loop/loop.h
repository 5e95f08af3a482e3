#pragma once

#include <cstdint>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "client/loop/cycle.h"
#include "client/loop/queues.h"

namespace agent::loop {

// What Prepare sets up and Run uses: StartTime, signalsChan and done.
// Lives as long as the process (the signal relay keeps a reference).
struct Agent {
  std::int64_t start_wall = 0;  // StartTime on the wall clock
  std::int64_t start_mono = 0;  // StartTime on the monotonic clock
  SignalQueue signals_chan;
  StopRequest done;
  std::thread watcher;
};

// The directories Prepare makes sure of, in this order: the three data
// directories, then the directory of the staging files (TMPDIR).
struct Directories {
  std::string datapath;
  std::string plans;
  std::string files;
  std::string staging;
};

// Start-up preparation, on the main thread before any other thread exists:
// records StartTime, subscribes to SIGINT, SIGTERM and SIGHUP, starts the
// signal watcher (reload runs on its thread for each SIGHUP), prepares the
// three data directories, checks the staging directory (creating it when
// missing; see PrepareStagingDirectory) and runs the first media cleanup. A
// directory failure is logged at ERROR and returned; the caller ends the
// process.
Status Prepare(Agent& agent, CycleOps& ops, Clock& clock, const Directories& dirs,
               std::function<void()> reload);

// The main cycle; returns after a stop request (see RunCycles). random
// spreads the polls.
Status Run(Agent& agent, CycleOps& ops, Clock& clock, Random& random);

}  // namespace agent::loop
