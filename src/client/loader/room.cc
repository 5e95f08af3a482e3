#include "client/loader/room.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <vector>

#include "log/log.h"
#include "storage/dir_listing.h"

namespace agent {
namespace {

// A file that may go, and what its removal frees.
struct Candidate {
  std::int64_t mtime_sec;
  std::int64_t mtime_nsec;
  std::string path;
  std::string name;
  std::uint64_t size;
  bool media;
};

// The staging name a resume record belongs to: the name without ".resume".
std::string_view StemOf(std::string_view name) {
  constexpr std::string_view kRecord = ".resume";
  if (name.ends_with(kRecord)) name.remove_suffix(kRecord.size());
  return name;
}

// The regular files of dir on device dev that need not stay. A staging
// directory may be shared with others (/tmp): only the agent's own files
// there are candidates.
void Collect(const std::string& dir, dev_t dev, bool media, const std::function<bool(std::string_view)>& stays,
             std::vector<Candidate>& out) {
  Result<storage::DirListing> listing = storage::DirListing::Read(dir);
  if (!listing) return;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || st.st_dev != dev) return;
  for (const storage::DirEntry& e : listing->entries()) {
    if (!e.regular || stays(e.name)) continue;
    const std::string path = listing->PathOf(e.name);
    if (!media && (::lstat(path.c_str(), &st) != 0 || st.st_uid != ::geteuid())) continue;
    out.push_back({e.mtime_sec, e.mtime_nsec, path, std::string(e.name), e.size, media});
  }
}

}  // namespace

std::optional<std::uint64_t> FreeBytes(int fd) {
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

std::uint64_t MakeRoom(int fd, std::uint64_t needed, const RoomOptions& options) {
  const std::optional<std::uint64_t> free_now = FreeBytes(fd);
  struct stat target;
  if (!free_now || ::fstat(fd, &target) != 0) return free_now.value_or(0);
  std::uint64_t free = *free_now;
  const std::uint64_t want = needed + options.reserve_bytes;
  if (free >= want) return free;

  std::vector<Candidate> media, staging;
  if (options.keep_media) Collect(options.files, target.st_dev, true, options.keep_media, media);
  if (options.staging_in_use) {
    Collect(options.staging_dir, target.st_dev, false,
            [&](std::string_view name) { return options.staging_in_use(StemOf(name)); }, staging);
  }
  const auto oldest_first = [](const Candidate& a, const Candidate& b) {
    return std::tie(a.mtime_sec, a.mtime_nsec, a.path) < std::tie(b.mtime_sec, b.mtime_nsec, b.path);
  };
  std::sort(media.begin(), media.end(), oldest_first);
  std::sort(staging.begin(), staging.end(), oldest_first);
  media.insert(media.end(), staging.begin(), staging.end());

  std::unique_lock<std::mutex> lock;
  if (options.media_dir_lock != nullptr) lock = std::unique_lock<std::mutex>(*options.media_dir_lock);
  for (const Candidate& c : media) {
    if (free >= want) break;
    // A media file that a plan adopted since the listing names stays.
    if (c.media && options.keep_media(c.name)) continue;
    if (::unlink(c.path.c_str()) != 0) continue;
    LogInfo(c.media ? "Media removed for room" : "File removed for room",
            {{"path", c.path}, {"size", c.size}, {"needed", needed}});
    free = FreeBytes(fd).value_or(free + c.size);
  }
  return free;
}

bool IsOutOfSpace(const Error& error) {
  const std::string& m = error.message();
  return m.ends_with(": " + ErrnoText(ENOSPC)) || m.ends_with(": " + ErrnoText(EDQUOT));
}

}  // namespace agent
