#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/plan/plan_state.h"
#include "fs/file_helpers.h"
#include "http/client.h"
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

// The counters of one loading pass, as "Loading finished" reports them.
struct MediaLoadCounts {
  std::uint64_t loaded = 0;   // downloaded, verified and filed
  std::uint64_t failed = 0;   // left queued for the next pass
  std::uint64_t exists = 0;   // already filed and still valid
  std::uint64_t waiting = 0;  // held back: a wait after failures, downloads paused or stopped
  // Not in "Loading finished": the body bytes that arrived in the pass,
  // those of failed and rejected downloads included.
  std::uint64_t bytes = 0;
};

// Lines of one kind of failure (one message) that a pass logs whole; the
// rest of that kind are counted into one WARN "Similar failures not logged"
// at the end of the pass. Every failure still counts in the counters.
inline constexpr std::uint64_t kFailureLinesPerKind = 5;

// A running download logs one INFO "Loading progress" this often.
inline constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::seconds(30);

// A download whose answer does not announce its size (a content encoding
// such as gzip, whose decoded size has no bound of its own, or no length at
// all) fails once its staging file would leave less than this free on the
// staging file system, so that no answer can fill the disk. An announced
// size is held to: more bytes than announced fail the download.
inline constexpr std::uint64_t kStagingReserveBytes = std::uint64_t{64} << 20;

struct MediaLoadOptions {
  http::Client& client;              // downloads the media; not owned
  std::string files;                 // the media directory
  std::string staging_dir = "/tmp";  // where downloads are staged
  // When set, receives the counters of every pass over a non-empty queue,
  // up to the item that stopped it early; untouched for an empty queue.
  // Not owned.
  MediaLoadCounts* counts = nullptr;
  // Times of waits and progress; nullptr: the real clock.
  Clock* clock = nullptr;
  // While it points at true, the download under way ends within about a
  // second, keeping its staging file for resume, and the pass ends after
  // that item. nullptr: never.
  const std::atomic<bool>* cancel = nullptr;
  // Progress and stop of long work on files: hashing, the read-back of a
  // resumed download, copies. Once stopped, the hash, read-back or move
  // under way ends within a piece, the item is held with its staging file
  // kept, and the pass ends after it, as with cancel. Default: neither.
  FileWork file_work = {};
  // False: no media body is downloaded in this pass (outside the download
  // window); items that need one wait. Staging files already there are
  // still verified and filed.
  bool downloads_allowed = true;
  // The most body bytes per second for each download, read as the
  // download starts (so that a new cap applies from the next download on);
  // 0: no cap. Empty: no cap.
  std::function<std::uint64_t()> max_bytes_per_second = nullptr;
  // Held while the pass looks at or changes the media directory, so that a
  // media cleanup on another thread never removes a file the pass has just
  // refreshed. nullptr: none.
  std::mutex* media_dir_lock = nullptr;
  // Called on the pass's thread whenever it makes progress (bytes arrive, a
  // file is hashed or filed); may be empty.
  std::function<void()> progress = nullptr;
  // Adds up the body bytes as they arrive, across passes; may be null.
  std::atomic<std::uint64_t>* bytes_received = nullptr;
  // Called once for each item whose visit ended, after the pass's own
  // bookkeeping; may be empty.
  std::function<void(std::uint64_t id)> visited = nullptr;
  // Lines per kind of failure; see kFailureLinesPerKind.
  std::uint64_t failure_lines_per_kind = kFailureLinesPerKind;
  // Free space a download leaves on the staging file system; see
  // kStagingReserveBytes.
  std::uint64_t staging_reserve_bytes = kStagingReserveBytes;
};

// Why a pass stopped early: a verified file could not be moved into the
// media directory.
struct MoveFailure {
  std::uint64_t id = 0;
  std::int64_t campaign = 0;
  std::string path;  // the media path the move was for
  Error error{std::string()};
};

// What a pass did.
struct PassResult {
  Status status;                    // the move's error, or a failed flush of the media directory
  std::optional<MoveFailure> move;  // when a move failed
  bool summary = false;             // the pass logged its summary (it was not stopped early)
  bool interrupted = false;         // it ended before visiting every item (see PassItems::Next)
};

// How a pass reaches the items it visits: the queue itself (MediaLoad), or
// the loader's queue behind its lock.
class PassItems {
 public:
  virtual ~PassItems() = default;
  // The item to visit next, as the queue holds it now; nothing when the
  // pass is over (every item visited, or the pass is to end early).
  virtual std::optional<QueuedMedia> Next() = 0;
  // The visit of an item ended: kDone leaves the queue; kFailed starts or
  // doubles its wait; kProgressed (a broken download that brought new
  // bytes) clears its wait; kHeld changes nothing. visited is the item as
  // Next gave it.
  enum class End { kDone, kFailed, kProgressed, kHeld };
  virtual void Ended(const QueuedMedia& visited, End end, std::int64_t now_mono) = 0;
  // Items that may still be visited after the current one; true by
  // default. Returning false ends the pass after the current item.
  virtual bool KeepGoing() { return true; }
};

// Applies the end of a visit to the queue (see PassItems::Ended). An item
// whose advert was replaced during its visit (another URL, hash or
// campaign) is left as it now is: the new advert has not been tried.
void ApplyVisitEnd(LoadQueue& queue, const QueuedMedia& visited, PassItems::End end, std::int64_t now_mono);

// One loading pass over the items that source gives, item_count of them
// at its start (none: "Have no media for load" and nothing else). See
// MediaLoad for what a visit does.
PassResult RunPass(std::size_t item_count, PassItems& source, const MediaLoadOptions& options);

// One loading pass over every queued item, in VisitingOrder. An item with
// a staging file <staging_dir>/<campaign>.<id> has that file verified, or,
// when a resume record shows it is the start of a larger file, the rest of
// the file asked for with a Range request; one without is first looked for
// in the media directory, and downloaded into a new staging file (hashed as
// it arrives) only when <files>/<hash><ext> is not there with the right
// content. A verified staging file is filed as <files>/<hash><ext>. Items
// that end filed or found present and valid leave the queue, and no
// staging file of theirs stays behind; every other outcome is logged and
// leaves them queued for the next pass. A download that broke off keeps its
// staging file when its response allowed a resume record, else leaves
// none. An item in its wait after failures gets no download in the pass.
// Each move runs behind the next item's visit (BackgroundMover); a move
// that fails stops the pass after that next item at the latest, without its
// summary. Returns an error when a move failed, or when the media directory
// could not be flushed after the pass had filed media into it (the summary
// is logged, the files stay in place).
Status MediaLoad(LoadQueue& queue, const MediaLoadOptions& options);

// The extension of a media file, from its URL taken as plain text: of the
// last "/"-separated element (trailing "/" dropped), the part from its last
// "." on, or empty. An empty URL gives ".", one of only "/" gives "".
std::string MediaExt(std::string_view url);

}  // namespace agent
