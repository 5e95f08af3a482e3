#pragma once

#include <functional>

#include "client/loop/queues.h"

namespace agent::loop {

// Takes SIGINT, SIGTERM and SIGHUP away from their default effect for the
// whole process: blocks them in the calling thread, whose mask every thread
// created later (a library's included) inherits, and starts a detached relay
// thread that waits for them and puts each into chan without waiting.
// Signals that arrive before the watcher runs stay pending or in the slot;
// none is lost. Call on the main thread before any other thread exists.
void SubscribeSignals(SignalQueue& chan);

// The signal watcher (signalsHandler): takes signals from chan until the
// first SIGINT or SIGTERM, which puts the stop request into done and ends
// it. SIGHUP calls reload, which reports a failed re-read itself and leaves
// the configuration in force; the watcher then waits for the next signal
// either way. Runs on its own thread.
void SignalsHandler(SignalQueue& chan, StopRequest& done, const std::function<void()>& reload);

}  // namespace agent::loop
