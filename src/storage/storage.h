#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "storage/keep_set.h"

namespace agent::storage {

// Media files older than this (by modification time) are removed; an entry
// exactly this old stays.
inline constexpr std::int64_t kMediaMaxAgeNanos = 30LL * 24 * 3600 * 1'000'000'000;

// What a media cleanup left in the media directory: its regular files and
// their total size, as listed (files that appear during the run are not
// counted).
struct MediaDirSummary {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// Removes from the media directory every entry, of whatever kind, whose
// modification time lies more than 30 days before clock's wall time, except
// those that keep names (when given): the media of the plan in force stay
// whatever their time or the clock's. A directory goes only when empty. Logs its progress at DEBUG and each failed
// removal at ERROR ("File deleting failed"), counting it and going on.
// Returns an error only when dir cannot be listed, in which case nothing is
// touched and no finishing event is logged. When summary is given and the
// run finished, it receives what the directory still holds. Main-cycle
// thread only.
Status CleanupMedia(const std::string& dir, Clock& clock, MediaDirSummary* summary = nullptr,
                    const KeepSet* keep = nullptr);

// Keeps in the plans directory only the entries whose names begin with the
// newest plan's prefix. The newest plan is the last name in byte order that
// has at least three dot-separated parts and whose first part is a signed
// 64-bit decimal integer; names with fewer than three parts met on the way
// there are removed without being counted. Every other entry is removed,
// each failure logged at ERROR and counted. When no valid name exists a
// warning is logged and nothing else is removed. Returns an error only when
// dir cannot be listed. Main-cycle thread only.
Status CleanupMediaplans(const std::string& dir);

}  // namespace agent::storage
