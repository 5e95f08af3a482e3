#include "client/common/load_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <utility>

#include "base/write_all.h"
#include "client/common/background_mover.h"
#include "client/common/file_helpers.h"
#include "client/common/stream_hasher.h"
#include "log/log.h"

namespace agent {
namespace {

// kMoving: verified and handed to the background mover; the item counts as
// loaded once the move has ended well (Pass::TakeFiled).
enum class Outcome { kLoaded, kMoving, kExists, kFailed, kStop };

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

// Creates a new staging file beside staging, named after it with six
// random characters added, and sets staging to its path.
Result<UniqueFd> CreateOwnStaging(std::string& staging) {
  const std::size_t cut = staging.rfind('/');
  Result<StagingFile> file = CreateUniqueStagingFile(staging.substr(0, cut), staging.substr(cut + 1));
  if (!file) return file.error();
  staging = std::move(file->path);
  return std::move(file->fd);
}

// One loading pass: visits items, counts bytes and keeps the error that
// stopped it.
class Pass {
 public:
  Pass(const MediaLoadOptions& options, MediaLoadCounts& counts)
      : options_(options), counts_(counts) {}

  // Visits the item queued under key.
  Outcome Visit(std::uint64_t key, const model::Advert& ad);
  Error TakeStopError() { return std::move(stop_error_); }
  // Waits for the move under way, if any. False when it failed: its error
  // is then the stop error.
  bool SettleMove();
  // The ID of the item whose move ended well since the last call, if any.
  std::optional<std::uint64_t> TakeFiled() { return std::exchange(filed_id_, std::nullopt); }
  // Makes the media filed in this pass survive a power cut: one flush of
  // the media directory for all of them.
  Status FlushFiled();

 private:
  // A staging file and the digest of its content.
  struct Staged {
    UniqueFd fd;
    Digest digest;
  };

  std::optional<Outcome> CheckFiledFirst(const model::Advert& ad, const std::string& staging);
  // own_name: to a new file beside staging, of a name nobody can predict,
  // which staging is then set to.
  std::optional<Staged> Download(const model::Advert& ad, std::string& staging, bool own_name);
  void DropStaging(const model::Advert& ad, int fd, const std::string& staging);
  Outcome File(const model::Advert& ad, UniqueFd& staging_fd, const std::string& staging);
  Filed CheckFiled(const model::Advert& ad, const std::string& media);
  void RemoveStaging(const model::Advert& ad, const std::string& staging);

  const MediaLoadOptions& options_;
  MediaLoadCounts& counts_;
  StreamHasher hasher_;     // its thread starts with the pass's first download
  BackgroundMover mover_;   // ... and this one's with its first move
  std::uint64_t visiting_ = 0;   // the queue key of the item visited
  std::uint64_t moving_id_ = 0;  // ... and of the item whose move is under way
  std::optional<std::uint64_t> filed_id_;
  Error stop_error_{std::string()};
  bool filed_ = false;  // something was renamed into the media directory
};

Outcome Pass::Visit(std::uint64_t key, const model::Advert& ad) {
  visiting_ = key;
  std::string staging =
      options_.staging_dir + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  std::optional<Staged> staged;
  bool own_name = false;  // downloaded to a name of its own, not to staging
  struct stat st;
  if (::lstat(staging.c_str(), &st) == 0) {
    // Never downloaded over: whatever is there gets verified, read back
    // from the file.
    LogDebug("File already loaded", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}});
    Result<UniqueFd> opened = OpenStagingFile(staging);
    if (opened) {
      const Result<Digest> digest = HashFd(opened->get(), staging);
      if (!digest) {
        LogError("Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
        return Outcome::kFailed;
      }
      staged = Staged{std::move(*opened), *digest};
    } else {
      // The name holds what the agent cannot trust: planted by another user
      // of a shared directory, or a second name of the agent's own file that
      // a publication cut short left (its bytes are under the other name, so
      // this one goes). The media is looked for first all the same, and a
      // download goes to a name nobody can predict.
      LogWarn("File checking failed", {{"MID", staging}, {"error", opened.error()}});
      const bool leftover = S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink > 1;
      if (leftover) RemoveStaging(ad, staging);
      if (const std::optional<Outcome> filed = CheckFiledFirst(ad, staging)) return *filed;
      own_name = !leftover;
      staged = Download(ad, staging, own_name);
      if (!staged) return Outcome::kFailed;
    }
  } else {
    if (errno != ENOENT) {
      LogWarn("File checking failed",
              {{"MID", staging}, {"error", SystemError("stat", staging, errno)}});
    }
    if (const std::optional<Outcome> filed = CheckFiledFirst(ad, staging)) return *filed;
    staged = Download(ad, staging, /*own_name=*/false);
    if (!staged) return Outcome::kFailed;
  }

  // Filing goes through the descriptor whose content was hashed, so the
  // bytes filed are the bytes verified.
  const std::string got = HashHex(staged->digest);
  if (got != ad.hash) {
    LogWarn("Hashes loaded mismatch",
            {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
    RemoveStaging(ad, staging);
    return Outcome::kFailed;
  }
  const Outcome outcome = File(ad, staged->fd, staging);
  // A staging copy of media found already filed is of no further use; nor
  // is one under a name of its own that was not filed, as no later pass
  // looks for that name.
  const bool unfiled = outcome == Outcome::kFailed || outcome == Outcome::kStop;
  if (outcome == Outcome::kExists || (own_name && unfiled)) RemoveStaging(ad, staging);
  return outcome;
}

// Looks for the item's media file before anything is downloaded: one filed
// by an earlier run, or under another advert with the same media. Returns
// the visit's outcome when the media is there and valid (no download), or
// when the media path cannot be used; nothing when the item is to be
// downloaded. A file there with other content is removed first, as it would
// be once the download is verified, so that the download can take its place
// in this same pass.
std::optional<Outcome> Pass::CheckFiledFirst(const model::Advert& ad,
                                             const std::string& staging) {
  if (!IsHashText(ad.hash)) return std::nullopt;
  const std::string media = options_.files + "/" + ad.hash + MediaExt(ad.url);
  // The same media on its way into place for another advert is looked for
  // once it is there.
  if (mover_.busy() && mover_.destination() == media && !SettleMove()) return Outcome::kStop;
  struct stat st;
  if (::stat(media.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    LogError("File checking failed",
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

// Creates the staging file and streams the body into it, hashing the bytes
// on the hasher's thread as they are written. Returns the open staging file
// and its digest; nothing once a failure has been logged, and then no
// staging file is left.
std::optional<Pass::Staged> Pass::Download(const model::Advert& ad, std::string& staging,
                                           bool own_name) {
  Result<UniqueFd> created = own_name ? CreateOwnStaging(staging) : CreateStagingFile(staging, 0666);
  if (!created) {
    LogError("File creating failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}, {"error", created.error()}});
    return std::nullopt;
  }
  LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}});

  const int fd = created->get();
  const bool streaming = hasher_.Begin();
  std::uint64_t written = 0;
  std::uint64_t unflushed = 0;  // offset from which the disk has not been asked to write
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    counts_.bytes += chunk.size();
    if (Status status = WriteAll(fd, chunk, staging); !status) return status;
    written += chunk.size();
    // The disk starts on each megabyte while the next arrives, so the flush
    // before publication finds little left to write.
    if (written - unflushed >= kWritebackBytes) {
      StartWriteback(fd, static_cast<off_t>(unflushed), written - unflushed);
      unflushed = written;
    }
    if (streaming) hasher_.Update(chunk);
    return Ok();
  };
  // The media server gets no header fields of the agent's own.
  const Result<http::Response> response = options_.client.Get(http::Request{ad.url, {}}, sink);
  if (!response) {
    LogError("Loading failed", {{"MID", ad.id},
                                {"CID", ad.campaign},
                                {"URL", http::RedactUrl(ad.url)},
                                {"error", response.error()}});
    DropStaging(ad, fd, staging);
    return std::nullopt;
  }
  // The status is not examined: an error page is caught by the hash check.
  if (!response->body) {
    LogError("Coping failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"error", response->body.error()}});
    DropStaging(ad, fd, staging);
    return std::nullopt;
  }
  LogDebug("Loading finished", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}});

  const Result<Digest> digest =
      streaming ? hasher_.Finish(staging) : HashFd(fd, staging);
  if (!digest) {
    LogError("Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
    return std::nullopt;
  }
  return Staged{std::move(*created), *digest};
}

// A download that broke off would leave a partial file that can only fail
// its check, yet fills the staging directory (often a small tmpfs) until
// then: it is emptied through the descriptor, which frees the space even if
// the name cannot be removed, and removed.
void Pass::DropStaging(const model::Advert& ad, int fd, const std::string& staging) {
  // A failure here changes nothing: the removal below still goes ahead.
  // (A cast to void does not quiet the unused-result warning that glibc's
  // fortified headers attach to ftruncate.)
  if (::ftruncate(fd, 0) != 0) {
  }
  RemoveStaging(ad, staging);
}

// Removes the item's staging file; a failure is logged and changes nothing
// else.
void Pass::RemoveStaging(const model::Advert& ad, const std::string& staging) {
  if (::unlink(staging.c_str()) != 0 && errno != ENOENT) {
    LogError("File deleting failed", {{"MID", ad.id},
                                      {"CID", ad.campaign},
                                      {"path", staging},
                                      {"error", SystemError("remove", staging, errno)}});
  }
}

Outcome Pass::File(const model::Advert& ad, UniqueFd& staging_fd, const std::string& staging) {
  // The move before this one ends first: the media directory is then as
  // this item expects to find it, and moves end in the order they began.
  if (!SettleMove()) return Outcome::kStop;
  // The hash matched, so it is 128 hex characters and safe in a path.
  const std::string media = options_.files + "/" + ad.hash + MediaExt(ad.url);
  struct stat st;
  if (::stat(media.c_str(), &st) == 0) {
    // The staging file stays when the filed one was wrong: the next pass
    // verifies it again and files it in its place.
    return CheckFiled(ad, media) == Filed::kValid ? Outcome::kExists : Outcome::kFailed;
  }
  if (errno != ENOENT) {
    LogError("File checking failed",
             {{"MID", staging}, {"error", SystemError("stat", media, errno)}});
    return Outcome::kFailed;
  }
  if (mover_.Ready()) {
    moving_id_ = visiting_;
    mover_.Start(std::move(staging_fd), staging, media);
    return Outcome::kMoving;
  }
  // Many small media would otherwise cost a directory flush each.
  Status moved = MoveOpenFile(staging_fd.get(), staging, media, DirectoryFlush::kDeferred);
  if (!moved) {
    stop_error_ = moved.error();
    return Outcome::kStop;
  }
  filed_ = true;
  return Outcome::kLoaded;
}

bool Pass::SettleMove() {
  if (!mover_.busy()) return true;
  Status moved = mover_.Wait();
  if (!moved) {
    stop_error_ = moved.error();
    return false;
  }
  filed_ = true;
  filed_id_ = moving_id_;
  return true;
}

Status Pass::FlushFiled() {
  if (!filed_) return Ok();
  filed_ = false;
  return FlushDirectory(options_.files);
}

// A media file already filed under the name is kept only when its content
// still matches that name, and then has its time refreshed; otherwise it is
// removed.
Filed Pass::CheckFiled(const model::Advert& ad, const std::string& media) {
  LogDebug("File already exists", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}});
  const Result<Digest> digest = HashFile(media);
  if (!digest) {
    LogError("Hashing failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", digest.error()}});
    return Filed::kFailed;
  }
  const std::string got = HashHex(*digest);
  if (got == ad.hash) {
    // Refreshing the time keeps the media cleanup from ageing it out.
    if (::utimensat(AT_FDCWD, media.c_str(), nullptr, 0) != 0) {
      LogWarn("File touching failed", {{"MID", ad.id},
                                       {"CID", ad.campaign},
                                       {"path", media},
                                       {"error", SystemError("touch", media, errno)}});
    }
    return Filed::kValid;
  }
  LogWarn("Hashes exists mismatch",
          {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
  if (::unlink(media.c_str()) != 0) {
    LogError("File deleting failed", {{"MID", ad.id},
                                      {"CID", ad.campaign},
                                      {"path", media},
                                      {"error", SystemError("remove", media, errno)}});
    return Filed::kFailed;
  }
  return Filed::kRemoved;
}

}  // namespace

AdvertsById::AdvertsById(const model::Adverts& adverts) : AdvertsById(adverts, nullptr) {}

AdvertsById::AdvertsById(const model::Adverts& adverts, bool (*keep)(const model::Advert&)) {
  sorted_.reserve(adverts.adverts.size());
  for (const model::Advert& ad : adverts.adverts) {
    if (keep == nullptr || keep(ad)) sorted_.push_back({ad.id, &ad});
  }
  std::stable_sort(sorted_.begin(), sorted_.end(),
                   [](const Slot& a, const Slot& b) { return a.id < b.id; });
}

std::size_t AdvertsById::Position(const Slot& slot) const {
  return static_cast<std::size_t>(&slot - sorted_.data());
}

std::span<const AdvertsById::Slot> AdvertsById::Find(std::int64_t media_id) const {
  const auto id = static_cast<std::uint64_t>(media_id);
  const auto [first, last] =
      std::equal_range(sorted_.begin(), sorted_.end(), Slot{id, nullptr},
                       [](const Slot& a, const Slot& b) { return a.id < b.id; });
  return {first, last};
}

void LoadQueueFill(const PlanState& state, LoadQueue& queue) {
  try {
    const AdvertsById index(state.adverts);
    // One flag per advert of the index; set on the first advert of an ID
    // once that ID is queued, so that a plan naming an ID many times queues
    // and logs it once.
    std::vector<bool> done(index.size());
    std::vector<bool> named(index.size());
    std::size_t new_items = 0;  // named IDs not queued yet
    for (const model::Entry& entry : state.mediaplan.entries) {
      for (const std::int64_t media_id : entry.entries) {
        const std::span<const AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty() || named[index.Position(slots.front())]) continue;
        named[index.Position(slots.front())] = true;
        if (!queue.contains(slots.front().id)) ++new_items;
      }
    }
    if (queue.size() + new_items > kMaxQueuedMedia) {
      const auto is_named = [&](std::uint64_t id) {
        const std::span<const AdvertsById::Slot> slots = index.Find(static_cast<std::int64_t>(id));
        return !slots.empty() && named[index.Position(slots.front())];
      };
      const std::size_t dropped = std::erase_if(queue, [&](const auto& item) { return !is_named(item.first); });
      if (dropped > 0) {
        LogWarn("Media loading dropped",
                {{"count", static_cast<std::uint64_t>(dropped)},
                 {"limit", static_cast<std::uint64_t>(kMaxQueuedMedia)}});
      }
    }
    for (const model::Entry& entry : state.mediaplan.entries) {
      for (const std::int64_t media_id : entry.entries) {
        const std::span<const AdvertsById::Slot> slots = index.Find(media_id);
        if (slots.empty() || done[index.Position(slots.front())]) continue;
        done[index.Position(slots.front())] = true;
        for (const AdvertsById::Slot& slot : slots) {
          const model::Advert& ad = *slot.advert;
          queue.insert_or_assign(ad.id, ad);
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

Status MediaLoad(LoadQueue& queue, const MediaLoadOptions& options) {
  if (queue.empty()) {
    LogDebug("Have no media for load");
    return Ok();
  }
  // The IDs present at the start, in the map's order: erasing a visited
  // item leaves the others' order and the list untouched.
  std::vector<std::uint64_t> ids;
  ids.reserve(queue.size());
  for (const auto& item : queue) ids.push_back(item.first);

  MediaLoadCounts local;
  MediaLoadCounts& counts = options.counts != nullptr ? *options.counts : local;
  counts = MediaLoadCounts{};
  Pass pass(options, counts);
  // An item whose move has ended well is filed.
  const auto count_filed = [&] {
    if (const std::optional<std::uint64_t> filed = pass.TakeFiled()) {
      ++counts.loaded;
      queue.erase(*filed);
    }
  };
  const auto stop = [&] {
    count_filed();
    // What was filed before stays filed; the move's failure is the news.
    (void)pass.FlushFiled();
    return pass.TakeStopError();
  };
  for (const std::uint64_t id : ids) {
    const Outcome outcome = pass.Visit(id, queue.find(id)->second);
    count_filed();
    switch (outcome) {
      case Outcome::kLoaded:
        ++counts.loaded;
        queue.erase(id);
        break;
      case Outcome::kMoving:
        break;
      case Outcome::kExists:
        ++counts.exists;
        queue.erase(id);
        break;
      case Outcome::kFailed:
        ++counts.failed;
        break;
      case Outcome::kStop:
        return stop();
    }
  }
  if (!pass.SettleMove()) return stop();
  count_filed();
  Status flushed = pass.FlushFiled();
  LogDebug("Loading finished",
           {{"loaded", counts.loaded}, {"failed", counts.failed}, {"exists", counts.exists}});
  return flushed;
}

std::string MediaExt(std::string_view url) {
  if (url.empty()) return ".";
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string_view element = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(element.substr(dot));
}

}  // namespace agent
