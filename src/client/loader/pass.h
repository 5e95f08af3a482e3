#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "client/loader/load_queue.h"
#include "client/loader/resume_record.h"
#include "client/loader/room.h"
#include "fs/file_work.h"
#include "fs/move_failure.h"
#include "http/client.h"

namespace agent {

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

// A running download logs one INFO "Loading progress" this often.
inline constexpr std::chrono::nanoseconds kProgressInterval = std::chrono::seconds(30);

// How often a running download looks at the download window.
inline constexpr std::chrono::nanoseconds kWindowCheckInterval = std::chrono::seconds(1);

// A download whose answer does not announce its size (a content encoding
// such as gzip, whose decoded size has no bound of its own, or no length at
// all) fails once its staging file would leave less than this free on the
// staging file system, so that no answer can fill the disk. An announced
// size is held to: more bytes than announced fail the download.
inline constexpr std::uint64_t kStagingReserveBytes = std::uint64_t{64} << 20;

// What a loading pass works with. The loader builds one when it is made and
// gives each pass a copy with the media directory and the download window
// of the moment.
struct PassOptions {
  http::Client& client;  // downloads the media; not owned
  Clock& clock;          // times of waits and progress; not owned
  std::string files;     // the media directory
  std::string staging_dir = "/tmp";  // where downloads are staged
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
  // Whether the download window is open now; looked at before each
  // download and, once a second at most (kWindowCheckInterval), while one
  // runs: a download under way when the window closes ends, keeping its
  // staging file for a resume. Empty: always open.
  std::function<bool()> window_open = nullptr;
  // The most body bytes per second for each download, read as the
  // download starts (so that a new cap applies from the next download on);
  // 0: no cap. Empty: no cap.
  std::function<std::uint64_t()> max_bytes_per_second = nullptr;
  // True for a media file name that the plan in force names: such a file
  // never goes to make room for a download (see MakeRoom). Empty: the plan
  // in force is not known, and no media file goes.
  std::function<bool(std::string_view name)> keep_media = nullptr;
  // Held while the pass looks at or changes the media directory, so that a
  // media cleanup on another thread never removes a file the pass has just
  // refreshed. nullptr: none.
  std::mutex* media_dir_lock = nullptr;
  // Called on the pass's thread whenever it makes progress (bytes arrive, a
  // file is hashed or filed); may be empty.
  std::function<void()> progress = nullptr;
  // Adds up the body bytes as they arrive, across passes; may be null.
  std::atomic<std::uint64_t>* bytes_received = nullptr;
  // Free space a download leaves on the staging file system; see
  // kStagingReserveBytes.
  std::uint64_t staging_reserve_bytes = kStagingReserveBytes;
  // Room a download or a move leaves free beyond itself; see
  // kFreeSpaceReserveBytes.
  std::uint64_t free_space_reserve_bytes = kFreeSpaceReserveBytes;
  // How long a new download runs before its resume record is made durable;
  // see kResumeRecordDelay.
  std::chrono::nanoseconds resume_record_delay = kResumeRecordDelay;
};

// What one pass did, from the pass to whoever asked for it.
struct PassReport {
  MediaLoadCounts counts;
  // A verified file could not be moved into the media directory; the pass
  // stopped there.
  std::optional<MoveFailure> move;
  Status status;             // the move's error, or a failed flush of the media directory
  std::size_t queued = 0;    // items left in the queue (set by the loader)
  bool summary = false;      // the pass logged its summary (it was not stopped early)
  bool interrupted = false;  // it ended before visiting every item (see PassItems::Next)
};

// How a pass reaches the items it visits: the loader's queue behind its
// lock.
class PassItems {
 public:
  virtual ~PassItems() = default;
  // The item to visit next, as the queue holds it now; nothing when the
  // pass is over (every item visited, or the pass is to end early).
  virtual std::optional<QueuedMedia> Next() = 0;
  // The visit of an item ended (see ApplyVisitEnd); visited is the item as
  // Next gave it; error the failure that ended it and asked_wait the pause
  // the server asked of the item (Retry-After; 0 for none), both only for
  // kFailed.
  virtual void Ended(const QueuedMedia& visited, VisitEnd end, std::int64_t now_mono, std::string error,
                     std::chrono::nanoseconds asked_wait) = 0;
  // Items that may still be visited after the current one; true by
  // default. Returning false ends the pass after the current item.
  virtual bool KeepGoing() { return true; }
  // Whether the item with this ID is still queued: its staging file must
  // not go to make room. True by default.
  virtual bool Queued(std::uint64_t /*id*/) { return true; }
};

// One loading pass over the items that source gives, item_count of them
// at its start (none: "Have no media for load" and nothing else).
//
// An item with a staging file <staging_dir>/<campaign>.<id> has that file
// verified, or, when a resume record shows it is the start of a larger
// file, the rest of the file asked for with a Range request; one without is
// first looked for in the media directory, and downloaded into a new
// staging file (hashed as it arrives) only when <files>/<hash><ext> is not
// there with the right content. A verified staging file is filed as
// <files>/<hash><ext>. Items that end filed or found present and valid
// leave the queue, and no staging file of theirs stays behind; every other
// outcome is logged and leaves them queued for the next pass. A download
// that broke off keeps its staging file when its response allowed a resume
// record, else leaves none. An item in its wait after failures gets no
// download in the pass.
//
// Each move runs behind the next item's visit (BackgroundMover); a move
// that fails stops the pass after that next item at the latest, without its
// summary, and is reported with its error. A failed flush of the media
// directory after the pass had filed media into it is reported as the
// status (the summary is logged, the files stay in place).
PassReport RunPass(std::size_t item_count, PassItems& source, const PassOptions& options);

}  // namespace agent
