#pragma once

// The visit of one queued item within a loading pass: the steps RunPass
// runs for each item. Internal to the loader.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/unique_fd.h"
#include "client/loader/background_mover.h"
#include "client/loader/failure_log.h"
#include "client/loader/pass.h"
#include "client/loader/resume_record.h"
#include "client/loader/room.h"
#include "fs/hash.h"
#include "fs/move_failure.h"
#include "fs/stream_hasher.h"

namespace agent {

// How a visit ended. kMoving: verified and handed to the background mover;
// the item counts as loaded once the move has ended well. kProgressed: a
// download broke off after adding to a staging file it can go on with.
// kHeld: the item needed a download it may not have now, or its work on
// files was stopped.
enum class Outcome { kLoaded, kMoving, kExists, kFailed, kProgressed, kHeld, kStop };

// What a check of an already filed media file found.
enum class Filed {
  kValid,    // its content matches its name; its time was refreshed
  kRemoved,  // its content did not match, and it was removed
  kFailed,   // it could not be read, or not removed
};

// Hash text names media files only in its own form: 128 lowercase
// hexadecimal characters. Any other advert hash can never match a digest,
// and must not be joined into a path.
bool IsHashText(std::string_view hash);

// One loading pass's visits: visits items one after another, keeps the
// hashing and moving threads between them, counts bytes and keeps the move
// failure that stopped the pass. One thread (the pass's).
class Pass {
 public:
  Pass(const PassOptions& options, PassItems& source, MediaLoadCounts& counts);

  // Visits the item.
  Outcome Visit(const QueuedMedia& item);
  // Waits for a move that an earlier visit started, so that a failed move
  // stops the pass after one further item at the latest. False when it
  // failed: the move failure is then set.
  bool SettleEarlierMove();
  // Waits for the move under way, if any. False when it failed.
  bool SettleMove();
  std::optional<MoveFailure> TakeMoveFailure() { return std::exchange(move_failure_, std::nullopt); }
  // The item whose move ended well since the last call, if any.
  std::optional<QueuedMedia> TakeFiled() { return std::exchange(filed_, std::nullopt); }
  // The item whose move failed for want of room since the last call, if
  // any: a failure of that item, not of the pass.
  std::optional<QueuedMedia> TakeUnfiled() { return std::exchange(unfiled_, std::nullopt); }
  // Makes the media filed in this pass survive a power cut: one flush of
  // the media directory for all of them.
  Status FlushFiled();
  bool Cancelled() const {
    return (options_.cancel != nullptr && options_.cancel->load()) || options_.file_work.Stopped();
  }
  // The download under way was ended by a stop or by the window's end.
  bool Paused() const { return Cancelled() || window_closed_; }
  FailureLog& failures() { return failures_; }
  Clock& clock() { return options_.clock; }
  // How long the server asked the item last visited to wait (Retry-After
  // on a 429 or 503 answer to its download); 0 when it asked nothing.
  // Forgets it.
  std::chrono::nanoseconds TakeAskedWait() { return std::exchange(asked_wait_, std::chrono::nanoseconds(0)); }

 private:
  // A staging file and the digest of its content.
  struct Staged {
    UniqueFd fd;
    Digest digest;
  };
  // What a download gave: the staging file and its digest, or how the
  // visit ends.
  struct Downloaded {
    std::optional<Staged> staged;
    Outcome outcome = Outcome::kFailed;
  };

  // visit.cc: finding, verifying and filing.
  std::optional<Outcome> VisitStagingFile(const QueuedMedia& item, const std::string& staging,
                                          const struct stat& st, bool& foreign);
  Outcome DownloadNew(const QueuedMedia& item, std::string staging, const std::string& stem, bool foreign);
  std::unique_lock<std::mutex> LockMediaDir();
  std::optional<Outcome> CheckFiledFirst(const model::Advert& ad, const std::string& staging);
  Outcome Held(const QueuedMedia& item, std::string_view reason);
  std::optional<std::string_view> HoldReason(const QueuedMedia& item);
  Outcome Verify(const QueuedMedia& item, Staged staged, const std::string& staging);
  Outcome File(const model::Advert& ad, UniqueFd& staging_fd, const std::string& staging);
  Filed CheckFiled(const model::Advert& ad, const std::string& media);
  void RemoveStaging(const model::Advert& ad, const std::string& staging);

  // download.cc: one download into a staging file.
  Downloaded Download(const model::Advert& ad, UniqueFd fd, const std::string& staging, std::uint64_t offset,
                      std::optional<ResumeRecord> record, bool may_keep = true);
  Outcome KeepOrDrop(const model::Advert& ad, int fd, const std::string& staging, bool resumable,
                     bool progressed);
  void DropStaging(const model::Advert& ad, int fd, const std::string& staging);
  // Makes room for needed more bytes beside fd (MakeRoom); false, having
  // set no_room_, when there is not enough.
  bool Room(int fd, std::uint64_t needed);
  bool MovedOrFailedForRoom(const model::Advert& ad, const std::string& media, const Status& moved);
  bool ReadBack(int fd, std::uint64_t size, const std::string& staging);
  void ReportProgress(const model::Advert& ad, std::uint64_t written, std::optional<std::uint64_t> total);
  bool WindowClosed();

  void Progress() {
    if (options_.progress) options_.progress();
  }

  // The room a download lacked: the bytes it needed and those free.
  struct NoRoom {
    std::uint64_t needed;
    std::uint64_t free;
  };

  const PassOptions& options_;
  PassItems& source_;
  MediaLoadCounts& counts_;
  RoomOptions room_;
  std::optional<NoRoom> no_room_;  // of the download under way
  FailureLog failures_;
  StreamHasher hasher_;     // its thread starts with the pass's first download
  BackgroundMover mover_;   // ... and this one's with its first move
  std::uint64_t visits_ = 0;           // visits begun
  const QueuedMedia* visiting_ = nullptr;  // the item visited, during its visit
  std::optional<QueuedMedia> moving_;  // the item whose move is under way
  std::uint64_t moving_visit_ = 0;     // the visit that started it
  std::optional<QueuedMedia> filed_;   // the item whose move ended well, not yet taken
  std::optional<QueuedMedia> unfiled_; // the item whose move found no room, not yet taken
  std::optional<MoveFailure> move_failure_;
  bool renamed_ = false;  // something was renamed into the media directory
  std::chrono::nanoseconds asked_wait_{0};  // see TakeAskedWait
  // Progress lines of the download under way.
  std::int64_t last_report_ = 0;
  std::uint64_t last_report_bytes_ = 0;
  std::int64_t last_window_check_ = 0;
  bool window_closed_ = false;  // the window closed during the download under way
};

}  // namespace agent
