#include "fs/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/unique_fd.h"
#include "fs/file_io.h"

namespace agent {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

Error OpensslError(const std::string& path) {
  return Error("hash " + path + ": digest computation failed");
}

}  // namespace

Result<Digest> HashFd(int fd, const std::string& path, const FileWork& work) {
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
  const auto buf = std::make_unique_for_overwrite<char[]>(kFileBufferBytes);
  off_t offset = 0;
  ProgressMeter meter(work);
  while (offset < st.st_size) {
    // The piece read so far is in the digest and nothing else was touched:
    // a stop leaves the file as it was.
    if (meter.Stopped()) return StoppedError("hash", path);
    const auto want = static_cast<std::size_t>(
        std::min<off_t>(st.st_size - offset, static_cast<off_t>(kFileBufferBytes)));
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
  // A finished hash is progress too: a pass over many small files never
  // reaches kFileProgressBytes in one of them, yet shows that it moves on.
  work.Progress();
  return digest;
}

Result<Digest> HashFile(const std::string& path, const FileWork& work) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; O_NOCTTY: a
  // terminal never becomes the process's. HashFd then refuses both.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return SystemError("open", path, errno);
  return HashFd(fd.get(), path, work);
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

}  // namespace agent
