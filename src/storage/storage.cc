#include "storage/storage.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/decimal.h"
#include "log/log.h"
#include "storage/dir_listing.h"

namespace agent::storage {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

struct Counters {
  std::int64_t skipped = 0;
  std::int64_t removed = 0;
  std::int64_t failed = 0;
};

void LogFinished(std::string_view msg, const Counters& c) {
  LogDebug(msg, {{"skipped", c.skipped}, {"removed", c.removed}, {"failed", c.failed}});
}

// Removes the entry; on failure logs failure_msg with the entry's path and
// the error. The path is built only when something has to be reported.
bool RemoveOrLog(const DirListing& listing, const DirEntry& entry, std::string_view failure_msg) {
  const Status s = listing.Remove(entry);
  if (s) return true;
  const std::string path = listing.PathOf(entry.name);
  LogError(failure_msg, {{"path", path}, {"error", s.error()}});
  return false;
}

// An instant as whole seconds and a nanosecond part in [0, 1e9), the form
// that file times come in, so that comparing never overflows whatever time a
// file carries.
struct Instant {
  std::int64_t sec;
  std::int64_t nsec;
};

Instant ToInstant(std::int64_t nanos) {
  Instant t{nanos / kNanosPerSecond, nanos % kNanosPerSecond};
  if (t.nsec < 0) {
    t.nsec += kNanosPerSecond;
    t.sec -= 1;
  }
  return t;
}

bool ModifiedBefore(const DirEntry& e, const Instant& t) {
  return e.mtime_sec < t.sec || (e.mtime_sec == t.sec && e.mtime_nsec < t.nsec);
}

// An optional "+" or "-" and one or more decimal digits whose value fits a
// signed 64-bit integer.
bool IsInt64(std::string_view s) {
  std::int64_t value = 0;
  return ParseDecimalInt(s, &value);
}

// Walks the listing from its last name back to the first valid subplan
// name and returns that name's first part. Names with fewer than three
// dot-separated parts met on the way are removed on the spot, uncounted.
std::optional<std::string_view> FindNewestPrefix(const DirListing& listing) {
  const auto& entries = listing.entries();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string_view name = it->name;
    const std::size_t first_dot = name.find('.');
    if (first_dot == std::string_view::npos ||
        name.find('.', first_dot + 1) == std::string_view::npos) {
      RemoveOrLog(listing, *it, "Invalid file deleting failed");
      continue;
    }
    const std::string_view first = name.substr(0, first_dot);
    if (IsInt64(first)) return first;
  }
  return std::nullopt;
}

// Removes every listed entry whose name does not begin with prefix. The
// listing is not refreshed, so names already removed by the search fail
// here and are counted as failed.
Counters SweepPlans(const DirListing& listing, std::string_view prefix) {
  Counters c;
  for (const DirEntry& e : listing.entries()) {
    if (e.name.starts_with(prefix)) {
      ++c.skipped;
    } else if (RemoveOrLog(listing, e, "File deleting failed")) {
      ++c.removed;
    } else {
      ++c.failed;
    }
  }
  return c;
}

}  // namespace

Status CleanupMedia(const std::string& dir, Clock& clock, MediaDirSummary* summary, const KeepSet* keep) {
  LogDebug("Media cleanup started");
  const Result<DirListing> listing = DirListing::Read(dir);
  if (!listing) return listing.error();
  if (listing->entries().empty()) LogDebug("Directory empty", {{"path", dir}});

  // Older than the limit means modified strictly before now minus the limit.
  const Instant cutoff = ToInstant(clock.WallNanos() - kMediaMaxAgeNanos);
  Counters c;
  MediaDirSummary left;
  for (const DirEntry& e : listing->entries()) {
    if (!ModifiedBefore(e, cutoff) || (keep != nullptr && keep->Contains(e.name))) {
      ++c.skipped;
    } else if (RemoveOrLog(*listing, e, "File deleting failed")) {
      ++c.removed;
      continue;
    } else {
      ++c.failed;
    }
    if (e.regular) {
      ++left.files;
      left.bytes += e.size;
    }
  }
  LogFinished("Media cleanup finished", c);
  if (summary != nullptr) *summary = left;
  return Ok();
}

Status CleanupMediaplans(const std::string& dir) {
  LogDebug("Mediaplans cleanup started");
  // The plans cleanup goes by names alone.
  const Result<DirListing> listing = DirListing::Read(dir, DirListing::Times::kWithout);
  if (!listing) return listing.error();

  const auto& entries = listing->entries();
  Counters c;
  if (entries.empty()) {
    LogDebug("Directory empty", {{"path", dir}});
  } else if (const auto prefix = FindNewestPrefix(*listing)) {
    LogDebug("Mediaplan", {{"lastTS", *prefix},
                           {"newest", entries.back().name},
                           {"oldest", entries.front().name}});
    c = SweepPlans(*listing, *prefix);
  } else {
    LogWarn("Can't find valid mediaplan file");
  }
  LogFinished("Mediaplans cleanup finished", c);
  return Ok();
}

}  // namespace agent::storage
