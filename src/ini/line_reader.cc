/*
 * Hands out the lines of a descriptor through one fixed buffer. Fill appends read() output after
 * end_, and Next takes bytes from begin_ up to and including each line feed, building a longer
 * line across refills. SkipByteOrderMark reads until three bytes are buffered or the file ends,
 * then moves begin_ past a mark found at offset 0.
 */
#include "ini/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

namespace agent::ini {

LineReader::LineReader(int fd, std::string path)
    : fd_(fd), path_(std::move(path)), buffer_(new char[kBufferSize]) {}

Status LineReader::Fill() {
  // An emptied buffer restarts at offset 0, so each refill that Next asks for gets the whole
  // buffer.
  if (begin_ == end_) begin_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.get() + end_, kBufferSize - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("read", path_, errno);
    if (n == 0) eof_ = true;
    end_ += static_cast<std::size_t>(n);
    return Ok();
  }
}

Status LineReader::SkipByteOrderMark() {
  // Short reads (pipes, slow devices) may deliver the mark in pieces.
  while (end_ < 3 && !eof_) {
    if (Status s = Fill(); !s) return Error("BOM: " + s.error().message());
  }
  const std::string_view head(buffer_.get(), end_);
  if (head.starts_with("\xEF\xBB\xBF")) {
    begin_ = 3;
  } else if (head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE")) {
    begin_ = 2;
  }
  return Ok();
}

Result<bool> LineReader::Next(std::string* line) {
  line->clear();
  for (;;) {
    if (begin_ == end_) {
      // At the end of the file, a last line gathered without a line feed still counts as a line.
      if (eof_) return !line->empty();
      if (Status s = Fill(); !s) return s.error();
      continue;
    }
    const char* start = buffer_.get() + begin_;
    const std::size_t avail = end_ - begin_;
    if (const void* lf = std::memchr(start, '\n', avail)) {
      const std::size_t len = static_cast<const char*>(lf) - start + 1;
      line->append(start, len);
      begin_ += len;
      return true;
    }
    line->append(start, avail);
    begin_ = end_;
  }
}

}  // namespace agent::ini
