#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::metrics {

// Mode of the metrics file: the node exporter reads it as another user.
inline constexpr unsigned kMetricsFileMode = 0644;

// Replaces the file at path with text in one step: writes a temporary file
// ".<name>.XXXXXX" in the same directory (a name the node exporter's
// "*.prom" pattern never matches), gives it kMetricsFileMode and renames it
// onto path, so a reader sees the whole old or the whole new file. The
// file is not synced: after a power loss a missing or old file is
// rewritten at the end of the next cycle. On failure the temporary file is
// removed; the error names the operation and its path.
Status WriteAtomically(const std::string& path, std::string_view text);

// Writes the metrics file for the main cycle and reports trouble without
// flooding the log: a failure is logged at WARN ("Metrics writing failed")
// once, and again only after a write has succeeded or the path changed.
// Main cycle thread only.
class MetricsWriter {
 public:
  // Writes text to path; an empty path writes nothing. Never fails towards
  // the caller.
  void Publish(const std::string& path, std::string_view text);

 private:
  std::string failing_path_;  // the path whose failure was last logged
};

}  // namespace agent::metrics
