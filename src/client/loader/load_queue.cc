#include "client/loader/load_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <tuple>
#include <utility>

#include "base/write_all.h"
#include "client/loader/background_mover.h"
#include "fs/file_helpers.h"
#include "client/loader/resume_record.h"
#include "fs/stream_hasher.h"
#include "log/log.h"
#include "model/adverts_by_id.h"

namespace agent {
namespace {

// How a visit ended. kMoving: verified and handed to the background mover;
// the item counts as loaded once the move has ended well. kProgressed: a
// download broke off after adding to a staging file it can go on with.
// kHeld: the item needed a download it may not have now, or its work on
// files was stopped.
enum class Outcome { kLoaded, kMoving, kExists, kFailed, kProgressed, kHeld, kStop };

// Body bytes written to a staging file between two requests that the disk
// start writing them.
constexpr std::uint64_t kWritebackBytes = std::uint64_t{1} << 20;

// What a check of an already filed media file found.
enum class Filed {
  kValid,    // its content matches its name; its time was refreshed
  kRemoved,  // its content did not match, and it was removed
  kFailed,   // it could not be read, or not removed
};

// Hash text names media files only in its own form: 128 lowercase
// hexadecimal characters. Any other advert hash can never match a digest,
// and must not be joined into a path.
bool IsHashText(std::string_view hash) {
  return hash.size() == 128 &&
         hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The failure events of one pass: the first few of each kind are logged
// whole, the rest counted and reported once at the end.
class FailureLog {
 public:
  explicit FailureLog(std::uint64_t per_kind) : per_kind_(per_kind) {}

  void Log(log::Level level, std::string_view msg, log::Attrs attrs) {
    auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.msg == msg; });
    if (it == kinds_.end()) it = kinds_.insert(kinds_.end(), Kind{msg, 0, 0});
    if (it->logged < per_kind_) {
      ++it->logged;
      log::Log(level, msg, attrs);
    } else {
      ++it->left_out;
    }
  }

  void Summarise() {
    for (const Kind& k : kinds_) {
      if (k.left_out > 0) {
        LogWarn("Similar failures not logged", {{"message", k.msg}, {"count", k.left_out}});
      }
    }
  }

 private:
  struct Kind {
    std::string_view msg;  // always a literal: lives as long as the process
    std::uint64_t logged;
    std::uint64_t left_out;
  };
  std::uint64_t per_kind_;
  std::vector<Kind> kinds_;  // a handful at most: one per failure message
};

// One loading pass: visits items, counts bytes and keeps the error that
// stopped it.
class Pass {
 public:
  Pass(const MediaLoadOptions& options, MediaLoadCounts& counts)
      : options_(options),
        counts_(counts),
        clock_(options.clock != nullptr ? *options.clock : RealClock()),
        failures_(options.failure_lines_per_kind),
        mover_(options.file_work) {}

  // Visits the item.
  Outcome Visit(const QueuedMedia& item);
  // Waits for a move that an earlier visit started, so that a failed move
  // stops the pass after one further item at the latest. False when it
  // failed: the stop error is then set.
  bool SettleEarlierMove();
  // Waits for the move under way, if any. False when it failed.
  bool SettleMove();
  std::optional<MoveFailure> TakeMoveFailure() { return std::exchange(move_failure_, std::nullopt); }
  // The item whose move ended well since the last call, if any.
  std::optional<QueuedMedia> TakeFiled() { return std::exchange(filed_, std::nullopt); }
  // Makes the media filed in this pass survive a power cut: one flush of
  // the media directory for all of them.
  Status FlushFiled();
  bool Cancelled() const {
    return (options_.cancel != nullptr && options_.cancel->load()) || options_.file_work.Stopped();
  }
  FailureLog& failures() { return failures_; }
  Clock& clock() { return clock_; }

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

  std::unique_lock<std::mutex> LockMediaDir();
  std::optional<Outcome> CheckFiledFirst(const model::Advert& ad, const std::string& staging);
  Outcome Held(const QueuedMedia& item, std::string_view reason);
  std::optional<std::string_view> HoldReason(const QueuedMedia& item);
  Downloaded Download(const model::Advert& ad, UniqueFd fd, const std::string& staging, std::uint64_t offset,
                      std::optional<ResumeRecord> record, bool may_keep = true);
  Outcome KeepOrDrop(const model::Advert& ad, int fd, const std::string& staging, bool resumable,
                     bool progressed);
  bool ReadBack(int fd, std::uint64_t size, const std::string& staging);
  void ReportProgress(const model::Advert& ad, std::uint64_t written, std::optional<std::uint64_t> total);
  Outcome Verify(const QueuedMedia& item, Staged staged, const std::string& staging);
  Outcome File(const model::Advert& ad, UniqueFd& staging_fd, const std::string& staging);
  Filed CheckFiled(const model::Advert& ad, const std::string& media);
  void RemoveStaging(const model::Advert& ad, const std::string& staging);
  void DropStaging(const model::Advert& ad, int fd, const std::string& staging);
  void Progress() {
    if (options_.progress) options_.progress();
  }

  const MediaLoadOptions& options_;
  MediaLoadCounts& counts_;
  Clock& clock_;
  FailureLog failures_;
  StreamHasher hasher_;     // its thread starts with the pass's first download
  BackgroundMover mover_;   // ... and this one's with its first move
  std::uint64_t visits_ = 0;           // visits begun
  const QueuedMedia* visiting_ = nullptr;  // the item visited, during its visit
  std::optional<QueuedMedia> moving_;  // the item whose move is under way
  std::uint64_t moving_visit_ = 0;     // the visit that started it
  std::optional<QueuedMedia> filed_;   // the item whose move ended well, not yet taken
  std::optional<MoveFailure> move_failure_;
  bool renamed_ = false;  // something was renamed into the media directory
  // Progress lines of the download under way.
  std::int64_t download_start_ = 0;
  std::int64_t last_report_ = 0;
  std::uint64_t last_report_bytes_ = 0;
};

std::unique_lock<std::mutex> Pass::LockMediaDir() {
  return options_.media_dir_lock != nullptr ? std::unique_lock<std::mutex>(*options_.media_dir_lock)
                                            : std::unique_lock<std::mutex>();
}

// Why the item may not be downloaded now, if it may not.
std::optional<std::string_view> Pass::HoldReason(const QueuedMedia& item) {
  if (Cancelled()) return "stopping";
  if (!options_.downloads_allowed) return "outside the download window";
  if (item.retry_at > clock_.MonotonicNanos()) return "waiting after failures";
  return std::nullopt;
}

Outcome Pass::Held(const QueuedMedia& item, std::string_view reason) {
  if (log::Enabled(log::Level::kDebug)) {
    const std::int64_t left = std::max<std::int64_t>(0, item.retry_at - clock_.MonotonicNanos());
    LogDebug("Media loading waiting", {{"MID", item.id},
                                       {"CID", item.campaign},
                                       {"reason", reason},
                                       {"retry", std::chrono::nanoseconds(left)}});
  }
  return Outcome::kHeld;
}

Outcome Pass::Visit(const QueuedMedia& item) {
  const model::Advert& ad = item;
  ++visits_;
  visiting_ = &item;
  const std::string stem = std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  std::string staging = options_.staging_dir + "/" + stem;
  struct stat st;
  bool foreign = false;  // the staging name is held by something not ours
  // A link at the name is never followed, dangling or not.
  if (::lstat(staging.c_str(), &st) == 0) {
    // Never downloaded over: whatever is there gets verified, read back
    // from the file, or, when it is the start of a larger file, completed.
    LogDebug("File already loaded", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}});
    Result<UniqueFd> opened = OpenStagingFileForUpdate(staging);
    if (opened) {
      struct stat fst;
      const std::optional<ResumeRecord> record = ReadResumeRecord(staging, ad.url);
      if (record && ::fstat(opened->get(), &fst) == 0 && static_cast<std::uint64_t>(fst.st_size) < record->total) {
        if (const std::optional<std::string_view> reason = HoldReason(item)) return Held(item, *reason);
        Downloaded got = Download(ad, std::move(*opened), staging, static_cast<std::uint64_t>(fst.st_size), record);
        if (!got.staged) return got.outcome;
        return Verify(item, std::move(*got.staged), staging);
      }
      const Result<Digest> digest = HashFd(opened->get(), staging, options_.file_work);
      if (!digest) {
        if (IsStopped(digest.error())) return Outcome::kHeld;
        failures_.Log(log::Level::kError, "Hashing failed",
                      {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
        return Outcome::kFailed;
      }
      Progress();
      return Verify(item, Staged{std::move(*opened), *digest}, staging);
    }
    // Another user's file, a link, a device: never read, never replaced.
    // The media is looked for as if the name were free, and a download goes
    // to a name of the agent's own. A second name of the agent's own file,
    // which a publication cut short leaves (its bytes are under the other
    // name), is removed instead, and the name is free again.
    failures_.Log(log::Level::kWarn, "File checking failed", {{"MID", staging}, {"error", opened.error()}});
    const bool leftover = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink > 1;
    if (leftover) {
      RemoveStaging(ad, staging);
    } else {
      foreign = true;
    }
  } else if (errno != ENOENT) {
    failures_.Log(log::Level::kWarn, "File checking failed",
                  {{"MID", staging}, {"error", SystemError("stat", staging, errno)}});
  }
  if (const std::optional<Outcome> filed = CheckFiledFirst(ad, staging)) return *filed;
  if (const std::optional<std::string_view> reason = HoldReason(item)) return Held(item, *reason);

  UniqueFd fd;
  if (foreign) {
    Result<StagingFile> unique = CreateUniqueStagingFile(options_.staging_dir, stem);
    if (!unique) {
      failures_.Log(log::Level::kError, "File creating failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}, {"error", unique.error()}});
      return Outcome::kFailed;
    }
    fd = std::move(unique->fd);
    staging = std::move(unique->path);
  } else {
    Result<UniqueFd> created = CreateStagingFile(staging, 0666);
    if (!created) {
      failures_.Log(log::Level::kError, "File creating failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}, {"error", created.error()}});
      return Outcome::kFailed;
    }
    fd = std::move(*created);
  }
  // A download under a name of its own is never found again by a later
  // pass, so it is not kept for a resume.
  Downloaded got = Download(ad, std::move(fd), staging, 0, std::nullopt, !foreign);
  if (!got.staged) {
    // A name only this visit knew would never be found again.
    if (foreign) ::unlink(staging.c_str());
    return got.outcome;
  }
  const Outcome outcome = Verify(item, std::move(*got.staged), staging);
  if (foreign && outcome != Outcome::kMoving && outcome != Outcome::kLoaded) ::unlink(staging.c_str());
  return outcome;
}

// The hash check of a staged file, then its filing. Filing goes through the
// descriptor whose content was hashed, so the bytes filed are the bytes
// verified.
Outcome Pass::Verify(const QueuedMedia& item, Staged staged, const std::string& staging) {
  const model::Advert& ad = item;
  const std::string got = HashHex(staged.digest);
  if (got != ad.hash) {
    failures_.Log(log::Level::kWarn, "Hashes loaded mismatch",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
    RemoveStaging(ad, staging);
    RemoveResumeRecord(staging);
    return Outcome::kFailed;
  }
  // A whole, verified file needs no record to go on with.
  RemoveResumeRecord(staging);
  const Outcome outcome = File(ad, staged.fd, staging);
  // A staging copy of media found already filed is of no further use.
  if (outcome == Outcome::kExists) RemoveStaging(ad, staging);
  return outcome;
}

// Looks for the item's media file before anything is downloaded: one filed
// by an earlier run, or under another advert with the same media. Returns
// the visit's outcome when the media is there and valid (no download), or
// when the media path cannot be used; nothing when the item is to be
// downloaded. A file there with other content is removed first, as it would
// be once the download is verified, so that the download can take its place
// in this same pass.
std::optional<Outcome> Pass::CheckFiledFirst(const model::Advert& ad, const std::string& staging) {
  if (!IsHashText(ad.hash)) return std::nullopt;
  const std::string media = options_.files + "/" + ad.hash + MediaExt(ad.url);
  // The same media on its way into place for another advert is looked for
  // once it is there.
  if (mover_.busy() && mover_.destination() == media && !SettleMove()) return Outcome::kStop;
  const std::unique_lock<std::mutex> lock = LockMediaDir();
  struct stat st;
  if (::stat(media.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    failures_.Log(log::Level::kError, "File checking failed",
                  {{"MID", staging}, {"error", SystemError("stat", media, errno)}});
    return Outcome::kFailed;
  }
  switch (CheckFiled(ad, media)) {
    case Filed::kValid:
      return Outcome::kExists;
    case Filed::kRemoved:
      return std::nullopt;
    case Filed::kFailed:
      break;
  }
  return Outcome::kFailed;
}

// Feeds the first size bytes of the staging file to the hasher, so that the
// digest of a resumed download covers the whole file.
bool Pass::ReadBack(int fd, std::uint64_t size, const std::string& staging) {
  const Status read = hasher_.UpdateFromFile(fd, size, staging, options_.file_work);
  if (!read && !IsStopped(read.error())) {
    failures_.Log(log::Level::kError, "Hashing failed", {{"MID", visiting_->id}, {"error", read.error()}});
  }
  return read.ok();
}

void Pass::ReportProgress(const model::Advert& ad, std::uint64_t written, std::optional<std::uint64_t> total) {
  const std::int64_t now = clock_.MonotonicNanos();
  if (now - last_report_ < kProgressInterval.count()) return;
  const double seconds = static_cast<double>(now - last_report_) / 1e9;
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(written - last_report_bytes_) / seconds);
  if (total) {
    LogInfo("Loading progress",
            {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}, {"total", *total}, {"rate", rate}});
  } else {
    LogInfo("Loading progress", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}, {"rate", rate}});
  }
  last_report_ = now;
  last_report_bytes_ = written;
}

// Streams the body into the staging file fd, which holds offset bytes of
// the file that record describes (none for a new download), hashing the
// bytes on the hasher's thread as they are written. A resumed download asks
// for the rest; only an answer that continues the same file is appended,
// a whole new body starts the file over, anything else is asked for again
// from the start. A new download whose answer allows it gets a resume
// record (unless may_keep is false), made durable before its body is
// written. Returns the open staging file and its digest, or the visit's
// outcome once it has been logged.
Pass::Downloaded Pass::Download(const model::Advert& ad, UniqueFd fd, const std::string& staging,
                                std::uint64_t offset, std::optional<ResumeRecord> record, bool may_keep) {
  if (offset > 0) {
    LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}, {"from", offset}});
  } else {
    LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}});
  }
  download_start_ = last_report_ = clock_.MonotonicNanos();
  last_report_bytes_ = offset;

  // The largest the staging file may grow when the answer does not say
  // its size (a content encoding, or none announced): the disk keeps room
  // for the media themselves and everything else. An announced size is
  // held to by the client and the check below.
  std::uint64_t limit = UINT64_MAX;
  struct statvfs vfs;
  if (::fstatvfs(fd.get(), &vfs) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    limit = offset + (free > options_.staging_reserve_bytes ? free - options_.staging_reserve_bytes : 0);
  }

  bool streaming = hasher_.Begin();
  bool progressed = false;  // body bytes reached the staging file
  std::uint64_t written = offset;
  std::uint64_t unflushed = offset;  // offset from which the disk has not been asked to write
  bool resuming = offset > 0 && record.has_value();
  bool ask_again = false;  // the answer to a resumed request cannot be used
  bool overlong = false;   // more body than announced: nothing of this answer can be trusted
  std::optional<std::uint64_t> total = record ? std::optional<std::uint64_t>(record->total) : std::nullopt;
  if (resuming) {
    if (streaming && !ReadBack(fd.get(), offset, staging)) {
      return Downloaded{std::nullopt, Cancelled() ? Outcome::kHeld : Outcome::kFailed};
    }
    if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      failures_.Log(log::Level::kError, "Coping failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"error", SystemError("seek", staging, errno)}});
      return Downloaded{};
    }
  }

  // Starts the staging file over from its first byte.
  const auto start_over = [&]() -> Status {
    RemoveResumeRecord(staging);
    if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) < 0) {
      return SystemError("truncate", staging, errno);
    }
    written = unflushed = 0;
    resuming = false;
    record.reset();
    streaming = hasher_.Begin();
    return Ok();
  };
  const auto head = [&](const http::ResponseHead& h) -> Status {
    if (resuming) {
      if (ContinuesAt(h, *record, offset)) return Ok();
      if (h.status != 200) {
        ask_again = true;
        return Error("the answer does not continue the file (status " + std::to_string(h.status) +
                     (h.content_range.empty() ? "" : ", content range " + h.content_range) + ")");
      }
      if (Status over = start_over(); !over) return over;
    }
    total = h.content_encoding.empty() ? h.content_length : std::nullopt;
    record = may_keep ? RecordFor(ad.url, h) : std::nullopt;
    // Without its record the bytes are only good for this attempt.
    if (record && !WriteResumeRecord(staging, *record)) record.reset();
    return Ok();
  };
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    counts_.bytes += chunk.size();
    if (options_.bytes_received != nullptr) options_.bytes_received->fetch_add(chunk.size());
    if (!total && written + chunk.size() > limit) {
      return Error("write " + staging + ": the staging file system would keep less than " +
                   std::to_string(options_.staging_reserve_bytes) + " bytes free");
    }
    if (total && written + chunk.size() > *total) {
      overlong = true;
      return Error("get " + http::RedactUrl(ad.url) + ": body longer than announced");
    }
    if (Status status = WriteAll(fd.get(), chunk, staging); !status) return status;
    written += chunk.size();
    progressed = true;
    // The disk starts on each megabyte while the next arrives, so the flush
    // before publication finds little left to write.
    if (written - unflushed >= kWritebackBytes) {
      StartWriteback(fd.get(), static_cast<off_t>(unflushed), written - unflushed);
      unflushed = written;
    }
    if (streaming) hasher_.Update(chunk);
    Progress();
    ReportProgress(ad, written, total);
    return Ok();
  };

  http::Request request;
  request.url = ad.url;
  // The media server gets no header fields of the agent's own, but those
  // that ask for the rest of a file.
  if (resuming) request.headers = ResumeHeaders(*record, offset);
  request.on_head = head;
  request.cancel = options_.cancel;
  request.max_bytes_per_second = options_.max_bytes_per_second ? options_.max_bytes_per_second() : 0;
  Result<http::Response> response = options_.client.Get(request, sink);
  if (ask_again && !Cancelled()) {
    // Whatever the server sent instead, nothing of it was kept: the file
    // is asked for whole.
    if (Status over = start_over(); !over) {
      failures_.Log(log::Level::kError, "Coping failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", over.error()}});
      return Downloaded{};
    }
    request.headers.clear();
    response = options_.client.Get(request, sink);
  }
  // A server that sends more than it announced may have sent anything: the
  // file starts over.
  const bool resumable = record.has_value() && !overlong;
  if (!response) {
    if (Cancelled()) return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    failures_.Log(log::Level::kError, "Loading failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"URL", http::RedactUrl(ad.url)}, {"error", response.error()}});
    KeepOrDrop(ad, fd.get(), staging, resumable, progressed);
    return Downloaded{};
  }
  // The status is not examined: an error page is caught by the hash check.
  if (!response->body) {
    if (Cancelled() && !overlong) {
      LogDebug("Loading paused", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}});
      return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
    }
    failures_.Log(log::Level::kError, "Coping failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"error", response->body.error()}});
    return Downloaded{std::nullopt, KeepOrDrop(ad, fd.get(), staging, resumable, progressed)};
  }
  LogDebug("Loading finished", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}});

  const Result<Digest> digest = streaming ? hasher_.Finish(staging) : HashFd(fd.get(), staging, options_.file_work);
  if (!digest) {
    if (IsStopped(digest.error())) return Downloaded{std::nullopt, Outcome::kHeld};
    failures_.Log(log::Level::kError, "Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
    return Downloaded{};
  }
  Progress();
  return Downloaded{Staged{std::move(fd), *digest}, Outcome::kLoaded};
}

// After a download that did not complete: a staging file that a resume
// record describes is kept for the next attempt; any other is emptied and
// removed. The visit's outcome: held when the download was paused, having
// made progress when it added to a kept file, else failed.
Outcome Pass::KeepOrDrop(const model::Advert& ad, int fd, const std::string& staging, bool resumable,
                         bool progressed) {
  if (!resumable) DropStaging(ad, fd, staging);
  if (Cancelled()) return Outcome::kHeld;
  return resumable && progressed ? Outcome::kProgressed : Outcome::kFailed;
}

// A download that broke off and cannot be resumed would leave a partial file
// that can only fail its check, yet fills the staging directory (often a
// small tmpfs) until then: it is emptied through the descriptor, which frees
// the space even if the name cannot be removed, and removed.
void Pass::DropStaging(const model::Advert& ad, int fd, const std::string& staging) {
  // A failure here changes nothing: the removal below still goes ahead.
  // (A cast to void does not quiet the unused-result warning that glibc's
  // fortified headers attach to ftruncate.)
  if (::ftruncate(fd, 0) != 0) {
  }
  RemoveStaging(ad, staging);
  RemoveResumeRecord(staging);
}

// Removes the item's staging file; a failure is logged and changes nothing
// else.
void Pass::RemoveStaging(const model::Advert& ad, const std::string& staging) {
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
    failures_.Log(log::Level::kError, "File deleting failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}, {"error", SystemError("remove", staging, errno)}});
  }
}

Outcome Pass::File(const model::Advert& ad, UniqueFd& staging_fd, const std::string& staging) {
  // The move before this one ends first: the media directory is then as
  // this item expects to find it, and moves end in the order they began.
  if (!SettleMove()) return Outcome::kStop;
  // The hash matched, so it is 128 hex characters and safe in a path.
  const std::string media = options_.files + "/" + ad.hash + MediaExt(ad.url);
  {
    const std::unique_lock<std::mutex> lock = LockMediaDir();
    struct stat st;
    if (::stat(media.c_str(), &st) == 0) {
      // The staging file stays when the filed one was wrong: the next pass
      // verifies it again and files it in its place.
      return CheckFiled(ad, media) == Filed::kValid ? Outcome::kExists : Outcome::kFailed;
    }
    if (errno != ENOENT) {
      failures_.Log(log::Level::kError, "File checking failed",
                    {{"MID", staging}, {"error", SystemError("stat", media, errno)}});
      return Outcome::kFailed;
    }
  }
  if (mover_.Ready()) {
    moving_ = *visiting_;
    moving_visit_ = visits_;
    mover_.Start(std::move(staging_fd), staging, media);
    return Outcome::kMoving;
  }
  // Many small media would otherwise cost a directory flush each.
  Status moved = MoveOpenFile(staging_fd.get(), staging, media, DirectoryFlush::kDeferred, options_.file_work);
  if (!moved) {
    if (IsStopped(moved.error())) return Outcome::kHeld;
    move_failure_ = MoveFailure{ad.id, ad.campaign, media, moved.error()};
    return Outcome::kStop;
  }
  renamed_ = true;
  Progress();
  return Outcome::kLoaded;
}

bool Pass::SettleMove() {
  if (!mover_.busy()) return true;
  const std::string media = mover_.destination();
  Status moved = mover_.Wait();
  QueuedMedia item = std::move(*std::exchange(moving_, std::nullopt));
  if (!moved) {
    if (IsStopped(moved.error())) return true;  // not filed; its staging file stays
    move_failure_ = MoveFailure{item.id, item.campaign, media, moved.error()};
    return false;
  }
  renamed_ = true;
  filed_ = std::move(item);
  Progress();
  return true;
}

bool Pass::SettleEarlierMove() {
  if (!mover_.busy() || moving_visit_ == visits_) return true;
  return SettleMove();
}

Status Pass::FlushFiled() {
  if (!renamed_) return Ok();
  renamed_ = false;
  return FlushDirectory(options_.files);
}

// A media file already filed under the name is kept only when its content
// still matches that name, and then has its time refreshed; otherwise it is
// removed. The caller holds the media directory's lock.
Filed Pass::CheckFiled(const model::Advert& ad, const std::string& media) {
  LogDebug("File already exists", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}});
  const Result<Digest> digest = HashFile(media, options_.file_work);
  if (!digest) {
    if (IsStopped(digest.error())) return Filed::kFailed;
    failures_.Log(log::Level::kError, "Hashing failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", digest.error()}});
    return Filed::kFailed;
  }
  Progress();
  const std::string got = HashHex(*digest);
  if (got == ad.hash) {
    // Refreshing the time keeps the media cleanup from ageing it out.
    if (::utimensat(AT_FDCWD, media.c_str(), nullptr, 0) != 0) {
      failures_.Log(log::Level::kWarn, "File touching failed",
                    {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", SystemError("touch", media, errno)}});
    }
    return Filed::kValid;
  }
  failures_.Log(log::Level::kWarn, "Hashes exists mismatch",
                {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
  if (::unlink(media.c_str()) != 0) {
    failures_.Log(log::Level::kError, "File deleting failed",
                  {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", SystemError("remove", media, errno)}});
    return Filed::kFailed;
  }
  return Filed::kRemoved;
}

// The queue itself as the items of a pass, visited in VisitingOrder.
class QueueItems final : public PassItems {
 public:
  explicit QueueItems(LoadQueue& queue) : queue_(queue), order_(VisitingOrder(queue)) {}

  std::optional<QueuedMedia> Next() override {
    while (next_ < order_.size()) {
      const auto it = queue_.find(order_[next_++]);
      if (it != queue_.end()) return it->second;
    }
    return std::nullopt;
  }

  void Ended(const QueuedMedia& visited, End end, std::int64_t now) override {
    ApplyVisitEnd(queue_, visited, end, now);
  }

  std::size_t size() const { return order_.size(); }

 private:
  LoadQueue& queue_;
  std::vector<std::uint64_t> order_;
  std::size_t next_ = 0;
};

}  // namespace

void ApplyVisitEnd(LoadQueue& queue, const QueuedMedia& visited, PassItems::End end, std::int64_t now) {
  const auto it = queue.find(visited.id);
  if (it == queue.end()) return;
  QueuedMedia& item = it->second;
  if (item.url != visited.url || item.hash != visited.hash || item.campaign != visited.campaign) return;
  switch (end) {
    case PassItems::End::kDone:
      queue.erase(it);
      return;
    case PassItems::End::kFailed:
      ++item.failures;
      item.retry_at = now + RetryWait(item.failures).count();
      return;
    case PassItems::End::kProgressed:
      item.failures = 0;
      item.retry_at = 0;
      return;
    case PassItems::End::kHeld:
      return;
  }
}

std::chrono::nanoseconds RetryWait(std::uint32_t failures) {
  std::chrono::nanoseconds wait = kFirstRetryWait;
  for (std::uint32_t i = 1; i < failures && wait < kMaxRetryWait; ++i) wait *= 2;
  return std::min(wait, kMaxRetryWait);
}

void LoadQueueFill(const PlanState& state, LoadQueue& queue) {
  try {
    const model::AdvertsById index(state.adverts);
    // Per advert of the index, for the first advert of each ID: whether the
    // plan names it, its earliest start and its first place in the plan.
    struct Naming {
      bool named = false;
      std::int64_t first_start = 0;
      std::uint64_t plan_order = 0;
    };
    std::vector<Naming> naming(index.size());
    std::vector<bool> done(index.size());
    std::size_t new_items = 0;  // named IDs not queued yet
    std::uint64_t place = 0;
    for (const model::Entry& entry : state.mediaplan.entries) {
      const std::int64_t start = entry.start.Unix();
      for (const std::int64_t media_id : entry.entries) {
        ++place;
        const std::span<const model::AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty()) continue;
        Naming& n = naming[index.Position(slots.front())];
        if (!n.named) {
          n = Naming{true, start, place};
          if (!queue.contains(slots.front().id)) ++new_items;
        } else if (start < n.first_start) {
          // Ties go by the listing that plays first.
          n.first_start = start;
          n.plan_order = place;
        }
      }
    }
    const auto naming_of = [&](std::uint64_t id) -> const Naming* {
      const std::span<const model::AdvertsById::Slot> slots = index.Find(static_cast<std::int64_t>(id));
      return slots.empty() ? nullptr : &naming[index.Position(slots.front())];
    };
    if (queue.size() + new_items > kMaxQueuedMedia) {
      const std::size_t dropped = std::erase_if(queue, [&](const auto& item) {
        const Naming* n = naming_of(item.first);
        return n == nullptr || !n->named;
      });
      if (dropped > 0) {
        LogWarn("Media loading dropped",
                {{"count", static_cast<std::uint64_t>(dropped)},
                 {"limit", static_cast<std::uint64_t>(kMaxQueuedMedia)}});
      }
    }
    // Items of earlier plans keep their place behind those this one names.
    for (auto& [id, item] : queue) {
      const Naming* n = naming_of(id);
      item.named = n != nullptr && n->named;
      item.first_start = item.named ? n->first_start : 0;
      item.plan_order = item.named ? n->plan_order : 0;
    }
    for (const model::Entry& entry : state.mediaplan.entries) {
      for (const std::int64_t media_id : entry.entries) {
        const std::span<const model::AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty() || done[index.Position(slots.front())]) continue;
        done[index.Position(slots.front())] = true;
        const Naming& n = naming[index.Position(slots.front())];
        for (const model::AdvertsById::Slot& slot : slots) {
          const model::Advert& ad = *slot.advert;
          QueuedMedia item;
          static_cast<model::Advert&>(item) = ad;
          item.named = true;
          item.first_start = n.first_start;
          item.plan_order = n.plan_order;
          // The wait after failures stays with the same media; a changed
          // advert is worth a new try at once.
          if (const auto old = queue.find(ad.id); old != queue.end() && old->second.url == ad.url &&
                                                  old->second.hash == ad.hash) {
            item.failures = old->second.failures;
            item.retry_at = old->second.retry_at;
          }
          queue.insert_or_assign(ad.id, std::move(item));
          // A hash shorter than the shown prefix is shown whole.
          const std::string shown = ad.hash.substr(0, 10) + "...";
          LogInfo("Media loading queued", {{"MID", media_id},
                                           {"CID", ad.campaign},
                                           {"hash", shown},
                                           {"URL", http::RedactUrl(ad.url)}});
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // What was queued stays; the rest waits for the next plan.
    LogError("Media queueing failed", {{"error", "out of memory"}});
  }
}

std::vector<std::uint64_t> VisitingOrder(const LoadQueue& queue) {
  std::vector<const QueuedMedia*> items;
  items.reserve(queue.size());
  for (const auto& [id, item] : queue) items.push_back(&item);
  std::sort(items.begin(), items.end(), [](const QueuedMedia* a, const QueuedMedia* b) {
    return std::make_tuple(!a->named, a->first_start, a->plan_order, a->id) <
           std::make_tuple(!b->named, b->first_start, b->plan_order, b->id);
  });
  std::vector<std::uint64_t> order;
  order.reserve(items.size());
  for (const QueuedMedia* item : items) order.push_back(item->id);
  return order;
}

PassResult RunPass(std::size_t item_count, PassItems& source, const MediaLoadOptions& options) {
  PassResult result;
  if (item_count == 0) {
    LogDebug("Have no media for load");
    result.summary = true;
    return result;
  }
  MediaLoadCounts local;
  MediaLoadCounts& counts = options.counts != nullptr ? *options.counts : local;
  counts = MediaLoadCounts{};
  Pass pass(options, counts);
  using End = PassItems::End;
  const auto ended = [&](const QueuedMedia& item, End end) {
    source.Ended(item, end, pass.clock().MonotonicNanos());
    if (options.visited) options.visited(item.id);
  };
  // An item whose move has ended well is filed.
  const auto count_filed = [&] {
    if (const std::optional<QueuedMedia> filed = pass.TakeFiled()) {
      ++counts.loaded;
      ended(*filed, End::kDone);
    }
  };
  const auto stop = [&] {
    count_filed();
    // What was filed before stays filed; the move's failure is the news.
    (void)pass.FlushFiled();
    result.move = pass.TakeMoveFailure();
    if (result.move) result.status = result.move->error;
    result.interrupted = true;
    pass.failures().Summarise();
    return result;
  };
  while (std::optional<QueuedMedia> item = source.Next()) {
    const Outcome outcome = pass.Visit(*item);
    switch (outcome) {
      case Outcome::kLoaded:
        ++counts.loaded;
        ended(*item, End::kDone);
        break;
      case Outcome::kMoving:
        break;
      case Outcome::kExists:
        ++counts.exists;
        ended(*item, End::kDone);
        break;
      case Outcome::kFailed:
        ++counts.failed;
        ended(*item, End::kFailed);
        break;
      case Outcome::kProgressed:
        ++counts.failed;
        ended(*item, End::kProgressed);
        break;
      case Outcome::kHeld:
        ++counts.waiting;
        ended(*item, End::kHeld);
        break;
      case Outcome::kStop:
        return stop();
    }
    // A failed move is learnt before another item is visited.
    if (!pass.SettleEarlierMove()) return stop();
    count_filed();
    if (pass.Cancelled() || !source.KeepGoing()) {
      result.interrupted = true;
      break;
    }
  }
  if (!pass.SettleMove()) return stop();
  count_filed();
  result.status = pass.FlushFiled();
  pass.failures().Summarise();
  LogDebug("Loading finished", {{"loaded", counts.loaded},
                                {"failed", counts.failed},
                                {"exists", counts.exists},
                                {"waiting", counts.waiting}});
  result.summary = true;
  return result;
}

Status MediaLoad(LoadQueue& queue, const MediaLoadOptions& options) {
  QueueItems items(queue);
  return RunPass(items.size(), items, options).status;
}

std::string MediaExt(std::string_view url) {
  if (url.empty()) return ".";
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string_view element = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(element.substr(dot));
}

}  // namespace agent
