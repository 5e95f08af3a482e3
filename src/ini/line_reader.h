#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"

namespace agent::ini {

// Reads an open file descriptor line by line through a fixed buffer, so a
// file of any size is read in one pass and only the current line is held.
// Does not own the descriptor. Not thread-safe.
class LineReader {
 public:
  // path is used only in error texts.
  LineReader(int fd, std::string path);

  // Skips a UTF-8 (EF BB BF) or UTF-16 (FE FF, FF FE) byte-order mark at
  // the very start. Call once, before the first Next. A read failure gives
  // "BOM: read <path>: <reason>".
  Status SkipByteOrderMark();

  // Replaces *line with the next line, its line feed included when it has
  // one (only the last line of a file may lack it). Gives false, with *line
  // empty, once the file is exhausted. A read failure gives
  // "read <path>: <reason>".
  Result<bool> Next(std::string* line);

 private:
  // Refills the buffer after what it already holds; sets eof_ at the end.
  Status Fill();

  static constexpr std::size_t kBufferSize = 64 * 1024;

  int fd_;
  std::string path_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace agent::ini
