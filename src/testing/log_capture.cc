/*
 * Captures logger output in an anonymous in-memory file while a LogCapture lives. The constructor
 * redirects the logger and sets the threshold, the destructor restores descriptor 1 and the
 * earlier threshold, and the readers split the file into lines.
 */
#include "testing/log_capture.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace agent::testing {

LogCapture::LogCapture(log::Level threshold)
    : fd_(memfd_create("log-capture", MFD_CLOEXEC)),
      saved_fd_(1),
      saved_threshold_(log::Threshold()) {
  if (fd_ < 0) std::abort();
  log::SetOutputFd(fd_);
  log::SetThreshold(threshold);
}

LogCapture::~LogCapture() {
  log::SetOutputFd(saved_fd_);
  log::SetThreshold(saved_threshold_);
  ::close(fd_);
}

std::vector<std::string> LogCapture::Lines() const {
  std::string all;
  char buf[65536];
  off_t off = 0;
  ssize_t n;
  // pread from offset 0 reads the whole file without moving the shared offset that writes through
  // fd_ go on from.
  while ((n = ::pread(fd_, buf, sizeof buf, off)) > 0) {
    all.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\n\nb\n" gives "a", "", "b".
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> LogCapture::LinesWithoutTime() const {
  std::vector<std::string> lines = Lines();
  for (std::string& line : lines) {
    if (line.rfind("time=", 0) == 0) {
      const std::size_t sp = line.find(' ');
      line.erase(0, sp == std::string::npos ? line.size() : sp + 1);
    }
  }
  return lines;
}

void LogCapture::Clear() {
  if (ftruncate(fd_, 0) != 0) std::abort();
  // Without rewinding, the next write through fd_ would land at the old offset, past the truncated
  // end.
  lseek(fd_, 0, SEEK_SET);
}

}  // namespace agent::testing
