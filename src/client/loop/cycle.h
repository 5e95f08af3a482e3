#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/random.h"
#include "client/loop/poll_schedule.h"
#include "client/loop/queues.h"
#include "fs/move_failure.h"
#include "model/mediaplan.h"
#include "model/mediaplan_answer.h"

namespace agent::loop {

// The pause between two cycles (on average; see PollSchedule). The time a
// cycle waited for its loading pass is taken off it, so that while media
// download the plan is asked for every ten seconds.
inline constexpr std::chrono::nanoseconds kCyclePause = kPollCycle;

// What the cycle's loading step reported: a move into the media directory
// that failed, if one did.
using LoadOutcome = std::optional<MoveFailure>;

// The operations that the main cycle calls, in the order the cycle gives.
// The agent's own implementation reads the configuration at each call;
// tests use fakes. All run on the main cycle's thread.
class CycleOps {
 public:
  virtual ~CycleOps() = default;
  virtual Status CleanupMediaplans() = 0;
  virtual Status CleanupMedia() = 0;
  virtual model::MediaplanAnswer MediaplanGet() = 0;
  // Makes plan the current plan, replacing the whole record.
  virtual void AdoptMediaplan(model::Mediaplan plan) = 0;
  virtual Status AdvertsGet() = 0;
  // Queues the current plan's media; its subplan files are due from now on.
  virtual void LoadQueueFill() = 0;
  // Has a loading pass run over the queued media and waits for it a short
  // while; a pass that takes longer goes on behind the cycle. An error when
  // a move into the media directory failed in a pass that ended since the
  // last call (the cycle then writes no subplan files).
  virtual LoadOutcome MediaLoad() = 0;
  // True while the subplan files of the current plan have not all been
  // written since its media were queued.
  virtual bool SubplansDue() = 0;
  virtual Status MediaplanFill() = 0;
  // Called at the start of each cycle that runs, before "Main running":
  // a sign of life for a supervisor. Does nothing unless overridden.
  virtual void CycleStarted() {}
  // Called at the end of each cycle, after "Cicle finished" and before the
  // pause, with the time the cycle's work took on the monotonic clock.
  // Does nothing unless overridden.
  virtual void CycleFinished(std::chrono::nanoseconds /*work*/) {}
  // Called with the length of each pause: before the one that precedes the
  // first plan request, and in each cycle before CycleFinished, so that
  // what the end of a cycle reports includes the pause after it. Does
  // nothing unless overridden.
  virtual void Pausing(std::chrono::nanoseconds /*pause*/) {}
};

// The main cycle. Runs until it finds a stop request at a cycle's start and
// returns no error then. The first plan request waits an even draw from
// random of up to one cycle; later pauses follow PollSchedule: about a
// cycle after an answer, longer when the plan service asks for it with
// Retry-After or keeps failing. A stop request ends any pause at once, and
// so does a wake-up (a reload of the configuration), which also forgets the
// failures so far. The first pause longer than a cycle logs one WARN, the
// first answer after it one INFO. A stop request that the watcher has not
// put itself yet (see StopRequest::PutAhead) waits up to kStopWatcherWait
// for it before "Exiting main loop". start_mono
// is the monotonic reading of StartTime; "uptime" is measured from it on
// clock's monotonic time. Each cycle: the plan request; on a new plan its
// adoption, the advert list and the queueing of its media; a loading pass;
// then, unless a move into the media directory failed, the plan's subplan
// files while they are due (a plan whose files failed is written again by
// later cycles).
Status RunCycles(CycleOps& ops, Clock& clock, Random& random, StopRequest& done,
                 std::int64_t start_mono);

}  // namespace agent::loop
