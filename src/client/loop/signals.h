#pragma once

#include <functional>

#include "client/loop/queues.h"

namespace agent::loop {

// Takes SIGINT, SIGTERM and SIGHUP away from their default effect for the
// whole process by blocking them in the calling thread, whose mask every
// thread created later (a library's included) inherits. Until
// SubscribeSignals they stay pending. Call on the main thread before any
// other thread exists; the entry calls it first thing, so that a stop
// during start-up is held for the first cycle instead of killing the
// process.
void HoldSignals();

// HoldSignals, then starts a detached relay thread that waits for the three
// signals and hands each to RelaySignal without waiting. Signals that
// arrived before stay pending; none is lost.
void SubscribeSignals(SignalQueue& chan, StopRequest& done);

// The relay's step for one signal: puts it into chan, and when it is a stop
// signal that the watcher cannot take at once (it is re-reading the
// configuration, or has ended), puts the stop request itself, so that no
// reload, however long, holds a stop back.
void RelaySignal(SignalQueue& chan, StopRequest& done, int signo);

// The signal watcher (signalsHandler): takes signals from chan until the
// first SIGINT or SIGTERM, which it logs, puts into done and ends on. A
// SIGHUP calls reload, which reports a failed re-read itself and leaves the
// configuration in force; the watcher then takes the next signal either
// way. Runs on its own thread.
void SignalsHandler(SignalQueue& chan, StopRequest& done, const std::function<void()>& reload);

}  // namespace agent::loop
