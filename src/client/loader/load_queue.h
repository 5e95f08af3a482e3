#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/plan/plan_state.h"
#include "model/advert.h"
#include "model/limits.h"

namespace agent {

// An item of the load queue: a copy of its advert, and what the loader
// keeps about it between passes.
struct QueuedMedia : model::Advert {
  // The visiting order, set from the current plan by LoadQueueFill.
  bool named = false;             // the current plan names the item
  std::int64_t first_start = 0;   // earliest Start (Unix seconds) of the slots that name it
  std::uint64_t plan_order = 0;   // place of its first listing in the plan
  // The wait after failed visits (see kFirstRetryWait).
  std::uint32_t failures = 0;     // failed visits in a row
  std::int64_t retry_at = 0;      // monotonic nanoseconds; no download before
  std::string last_error;         // of the last failed visit ("<message>: <error>"); empty after progress
};

// The media still to be fetched or verified: media ID -> item. Lives as long
// as the process; an item leaves only when its media file is in place and
// verified. One owner at a time (see Loader).
using LoadQueue = std::unordered_map<std::uint64_t, QueuedMedia>;

// After a failed visit (the hash did not match, no response, a body that
// broke off without bringing anything new), an item waits this long before
// its next download, twice as long after each further failure, at most
// kMaxRetryWait. A changed advert (URL or hash) or a restart clears the
// wait; a new plan alone does not.
inline constexpr std::chrono::nanoseconds kFirstRetryWait = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds kMaxRetryWait = std::chrono::hours(1);

// The wait after the given number of failed visits in a row (at least 1).
std::chrono::nanoseconds RetryWait(std::uint32_t failures);

// The most items the load queue holds. Items outlive the plan that queued
// them, so a plan service that sends a new plan of new, unfetchable media
// every cycle would otherwise grow the queue (and the downloads tried in
// every pass) by up to a whole advert list per cycle, for good. One plan
// can name at most every advert of its list, so the bound equals the
// advert list's bound and the plan in force always fits.
inline constexpr std::size_t kMaxQueuedMedia = model::kMaxAdverts;

// Puts every advert that the plan's entries list into queue (replacing what
// is stored under that ID) and logs "Media loading queued" for each. An ID
// that the plan lists more than once is queued and logged at its first
// listing only, so the work a plan causes grows with the adverts it names,
// not with how often it names them. Items the plan does not reference stay
// queued, unless keeping them would take the queue past kMaxQueuedMedia:
// then those items leave the queue first, with one WARN "Media loading
// dropped" that counts them (a later plan that names them queues them
// again). Every item's visiting order is set anew from the plan; an item
// whose advert changed its URL or hash loses its wait.
void LoadQueueFill(const PlanState& state, LoadQueue& queue);

// The order in which a pass visits the queued items: by the earliest start
// among the current plan's slots that name them, ties in plan order; items
// the plan no longer names come last, by ID.
std::vector<std::uint64_t> VisitingOrder(const LoadQueue& queue);

// How the visit of an item ended, as the queue takes it: kDone leaves the
// queue; kFailed starts or doubles its wait; kProgressed (a broken download
// that brought new bytes) clears its wait; kHeld changes nothing.
enum class VisitEnd { kDone, kFailed, kProgressed, kHeld };

// Applies the end of a visit to the queue. visited is the item as the pass
// took it; an item whose advert was replaced during its visit (another URL,
// hash or campaign) is left as it now is: the new advert has not been
// tried. now_mono starts a wait.
// error is the failure that ended a kFailed visit, kept as the item's
// last_error; asked_wait the pause the server asked of the item
// (Retry-After), which the item waits when it is the longer one.
void ApplyVisitEnd(LoadQueue& queue, const QueuedMedia& visited, VisitEnd end, std::int64_t now_mono,
                   std::string error = std::string(),
                   std::chrono::nanoseconds asked_wait = std::chrono::nanoseconds(0));

}  // namespace agent
