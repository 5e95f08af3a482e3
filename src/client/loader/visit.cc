#include "client/loader/visit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/decimal.h"
#include "fs/file_work.h"
#include "fs/publish.h"
#include "fs/staging_file.h"
#include "log/log.h"
#include "model/media_path.h"

namespace agent {

Pass::Pass(const PassOptions& options, PassItems& source, MediaLoadCounts& counts)
    : options_(options), source_(source), counts_(counts), mover_(options.file_work) {
  room_.files = options_.files;
  room_.staging_dir = options_.staging_dir;
  room_.keep_media = options_.keep_media;
  room_.media_dir_lock = options_.media_dir_lock;
  room_.reserve_bytes = options_.free_space_reserve_bytes;
  // Only the agent's own staging names ("<campaign>.<id>") of items no
  // longer queued may go.
  room_.staging_in_use = [this](std::string_view stem) {
    const std::size_t dot = stem.find('.');
    std::int64_t campaign = 0;
    std::uint64_t id = 0;
    if (dot == std::string_view::npos || !ParseDecimalInt(stem.substr(0, dot), &campaign) ||
        !ParseDecimalUint(stem.substr(dot + 1), &id)) {
      return true;
    }
    return source_.Queued(id);
  };
}

bool Pass::Room(int fd, std::uint64_t needed) {
  const std::uint64_t free = MakeRoom(fd, needed, room_);
  if (free >= needed + room_.reserve_bytes) return true;
  no_room_ = NoRoom{needed, free};
  return false;
}

bool IsHashText(std::string_view hash) {
  return hash.size() == 128 &&
         hash.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::unique_lock<std::mutex> Pass::LockMediaDir() {
  return options_.media_dir_lock != nullptr ? std::unique_lock<std::mutex>(*options_.media_dir_lock)
                                            : std::unique_lock<std::mutex>();
}

// Why the item may not be downloaded now, if it may not.
std::optional<std::string_view> Pass::HoldReason(const QueuedMedia& item) {
  if (Cancelled()) return "stopping";
  if (!options_.downloads_allowed || window_closed_ || (options_.window_open && !options_.window_open())) {
    return "outside the download window";
  }
  if (item.retry_at > options_.clock.MonotonicNanos()) return "waiting after failures";
  return std::nullopt;
}

Outcome Pass::Held(const QueuedMedia& item, std::string_view reason) {
  if (log::Enabled(log::Level::kDebug)) {
    const std::int64_t left = std::max<std::int64_t>(0, item.retry_at - options_.clock.MonotonicNanos());
    LogDebug("Media loading waiting", {{"MID", item.id},
                                       {"CID", item.campaign},
                                       {"reason", reason},
                                       {"retry", std::chrono::nanoseconds(left)}});
  }
  return Outcome::kHeld;
}

// The item's staging file is there (st, from lstat): it is never downloaded
// over. Whatever is there gets verified, read back from the file, or, when
// it is the start of a larger file, completed; the visit's outcome then. A
// file that is not the agent's own to use is never read nor replaced:
// nothing is returned and foreign is set, so the media is looked for as if
// the name were free and a download goes to a name of the agent's own. A
// second name of the agent's own file, which a publication cut short leaves
// (its bytes are under the other name), is removed instead, and the name is
// free again.
std::optional<Outcome> Pass::VisitStagingFile(const QueuedMedia& item, const std::string& staging,
                                              const struct stat& st, bool& foreign) {
  const model::Advert& ad = item;
  LogDebug("File already loaded", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}});
  Result<UniqueFd> opened = OpenStagingFileForUpdate(staging);
  if (opened) {
    struct stat fst;
    const std::optional<ResumeRecord> record = ReadResumeRecord(staging);
    if (record && record->hash != ad.hash) {
      // The start of other media (the advert now names another hash): of
      // no use to this one, and the name is free again.
      DropStaging(ad, opened->get(), staging);
      return std::nullopt;
    }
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
  failures_.Log(log::Level::kWarn, "File checking failed", {{"MID", staging}, {"error", opened.error()}});
  const bool leftover = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink > 1;
  if (leftover) {
    RemoveStaging(ad, staging);
  } else {
    foreign = true;
  }
  return std::nullopt;
}

Outcome Pass::Visit(const QueuedMedia& item) {
  const model::Advert& ad = item;
  ++visits_;
  visiting_ = &item;
  const std::string stem = std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  const std::string staging = options_.staging_dir + "/" + stem;
  struct stat st;
  bool foreign = false;  // the staging name is held by something not ours
  // A link at the name is never followed, dangling or not.
  if (::lstat(staging.c_str(), &st) == 0) {
    if (const std::optional<Outcome> outcome = VisitStagingFile(item, staging, st, foreign)) return *outcome;
  } else if (errno != ENOENT) {
    failures_.Log(log::Level::kWarn, "File checking failed",
                  {{"MID", staging}, {"error", SystemError("stat", staging, errno)}});
  }
  if (const std::optional<Outcome> filed = CheckFiledFirst(ad, staging)) {
    // Media found in place need no record of an earlier download of theirs
    // (one whose staging file went while its record stayed).
    if (*filed == Outcome::kExists) RemoveResumeRecord(staging);
    return *filed;
  }
  if (const std::optional<std::string_view> reason = HoldReason(item)) return Held(item, *reason);
  return DownloadNew(item, staging, stem, foreign);
}

// Downloads the item into a new staging file: at its own name, or, when
// that name is held by something not the agent's, at a name of its own.
Outcome Pass::DownloadNew(const QueuedMedia& item, std::string staging, const std::string& stem, bool foreign) {
  const model::Advert& ad = item;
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
  const std::string media = model::MediaPath(options_.files, ad);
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
  const std::string media = model::MediaPath(options_.files, ad);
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
  // A copy into a media directory on another file system needs room there.
  struct stat src_st, dir_st;
  if (::fstat(staging_fd.get(), &src_st) == 0 && ::stat(options_.files.c_str(), &dir_st) == 0 &&
      src_st.st_dev != dir_st.st_dev) {
    const UniqueFd dir(::open(options_.files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) (void)MakeRoom(dir.get(), static_cast<std::uint64_t>(src_st.st_size), room_);
  }
  if (mover_.Ready()) {
    moving_ = *visiting_;
    moving_visit_ = visits_;
    mover_.Start(std::move(staging_fd), staging, media);
    return Outcome::kMoving;
  }
  // Many small media would otherwise cost a directory flush each.
  Status moved = MoveOpenFile(staging_fd.get(), staging, media, DirectoryFlush::kDeferred, options_.file_work);
  if (!moved && IsStopped(moved.error())) return Outcome::kHeld;
  if (!moved) return MovedOrFailedForRoom(ad, media, moved) ? Outcome::kFailed : Outcome::kStop;
  renamed_ = true;
  Progress();
  return Outcome::kLoaded;
}

// A move that failed for want of room fails its item, which waits as
// failed items do, and the pass goes on: the staging file stays, verified,
// for the next try. Any other failed move stops the pass (true: the former).
bool Pass::MovedOrFailedForRoom(const model::Advert& ad, const std::string& media, const Status& moved) {
  if (!IsOutOfSpace(moved.error())) {
    move_failure_ = MoveFailure{media, moved.error()};
    return false;
  }
  failures_.Log(log::Level::kError, "No room for media",
                {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", moved.error()}});
  return true;
}

bool Pass::SettleMove() {
  if (!mover_.busy()) return true;
  const std::string media = mover_.destination();
  Status moved = mover_.Wait();
  QueuedMedia item = std::move(*std::exchange(moving_, std::nullopt));
  if (!moved) {
    if (IsStopped(moved.error())) return true;  // not filed; its staging file stays
    if (!MovedOrFailedForRoom(item, media, moved)) return false;
    unfiled_ = std::move(item);
    return true;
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

}  // namespace agent
