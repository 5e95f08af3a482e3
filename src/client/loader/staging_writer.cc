/*
 * Appends a download's body to its staging file, counting bytes from the offset already held. A
 * chunk is refused before any write when it would pass the announced total or, with none
 * announced, the free-space limit. Each megabyte written asks the disk to start writeback.
 */
#include "client/loader/staging_writer.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/write_all.h"
#include "fs/file_helpers.h"
#include "http/client.h"

namespace agent {

StagingWriter::StagingWriter(int fd, std::string path, std::string url, std::uint64_t offset,
                             std::uint64_t reserve_bytes)
    : fd_(fd),
      path_(std::move(path)),
      url_(std::move(url)),
      reserve_bytes_(reserve_bytes),
      written_(offset),
      unflushed_(offset) {
  // The largest the staging file may grow when the answer does not say
  // its size: the disk keeps room for the media themselves and everything
  // else.
  struct statvfs vfs;
  // Example: offset 400, 10 MiB free, 4 MiB reserve gives a limit of 400 plus 6 MiB; if fstatvfs
  // fails, limit_ stays UINT64_MAX and nothing bounds the size.
  if (::fstatvfs(fd_, &vfs) == 0) {
    const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    limit_ = offset + (free > reserve_bytes_ ? free - reserve_bytes_ : 0);
  }
}

Status StagingWriter::Append(std::string_view chunk, StreamHasher* hasher) {
  if (!total_ && written_ + chunk.size() > limit_) {
    return Error("write " + path_ + ": the staging file system would keep less than " +
                 std::to_string(reserve_bytes_) + " bytes free");
  }
  if (total_ && written_ + chunk.size() > *total_) {
    overlong_ = true;
    return Error("get " + http::RedactUrl(url_) + ": body longer than announced");
  }
  if (Status status = WriteAll(fd_, chunk, path_); !status) return status;
  written_ += chunk.size();
  grew_ = true;
  // unflushed_ starts at offset; after 1 MiB more, that range is handed to writeback and
  // unflushed_ moves up to written_.
  if (written_ - unflushed_ >= kWritebackBytes) {
    StartWriteback(fd_, static_cast<off_t>(unflushed_), written_ - unflushed_);
    unflushed_ = written_;
  }
  if (hasher != nullptr) hasher->Update(chunk);
  return Ok();
}

Status StagingWriter::StartOver() {
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
    return SystemError("truncate", path_, errno);
  }
  // The next writeback range starts at 0; total_ and limit_ keep their values.
  written_ = unflushed_ = 0;
  return Ok();
}

}  // namespace agent
