#include "storage/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace agent::storage {
namespace {

// Big enough that a directory of a hundred thousand entries takes a few
// hundred reads rather than thousands.
constexpr std::size_t kReadBufferSize = 64 * 1024;
// Names are packed into blocks of this size; a name is at most 255 bytes.
constexpr std::size_t kNameBlockSize = 64 * 1024;
// Below this many entries the status queries are not worth a thread.
constexpr std::size_t kParallelStatMinimum = 8192;

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace

Result<DirListing> DirListing::Read(const std::string& dir, Times times) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", dir, errno);
  DirListing listing(dir, std::move(fd));
  if (Status s = listing.ReadEntries(); !s) return s.error();
  if (times == Times::kWith) {
    if (Status s = listing.StatEntries(); !s) return s.error();
  }
  // string_view compares bytes as unsigned char, which is plain byte order.
  std::sort(listing.entries_.begin(), listing.entries_.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

Status DirListing::ReadEntries() {
  auto buf = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
  for (;;) {
    const ssize_t n = ::getdents64(fd_.get(), buf.get(), kReadBufferSize);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("read", dir_, errno);
    }
    if (n == 0) return Ok();
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.get() + off);
      off += d->d_reclen;
      if (IsDotOrDotDot(d->d_name)) continue;
      const std::size_t len = std::strlen(d->d_name);
      entries_.push_back(DirEntry{std::string_view(StoreName(d->d_name, len), len), 0, 0});
    }
  }
}

// One status query per entry. On a large directory the queries are split
// between a few threads: each is a system call of a few microseconds, and
// that, not the agent's own work, is what a run over many thousand files
// costs. Errors are kept per entry so the first one in listing order is
// reported, whatever thread met it.
Status DirListing::StatEntries() {
  const std::size_t n = entries_.size();
  std::vector<int> errors(n, 0);
  auto stat_range = [this, &errors](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      struct stat st;
      if (::fstatat(fd_.get(), entries_[i].name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errors[i] = errno;
        continue;
      }
      entries_[i].mtime_sec = st.st_mtim.tv_sec;
      entries_[i].mtime_nsec = st.st_mtim.tv_nsec;
      entries_[i].size = static_cast<std::uint64_t>(st.st_size);
      entries_[i].regular = S_ISREG(st.st_mode);
    }
  };
  const std::size_t workers =
      n < kParallelStatMinimum ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w) {
    threads.emplace_back(stat_range, n * w / workers, n * (w + 1) / workers);
  }
  stat_range(0, n / workers);
  for (std::thread& t : threads) t.join();

  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Removed by someone else since it was read: it is simply not there.
    if (errors[i] == ENOENT) continue;
    if (errors[i] != 0) return SystemError("stat", PathOf(entries_[i].name), errors[i]);
    entries_[kept++] = entries_[i];
  }
  entries_.resize(kept);
  return Ok();
}

char* DirListing::StoreName(const char* name, std::size_t len) {
  if (blocks_.empty() || block_used_ + len + 1 > kNameBlockSize) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kNameBlockSize));
    block_used_ = 0;
  }
  char* out = blocks_.back().get() + block_used_;
  std::memcpy(out, name, len);
  out[len] = '\0';
  block_used_ += len + 1;
  return out;
}

Status DirListing::Remove(const DirEntry& entry) const {
  const char* name = entry.name.data();
  if (::unlinkat(fd_.get(), name, 0) == 0) return Ok();
  int err = errno;
  // unlink refuses directories; those go only when empty.
  if (err == EISDIR) {
    if (::unlinkat(fd_.get(), name, AT_REMOVEDIR) == 0) return Ok();
    err = errno;
  }
  return SystemError("remove", PathOf(entry.name), err);
}

std::string DirListing::PathOf(std::string_view name) const {
  std::string path;
  path.reserve(dir_.size() + 1 + name.size());
  path.append(dir_).append("/").append(name);
  return path;
}

}  // namespace agent::storage
