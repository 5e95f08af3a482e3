#include "fs/publish.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "fs/file_io.h"
#include "fs/hash.h"

namespace agent {
namespace {

// Upper bound handed to the kernel per copy call; it copies less as it sees
// fit and the loop goes on until the end of the source. One piece between
// two looks at the stop request, and small enough that the disk starts
// writing the first pieces while later ones are still being copied.
constexpr std::size_t kKernelChunk = kFileStopBytes;
static_assert(kKernelChunk <= kFileStopBytes);

// What a copy loop returns when the work was stopped; errno values are
// positive, and -1 asks for a fallback.
constexpr int kCopyStopped = -2;

// Writes all of [buf, buf+size) at offset. Returns 0 or an errno value.
int PwriteAll(int fd, const char* buf, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, buf, size, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    buf += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return 0;
}

// Errors that mean "this kind of kernel copy does not serve these two
// files", as opposed to a failure of the copy itself.
bool CopyUnsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL;
}

// The last resort when the kernel cannot copy between the two files.
int CopyByBuffer(int in, int out, off_t offset, ProgressMeter& meter) {
  const auto buf = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
  for (;;) {
    if (meter.Stopped()) return kCopyStopped;
    const ssize_t n = PreadRetry(in, buf.get(), kFileBufferBytes, offset);
    if (n < 0) return errno;
    if (n == 0) return 0;
    if (const int err = PwriteAll(out, buf.get(), static_cast<std::size_t>(n), offset)) {
      return err;
    }
    StartWriteback(out, offset, static_cast<std::size_t>(n));
    offset += n;
    meter.Add(static_cast<std::size_t>(n));
  }
}

// Repeats one kernel copy call (step: copies up to kKernelChunk bytes from
// in at off to out at the same offset and advances off) until the end of in.
// Returns 0 when done, an errno value on failure, kCopyStopped, or -1 when
// the kernel cannot copy between these two files and the caller should fall
// back.
template <typename Step>
int KernelCopy(int out, off_t& off, ProgressMeter& meter, Step step) {
  for (;;) {
    if (meter.Stopped()) return kCopyStopped;
    const off_t start = off;
    const ssize_t n = step(off);
    if (n == 0) return 0;
    if (n > 0) {
      StartWriteback(out, start, static_cast<std::size_t>(n));
      meter.Add(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    return CopyUnsupported(errno) ? -1 : errno;
  }
}

// Copies in from offset 0 to its end onto out from offset 0, letting the
// kernel move the bytes: copy_file_range, else sendfile, else a buffer.
// Both files keep the same offset, so a fallback resumes where the previous
// method stopped. Returns 0, an errno value or kCopyStopped.
int CopyFd(int in, int out, const FileWork& work) {
  off_t off = 0;
  ProgressMeter meter(work);
  int result = KernelCopy(out, off, meter, [in, out](off_t& in_off) {
    off_t out_off = in_off;
    return ::copy_file_range(in, &in_off, out, &out_off, kKernelChunk, 0);
  });
  if (result != -1) return result;
  // sendfile writes at out's file position.
  if (::lseek(out, off, SEEK_SET) < 0) return errno;
  result = KernelCopy(out, off, meter, [in, out](off_t& in_off) {
    return ::sendfile(out, in, &in_off, kKernelChunk);
  });
  if (result != -1) return result;
  return CopyByBuffer(in, out, off, meter);
}

// The process's file mode creation mask, read from /proc so that no other
// thread ever sees it changed (umask() can only read it by setting it).
// Empty when it cannot be read.
std::optional<mode_t> ProcessUmask() {
  const UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  // "Umask:" is the second line, after a name of at most 64 escaped bytes.
  char buf[512];
  const ssize_t n = PreadRetry(fd.get(), buf, sizeof buf - 1, 0);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kKey = "\nUmask:\t";
  const std::size_t at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  mode_t mask = 0;
  std::size_t digits = 0;
  for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '7'; ++i) {
    mask = static_cast<mode_t>(mask * 8 + static_cast<mode_t>(text[i] - '0'));
    ++digits;
  }
  if (digits == 0 || mask > 0777) return std::nullopt;
  return mask;
}

// The destination of a move, as looked up before anything is written.
struct Destination {
  std::string path;
  std::string dir;    // its directory, for the directory flush
  std::string twin;   // the twin beside it, named first and renamed onto path
  bool exists = false;
  mode_t bits = 0;    // permission bits of the existing file
};

// linkat errors that mean "this file cannot be linked there" rather than a
// failing file system: another mount (EXDEV), no /proc or a file without a
// name left (ENOENT), a file system without hard links or protected hard
// links (EPERM, EACCES, EOPNOTSUPP), too many links (EMLINK). The file is
// copied then.
bool LinkUnsupported(int err) {
  return err == EXDEV || err == ENOENT || err == EPERM || err == EACCES || err == EOPNOTSUPP ||
         err == EMLINK || err == ENOSYS;
}

// Publishes src_fd's own file under dst, by way of a hard link made from the
// descriptor: the staging path is never used to find the file, so what it
// names by now does not matter. Returns the outcome once the link was made,
// or nothing when the file is to be copied instead.
std::optional<Status> PublishByLink(int src_fd, const struct stat& src_st,
                                    const std::string& src_path, const Destination& dst,
                                    const struct stat& dir_st, DirectoryFlush flush) {
  // Another file system, or a file that has other names through which it
  // could still change once published: copy.
  if (src_st.st_dev != dir_st.st_dev || src_st.st_nlink != 1) return std::nullopt;
  mode_t bits = dst.bits;
  if (!dst.exists) {
    const std::optional<mode_t> new_bits = NewFileBits();
    if (!new_bits) return std::nullopt;
    bits = *new_bits;
  }
  // The staging file was created with its own bits; the published file gets
  // exactly those a copy would have had.
  if ((src_st.st_mode & 07777) != bits && ::fchmod(src_fd, bits) != 0) return std::nullopt;
  // A file is filed now, whatever its staging file's age: a copy gets a new
  // time by being written, a link must be given one, or the media cleanup
  // would take a long-kept staging file for old media.
  if (::futimens(src_fd, nullptr) != 0) return std::nullopt;
  if (::fsync(src_fd) != 0) return SystemError("fsync", dst.path, errno);
  std::optional<Status> linked = LinkToTwin(src_fd, dst.twin, dst.path);
  if (!linked || !linked->ok()) return linked;
  if (Status renamed = RenameTwin(dst.twin, dst.path, FileSyncCalls()); !renamed) return renamed;
  // Both names are on one file system, so a power cut before the directory
  // is flushed leaves the staging file or the published one, whole: with
  // kDeferred the flush can wait for the caller's.
  if (flush == DirectoryFlush::kNow) {
    if (Status synced = FlushDirectory(dst.dir); !synced) return synced;
  }
  return RemoveIfSameFile(src_path, src_st.st_dev, src_st.st_ino);
}

// Publishes a copy of src_fd's file under dst by way of the twin, then
// removes src_path if it still names that file.
Status PublishByCopy(int src_fd, const struct stat& src_st, const std::string& src_path,
                     const Destination& dst, const FileWork& work) {
  Result<UniqueFd> out =
      CopyToTwin(src_fd, dst.twin, dst.path, dst.exists ? std::optional(dst.bits) : std::nullopt, work);
  if (!out) return out.error();
  if (::fsync(out->get()) != 0) {
    const int err = errno;
    ::unlink(dst.twin.c_str());
    return SystemError("fsync", dst.path, err);
  }
  out->reset();
  if (Status renamed = RenameTwin(dst.twin, dst.path, FileSyncCalls()); !renamed) return renamed;
  // The source goes only once the copy is there for good.
  if (Status synced = FlushDirectory(dst.dir); !synced) return synced;
  return RemoveIfSameFile(src_path, src_st.st_dev, src_st.st_ino);
}

}  // namespace

std::optional<mode_t> NewFileBits() {
  const std::optional<mode_t> mask = ProcessUmask();
  if (!mask) return std::nullopt;
  return static_cast<mode_t>(0666 & ~*mask);
}

Result<UniqueFd> CopyToTwin(int src_fd, const std::string& twin, const std::string& dst,
                            std::optional<mode_t> bits, const FileWork& work) {
  UniqueFd out(::open(twin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return SystemError("open", dst, errno);
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(twin.c_str());
    return SystemError(op, dst, err);
  };
  if (const int err = CopyFd(src_fd, out.get(), work)) {
    if (err != kCopyStopped) return fail("write", err);
    ::unlink(twin.c_str());
    return StoppedError("copy", dst);
  }
  if (bits && ::fchmod(out.get(), *bits) != 0) return fail("chmod", errno);
  return out;
}

std::optional<Status> LinkToTwin(int src_fd, const std::string& twin, const std::string& dst) {
  // The file itself, reached through its descriptor: a name in the staging
  // directory could have been swapped for another file since it was checked.
  const std::string self = "/proc/self/fd/" + std::to_string(src_fd);
  for (bool retried = false;; retried = true) {
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, twin.c_str(), AT_SYMLINK_FOLLOW) == 0) return Ok();
    const int err = errno;
    if (err != EEXIST || retried) {
      if (LinkUnsupported(err)) return std::nullopt;
      return SystemError("link", dst, err);
    }
    // A twin left by a run that was cut short.
    if (::unlink(twin.c_str()) != 0 && errno != ENOENT) return SystemError("open", dst, errno);
  }
}

Status RenameTwin(const std::string& twin, const std::string& dst, const FileSyncCalls& calls) {
  if (calls.rename(twin.c_str(), dst.c_str()) == 0) return Ok();
  const int err = errno;
  ::unlink(twin.c_str());
  // A directory that appeared under the name since it was looked up.
  return SystemError(err == EISDIR ? "open" : "rename", dst, err);
}

Status RemoveIfSameFile(const std::string& path, dev_t dev, ino_t ino) {
  struct stat path_st;
  if (::lstat(path.c_str(), &path_st) != 0) {
    return errno == ENOENT ? Ok() : SystemError("remove", path, errno);
  }
  // A file put in its place meanwhile is not the caller's to remove.
  if (path_st.st_dev != dev || path_st.st_ino != ino) return Ok();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
  return Ok();
}

void StartWriteback(int fd, off_t offset, std::size_t size) {
  ::sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
}

std::string TwinName(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (1 + name.size() + kSuffix.size() <= kMaxTwinNameBytes) {
    std::string twin;
    twin.reserve(1 + name.size() + kSuffix.size());
    return twin.append(".").append(name).append(kSuffix);
  }
  // "." + prefix + "~" + 16 digits + ".tmp"
  constexpr std::size_t kDigits = 16;
  std::size_t keep = kMaxTwinNameBytes - 1 - 1 - kDigits - kSuffix.size();
  // Not in the middle of a UTF-8 sequence: back off over continuation bytes.
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  Digest digest{};
  unsigned int size = 0;
  EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_sha512(), nullptr);
  std::string twin = ".";
  twin.append(name.substr(0, keep)).append("~");
  twin.append(HashHex(digest).substr(0, kDigits)).append(kSuffix);
  return twin;
}

Status FlushDirectory(const std::string& dir, const FileSyncCalls& calls) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", dir, errno);
  // Some file systems cannot flush a directory and say so; their renames are
  // as durable as they get, so that is no failure.
  if (calls.fsync_directory(fd.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    return SystemError("fsync", dir, errno);
  }
  return Ok();
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t cut = path.rfind('/') + 1;  // 0 when path has no '/'
  return cut == 0 ? "." : cut == 1 ? "/" : path.substr(0, cut - 1);
}

Result<PublishTarget> LookUpPublishTarget(const std::string& path) {
  PublishTarget target;
  target.exists = ::stat(path.c_str(), &target.st) == 0;
  if (!target.exists && errno != ENOENT) return SystemError("open", path, errno);
  if (target.exists && S_ISDIR(target.st.st_mode)) return SystemError("open", path, EISDIR);
  return target;
}

Status MoveOpenFile(int src_fd, const std::string& src_path, const std::string& dst,
                    DirectoryFlush flush, const FileWork& work) {
  // Nothing has changed yet; the flush of a linked file cannot be cut short,
  // so this is the last look before it.
  if (work.Stopped()) return StoppedError("move", dst);
  const Result<PublishTarget> target = LookUpPublishTarget(dst);
  if (!target) return target.error();
  const struct stat& dst_st = target->st;
  Destination to;
  to.path = dst;
  const std::size_t cut = dst.rfind('/') + 1;  // 0 when dst has no '/'
  to.dir = DirectoryOf(dst);
  to.twin = dst.substr(0, cut) + TwinName(std::string_view(dst).substr(cut));
  to.exists = target->exists;
  to.bits = to.exists ? target->bits() : 0;
  // A failure to reach the directory is reported as dst's open, too.
  struct stat dir_st;
  if (::stat(to.dir.c_str(), &dir_st) != 0) return SystemError("open", dst, errno);
  struct stat src_st;
  if (::fstat(src_fd, &src_st) != 0) return SystemError("stat", src_path, errno);
  // Replacing a file by itself and then removing the source would lose it.
  if (to.exists && src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    return Error("move " + dst + ": source and destination are the same file");
  }

  std::optional<Status> linked = PublishByLink(src_fd, src_st, src_path, to, dir_st, flush);
  Status moved = linked ? std::move(*linked) : PublishByCopy(src_fd, src_st, src_path, to, work);
  if (moved.ok()) work.Progress();
  return moved;
}

Status MoveFile(const std::string& src, const std::string& dst, const FileWork& work) {
  const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return SystemError("open", src, errno);
  return MoveOpenFile(in.get(), src, dst, DirectoryFlush::kNow, work);
}

}  // namespace agent
