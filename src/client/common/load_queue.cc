#include "client/common/load_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "client/common/file_helpers.h"
#include "log/log.h"

namespace agent {
namespace {

enum class Outcome { kLoaded, kExists, kFailed, kStop };

// One loading pass: visits items and keeps the error that stopped it.
class Pass {
 public:
  explicit Pass(const MediaLoadOptions& options) : options_(options) {}

  Outcome Visit(const model::Advert& ad);
  Error TakeStopError() { return std::move(stop_error_); }

 private:
  UniqueFd Download(const model::Advert& ad, const std::string& staging);
  Outcome File(const model::Advert& ad, int staging_fd, const std::string& staging);
  Outcome CheckFiled(const model::Advert& ad, const std::string& media);

  const MediaLoadOptions& options_;
  Error stop_error_{std::string()};
};

Outcome Pass::Visit(const model::Advert& ad) {
  const std::string staging =
      options_.staging_dir + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  UniqueFd fd;
  struct stat st;
  if (::stat(staging.c_str(), &st) == 0) {
    // Never downloaded over: whatever is there gets verified.
    LogDebug("File already loaded", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}});
    Result<UniqueFd> opened = OpenStagingFile(staging);
    if (!opened) {
      LogError("Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", opened.error()}});
      return Outcome::kFailed;
    }
    fd = std::move(*opened);
  } else {
    if (errno != ENOENT) {
      LogWarn("File checking failed",
              {{"MID", staging}, {"error", SystemError("stat", staging, errno)}});
    }
    fd = Download(ad, staging);
    if (!fd.valid()) return Outcome::kFailed;
  }

  // Hashing and filing go through the one descriptor, so the bytes filed
  // are the bytes verified.
  const Result<Digest> digest = HashFd(fd.get(), staging);
  if (!digest) {
    LogError("Hashing failed", {{"MID", ad.id}, {"CID", ad.campaign}, {"error", digest.error()}});
    return Outcome::kFailed;
  }
  const std::string got = HashHex(*digest);
  if (got != ad.hash) {
    LogWarn("Hashes loaded mismatch",
            {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
    if (::unlink(staging.c_str()) != 0) {
      LogError("File deleting failed", {{"MID", ad.id},
                                        {"CID", ad.campaign},
                                        {"path", staging},
                                        {"error", SystemError("remove", staging, errno)}});
    }
    return Outcome::kFailed;
  }
  return File(ad, fd.get(), staging);
}

// Creates the staging file and streams the body into it. Returns the open
// staging file, or an invalid descriptor once the failure has been logged.
UniqueFd Pass::Download(const model::Advert& ad, const std::string& staging) {
  Result<UniqueFd> created = CreateStagingFile(staging, 0666);
  if (!created) {
    LogError("File creating failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"path", staging}, {"error", created.error()}});
    return UniqueFd();
  }
  LogDebug("Loading started", {{"MID", ad.id}, {"CID", ad.campaign}});

  const int fd = created->get();
  std::uint64_t written = 0;
  const http::BodySink sink = [&](std::string_view chunk) -> Status {
    Status status = WriteAll(fd, chunk, staging);
    if (status) written += chunk.size();
    return status;
  };
  // The media server gets no header fields of the agent's own.
  const Result<http::Response> response = options_.client.Get(http::Request{ad.url, {}}, sink);
  if (!response) {
    LogError("Loading failed", {{"MID", ad.id},
                                {"CID", ad.campaign},
                                {"URL", http::RedactUrl(ad.url)},
                                {"error", response.error()}});
    return UniqueFd();
  }
  // The status is not examined: an error page is caught by the hash check.
  if (!response->body) {
    LogError("Coping failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"error", response->body.error()}});
    return UniqueFd();
  }
  LogDebug("Loading finished", {{"MID", ad.id}, {"CID", ad.campaign}, {"size", written}});
  return std::move(*created);
}

Outcome Pass::File(const model::Advert& ad, int staging_fd, const std::string& staging) {
  // The hash matched, so it is 128 hex characters and safe in a path.
  const std::string media = options_.files + "/" + ad.hash + MediaExt(ad.url);
  struct stat st;
  if (::stat(media.c_str(), &st) == 0) return CheckFiled(ad, media);
  if (errno != ENOENT) {
    LogError("File checking failed",
             {{"MID", staging}, {"error", SystemError("stat", media, errno)}});
    return Outcome::kFailed;
  }
  Status moved = MoveOpenFile(staging_fd, staging, media);
  if (!moved) {
    stop_error_ = moved.error();
    return Outcome::kStop;
  }
  return Outcome::kLoaded;
}

// A media file already filed under the name is kept only when its content
// still matches that name; the staging file stays either way.
Outcome Pass::CheckFiled(const model::Advert& ad, const std::string& media) {
  LogDebug("File already exists", {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}});
  const Result<Digest> digest = HashFile(media);
  if (!digest) {
    LogError("Hashing failed",
             {{"MID", ad.id}, {"CID", ad.campaign}, {"path", media}, {"error", digest.error()}});
    return Outcome::kFailed;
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
    return Outcome::kExists;
  }
  LogWarn("Hashes exists mismatch",
          {{"MID", ad.id}, {"CID", ad.campaign}, {"expected", ad.hash}, {"got", got}});
  if (::unlink(media.c_str()) != 0) {
    LogError("File deleting failed", {{"MID", ad.id},
                                      {"CID", ad.campaign},
                                      {"path", media},
                                      {"error", SystemError("remove", media, errno)}});
  }
  return Outcome::kFailed;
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

  Pass pass(options);
  MediaLoadCounts local;
  MediaLoadCounts& counts = options.counts != nullptr ? *options.counts : local;
  counts = MediaLoadCounts{};
  for (const std::uint64_t id : ids) {
    const auto it = queue.find(id);
    switch (pass.Visit(it->second)) {
      case Outcome::kLoaded:
        ++counts.loaded;
        queue.erase(it);
        break;
      case Outcome::kExists:
        ++counts.exists;
        queue.erase(it);
        break;
      case Outcome::kFailed:
        ++counts.failed;
        break;
      case Outcome::kStop:
        return pass.TakeStopError();
    }
  }
  LogDebug("Loading finished",
           {{"loaded", counts.loaded}, {"failed", counts.failed}, {"exists", counts.exists}});
  return Ok();
}

std::string MediaExt(std::string_view url) {
  if (url.empty()) return ".";
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string_view element = url.substr(url.rfind('/') + 1);  // npos + 1 == 0
  const std::size_t dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(element.substr(dot));
}

}  // namespace agent
