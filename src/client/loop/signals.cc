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

void SubscribeSignals(SignalQueue& chan) {
  const sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The relay lives as long as the process. Once the watcher has ended the
  // slot fills and later signals are dropped here, with no effect at all.
  std::thread([&chan, set] {
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) == 0) chan.TryPut(signo);
    }
  }).detach();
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
