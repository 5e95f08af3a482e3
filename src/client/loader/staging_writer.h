#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fs/stream_hasher.h"

namespace agent {

// Body bytes written to a staging file between two requests that the disk
// start writing them.
inline constexpr std::uint64_t kWritebackBytes = std::uint64_t{1} << 20;

// Writes one download's body into its staging file, which already holds
// offset bytes: appends each piece, holds the answer to the size it
// announced and the staging file system to its reserve of free space,
// starts the disk on each megabyte while the next arrives (so the flush
// before publication finds little left), and hands the bytes to the hasher
// when one is given. The descriptor stays the caller's. One thread.
class StagingWriter {
 public:
  // path names the file in errors; url names the download (redacted) in
  // the error of a body longer than announced. reserve_bytes: see
  // kStagingReserveBytes.
  StagingWriter(int fd, std::string path, std::string url, std::uint64_t offset,
                std::uint64_t reserve_bytes);

  // The whole body's size as the answer announced it; nothing when it did
  // not (or when a content encoding makes it unknown).
  void Expect(std::optional<std::uint64_t> total) { total_ = total; }
  std::optional<std::uint64_t> total() const { return total_; }

  // Appends chunk and hashes it with hasher (null: not hashed here). Fails,
  // having written nothing, when chunk would pass the announced size
  // (overlong() is then true: nothing of this answer can be trusted) or,
  // with no size announced, leave less than the reserve free; fails with
  // the write's error otherwise.
  Status Append(std::string_view chunk, StreamHasher* hasher);

  // Empties the file and goes on from its first byte.
  Status StartOver();

  std::uint64_t written() const { return written_; }  // the file's size so far
  bool grew() const { return grew_; }                 // bytes were appended
  bool overlong() const { return overlong_; }

 private:
  int fd_;
  std::string path_;
  std::string url_;
  std::uint64_t reserve_bytes_;
  std::uint64_t limit_ = UINT64_MAX;  // the size the file may reach with no size announced
  std::optional<std::uint64_t> total_;
  std::uint64_t written_;
  std::uint64_t unflushed_;  // offset from which the disk has not been asked to write
  bool grew_ = false;
  bool overlong_ = false;
};

}  // namespace agent
