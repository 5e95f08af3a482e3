#pragma once

// For the file layer's own sources, not its users: the piece in which
// files are read, hashed and copied, a read that survives signals, and the
// count behind FileWork's progress reports.

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "fs/file_work.h"

namespace agent {

// One buffer of this size per hash or fallback copy: large enough that the
// digest, not the system calls, sets the pace; small enough to keep memory
// flat on small devices. One piece between two looks at the stop request.
inline constexpr std::size_t kFileBufferBytes = kFileStopBytes;
static_assert(kFileBufferBytes <= kFileStopBytes);

// Reads up to size bytes at offset, retrying interrupted calls.
inline ssize_t PreadRetry(int fd, char* buf, std::size_t size, off_t offset) {
  ssize_t n;
  do {
    n = ::pread(fd, buf, size, offset);
  } while (n < 0 && errno == EINTR);
  return n;
}

// Counts processed bytes and reports progress for each full
// kFileProgressBytes.
class ProgressMeter {
 public:
  explicit ProgressMeter(const FileWork& work) : work_(work) {}

  void Add(std::size_t bytes) {
    pending_ += bytes;
    if (pending_ < kFileProgressBytes) return;
    pending_ %= kFileProgressBytes;
    work_.Progress();
  }
  bool Stopped() const { return work_.Stopped(); }

 private:
  const FileWork& work_;
  std::size_t pending_ = 0;
};

}  // namespace agent
