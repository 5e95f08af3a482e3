/*
 * Writes the whole view, resuming after short or interrupted writes; only a real failure stops it,
 * with the path in the message.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace agent {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call is retried with the same remaining data.
      if (errno == EINTR) continue;
      return SystemError("write", path, errno);
    }
    // After a short write, the loop goes on from the first byte the kernel did not take.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace agent
