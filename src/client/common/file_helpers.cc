#include "client/common/file_helpers.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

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

// Starts writing a freshly copied piece to disk without waiting for it, so
// that the disk works while the rest is copied and the final fsync finds
// little left to do. Only a hint: fsync still decides and reports failures.
void StartWriteback(int fd, off_t offset, std::size_t size) {
  ::sync_file_range(fd, offset, static_cast<off_t>(size), SYNC_FILE_RANGE_WRITE);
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
// this process's user: anyone may plant files or devices at the predictable
// names in a shared directory.
Result<UniqueFd> CheckStaging(UniqueFd fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Error("open " + path + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Error("open " + path + ": owned by another user");
  return fd;
}

}  // namespace

void SetFileProgressHook(FileProgressHook hook) {
  progress_hook.store(hook, std::memory_order_relaxed);
}

Result<Digest> HashFd(int fd, const std::string& path) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1) {
    return OpensslError(path);
  }
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  const auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
  off_t offset = 0;
  ProgressMeter meter;
  for (;;) {
    const ssize_t n = PreadRetry(fd, buf.get(), kBufferSize, offset);
    if (n < 0) return SystemError("read", path, errno);
    if (n == 0) break;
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
  return digest;
}

Result<Digest> HashFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status MoveOpenFile(int src_fd, const std::string& src_path, const std::string& dst) {
  // The twin lives in dst's own directory, so the rename stays on one file
  // system; its leading dot and ".tmp" keep it apart from final names.
  const std::size_t cut = dst.rfind('/') + 1;  // 0 when dst has no '/'
  const std::string prefix = dst.substr(0, cut);
  const std::string twin = prefix + "." + dst.substr(cut) + ".tmp";
  const std::string dir = cut == 0 ? "." : prefix;

  struct stat dst_st;
  const bool dst_exists = ::stat(dst.c_str(), &dst_st) == 0;
  if (!dst_exists && errno != ENOENT) return SystemError("stat", dst, errno);
  if (dst_exists) {
    // Replacing a file by a copy of itself and then removing the source
    // would lose it.
    struct stat src_st;
    if (::fstat(src_fd, &src_st) != 0) return SystemError("stat", src_path, errno);
    if (src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino) {
      return Error("move " + dst + ": source and destination are the same file");
    }
  }

  UniqueFd out(::open(twin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return SystemError("open", dst, errno);
  const auto fail = [&](std::string_view op, int err) {
    ::unlink(twin.c_str());
    return SystemError(op, dst, err);
  };
  if (const int err = CopyFd(src_fd, out.get())) return fail("copy", err);
  if (dst_exists && ::fchmod(out.get(), dst_st.st_mode & 07777) != 0) return fail("chmod", errno);
  if (::fsync(out.get()) != 0) return fail("fsync", errno);
  out.reset();
  if (::rename(twin.c_str(), dst.c_str()) != 0) return fail("rename", errno);

  // The rename itself is durable only once the directory is.
  const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return SystemError("open", dir, errno);
  if (::fsync(dir_fd.get()) != 0) return SystemError("fsync", dir, errno);

  if (::unlink(src_path.c_str()) != 0) return SystemError("remove", src_path, errno);
  return Ok();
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

Result<UniqueFd> OpenStagingFile(const std::string& path) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; it is rejected
  // right after.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return CheckStaging(std::move(fd), path);
}

}  // namespace agent
