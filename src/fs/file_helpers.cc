#include "fs/file_helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>

namespace agent {
namespace {

// One buffer of this size per hash or fallback copy: large enough that the
// digest, not the system calls, sets the pace; small enough to keep memory
// flat on small devices.
constexpr std::size_t kBufferSize = 1 << 20;
// Upper bound handed to the kernel per copy call; it copies less as it sees
// fit and the loop goes on until the end of the source. Well below the
// progress interval, and small enough that the disk starts writing the first
// pieces while later ones are still being copied.
constexpr std::size_t kKernelChunk = std::size_t{8} << 20;

std::atomic<FileProgressHook> progress_hook{nullptr};

// Counts processed bytes and calls the progress hook for each full
// kFileProgressBytes.
class ProgressMeter {
 public:
  void Add(std::size_t bytes) {
    pending_ += bytes;
    if (pending_ < kFileProgressBytes) return;
    pending_ %= kFileProgressBytes;
    if (const FileProgressHook hook = progress_hook.load(std::memory_order_relaxed)) hook();
  }

 private:
  std::size_t pending_ = 0;
};

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Error OpensslError(const std::string& path) {
  return Error("hash " + path + ": digest computation failed");
}

// Reads up to size bytes at offset, retrying interrupted calls.
ssize_t PreadRetry(int fd, char* buf, std::size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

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
  const auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  for (;;) {
    const ssize_t n = PreadRetry(in, buf.get(), kBufferSize, offset);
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
// Returns 0 when done, an errno value on failure, or -1 when the kernel
// cannot copy between these two files and the caller should fall back.
template <typename Step>
int KernelCopy(int out, off_t& off, ProgressMeter& meter, Step step) {
  for (;;) {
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
// method stopped. Returns 0 or an errno value.
int CopyFd(int in, int out) {
  off_t off = 0;
  ProgressMeter meter;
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

// Accepts an opened staging file only when it is a regular file owned by
// this process's user and has no other name: anyone may plant files,
// devices or hard links at the predictable names in a shared directory.
Result<UniqueFd> CheckStaging(UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Error("open " + path + ": owned by another user");
  if (st.st_nlink > 1) return Error("open " + path + ": has more than one link");
  if (st.st_nlink == 0) return Error("open " + path + ": removed while being opened");
  return fd;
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
                     const Destination& dst) {
  Result<UniqueFd> out =
      CopyToTwin(src_fd, dst.twin, dst.path, dst.exists ? std::optional(dst.bits) : std::nullopt);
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
                            std::optional<mode_t> bits) {
  UniqueFd out(::open(twin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return SystemError("open", dst, errno);
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(twin.c_str());
    return SystemError(op, dst, err);
  };
  if (const int err = CopyFd(src_fd, out.get())) return fail("write", err);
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

void SetFileProgressHook(FileProgressHook hook) {
  progress_hook.store(hook, std::memory_order_relaxed);
}

// A finished hash or publication is progress too: a pass over many small
// files never reaches kFileProgressBytes in one of them, yet shows a
// supervisor that it moves on.
void ReportFileDone() {
  if (const FileProgressHook hook = progress_hook.load(std::memory_order_relaxed)) hook();
}

Result<Digest> HashFd(int fd, const std::string& path) {
  // Only a regular file has an end: a FIFO would wait for a writer and a
  // device such as /dev/zero never ends. Its size at this moment bounds
  // the read, so a file that keeps growing cannot keep the hash going.
  struct stat st;
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return SystemError("read", path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return OpensslError(path);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  off_t offset = 0;
  ProgressMeter meter;
  while (offset < st.st_size) {
    const auto want = static_cast<std::size_t>(
        std::min<off_t>(st.st_size - offset, static_cast<off_t>(kBufferSize)));
    const ssize_t n = PreadRetry(fd, buf.get(), want, offset);
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;  // cut short since: the digest shows it
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<std::size_t>(n)) != 1) {
      return OpensslError(path);
    }
    offset += n;
    meter.Add(static_cast<std::size_t>(n));
  }
  Digest digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size()) {
    return OpensslError(path);
  }
  ReportFileDone();
  return digest;
}

Result<Digest> HashFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOCTTY: a
  // terminal never becomes the process's. HashFd then refuses both.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return HashFd(fd.get(), path);
}

std::string HashHex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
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

Status MoveOpenFile(int src_fd, const std::string& src_path, const std::string& dst,
                    DirectoryFlush flush) {
  Destination to;
  to.path = dst;
  const std::size_t cut = dst.rfind('/') + 1;  // 0 when dst has no '/'
  to.dir = DirectoryOf(dst);
  to.twin = dst.substr(0, cut) + TwinName(std::string_view(dst).substr(cut));

  // Every failure to reach dst is reported as the open of dst would report
  // it: that is the operation a reader of the error thinks of.
  struct stat dst_st;
  to.exists = ::stat(dst.c_str(), &dst_st) == 0;
  if (!to.exists && errno != ENOENT) return SystemError("open", dst, errno);
  if (to.exists && S_ISDIR(dst_st.st_mode)) return SystemError("open", dst, EISDIR);
  to.bits = to.exists ? dst_st.st_mode & 07777 : 0;
  struct stat dir_st;
  if (::stat(to.dir.c_str(), &dir_st) != 0) return SystemError("open", dst, errno);
  struct stat src_st;
  if (::fstat(src_fd, &src_st) != 0) return SystemError("stat", src_path, errno);
  // Replacing a file by itself and then removing the source would lose it.
  if (to.exists && src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
    return Error("move " + dst + ": source and destination are the same file");
  }

  std::optional<Status> linked = PublishByLink(src_fd, src_st, src_path, to, dir_st, flush);
  Status moved = linked ? std::move(*linked) : PublishByCopy(src_fd, src_st, src_path, to);
  if (moved.ok()) ReportFileDone();
  return moved;
}

Status MoveFile(const std::string& src, const std::string& dst) {
  const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return SystemError("open", src, errno);
  return MoveOpenFile(in.get(), src, dst);
}

Result<UniqueFd> CreateStagingFile(const std::string& path, mode_t mode) {
  // No O_TRUNC here: a file that turns out not to be ours stays untouched.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return SystemError("open", path, errno);
  Result<UniqueFd> checked = CheckStaging(std::move(fd), path);
  if (!checked.ok()) return checked;
  if (::ftruncate(checked->get(), 0) != 0) return SystemError("truncate", path, errno);
  return checked;
}

Result<StagingFile> CreateUniqueStagingFile(const std::string& dir, const std::string& stem) {
  StagingFile file;
  file.path = dir + "/" + stem + ".XXXXXX";
  file.fd = UniqueFd(::mkostemp(file.path.data(), O_CLOEXEC));
  if (!file.fd.valid()) return SystemError("open", dir + "/" + stem + ".XXXXXX", errno);
  return file;
}

Result<UniqueFd> OpenStagingFile(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is rejected
  // right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return CheckStaging(std::move(fd), path);
}

Result<UniqueFd> OpenStagingFileForUpdate(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return CheckStaging(std::move(fd), path);
}

std::string StagingDirectory(const char* tmpdir) {
  std::string_view dir = tmpdir != nullptr ? tmpdir : "";
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/tmp" : std::string(dir);
}

}  // namespace agent
