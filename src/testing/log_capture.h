#pragma once

#include <string>
#include <vector>

#include "log/log.h"

namespace agent::testing {

// Redirects the text logger into memory for the lifetime of the object and
// lowers the threshold to DEBUG; restores both when destroyed. Not for use
// from several tests at once (the logger is process-wide).
class LogCapture {
 public:
  explicit LogCapture(log::Level threshold = log::Level::kDebug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, without line feeds.
  std::vector<std::string> Lines() const;
  // The lines with their "time=... " field removed, for exact comparisons.
  std::vector<std::string> LinesWithoutTime() const;
  // Drops what was captured so far.
  void Clear();

 private:
  int fd_;
  int saved_fd_;
  log::Level saved_threshold_;
};

}  // namespace agent::testing
