#include "client/loop/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

#include "log/log.h"

namespace agent::loop {
namespace {

sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void HoldSignals() {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void SubscribeSignals(SignalQueue& chan, StopRequest& done) {
  HoldSignals();
  // The relay lives as long as the process. Once the watcher has ended,
  // later signals wait in chan for nobody (a stop puts done again, which
  // changes nothing).
  std::thread([&chan, &done] {
    const sigset_t set = WatchedSignals();
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) RelaySignal(chan, done, signo);
    }
  }).detach();
}

void RelaySignal(SignalQueue& chan, StopRequest& done, int signo) {
  const bool taken = chan.Put(signo);
  if (!taken && (signo == SIGINT || signo == SIGTERM)) done.PutAhead();
}

void SignalsHandler(SignalQueue& chan, StopRequest& done, const std::function<void()>& reload) {
  for (;;) {
    const int signo = chan.Take();
    LogInfo("Signal received", {{"signal", log::Signal{signo}}});
    switch (signo) {
      case SIGINT:
      case SIGTERM:
        // Said before the request is put: the main cycle, woken from its
        // pause by it, logs "Exiting main loop" at once.
        LogInfo("Exiting singnal handler");
        done.Put();
        return;
      case SIGHUP:
        LogInfo("Re-read configs");
        reload();
        break;
      default:
        LogInfo("Unknown signal", {{"signal", log::Signal{signo}}});
        break;
    }
  }
}

}  // namespace agent::loop
