/*
 * Compares the plan in force with the media and plans directories. PlanQueued makes a plan
 * current, resets the per-plan state and counts its missing files once. After that, CheckIfDue
 * runs Check at most once per kPlanCheckInterval. Check snapshots the loader's queue, stats each
 * media file, requeues lost ones, rewrites subplan files when they were written in this run, and
 * updates metrics. Report then logs "incomplete" lines, throttled to one per
 * kMissingReportInterval, and logs "complete" once for each stretch with nothing missing. Keep
 * serves the cleanup from the same plan_, or from the subplan files on disk before the first plan.
 */
#include "client/ops/plan_health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <utility>

#include "base/unique_fd.h"
#include "log/log.h"

namespace agent {
namespace {

// Binary search, so queued must be sorted by ascending id. The returned pointer points into queued
// and is valid only while that vector lives.
const QueuedItemState* FindQueued(const std::vector<QueuedItemState>& queued, std::uint64_t id) {
  const auto it = std::lower_bound(queued.begin(), queued.end(), id,
                                   [](const QueuedItemState& q, std::uint64_t want) { return q.id < want; });
  return it != queued.end() && it->id == id ? &*it : nullptr;
}

// A wall time as UTC, to the second: "2023-11-14T22:13:20Z".
std::string UtcText(std::int64_t wall_nanos) {
  // Integer division drops the sub-second part: 1'700'000'000'999'999'999 ns gives second
  // 1'700'000'000, which is 2023-11-14T22:13:20Z.
  const std::time_t seconds = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm utc{};
  char text[32] = "";
  // If conversion or formatting fails, the bare seconds count is returned, so callers always get
  // some text.
  if (gmtime_r(&seconds, &utc) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

UniqueFd OpenDirectory(const std::string& dir) {
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Removes what stands under a media file's name and is not a regular file
// (an empty directory, a FIFO, a link to nothing), so that the loader can
// file the media there. Looked at again under the media directory's lock:
// a file the loader has just filed there is left alone.
void ClearNotRegular(int dir_fd, const std::string& name) {
  struct stat st;
  // AT_SYMLINK_NOFOLLOW looks at the link itself, so a dangling link is unlinked rather than its
  // target. A name with nothing under it is left alone.
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (S_ISREG(st.st_mode)) return;
  ::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

}  // namespace

std::vector<MissingMedia> FindMissingMedia(int dir_fd, const std::vector<PlanMediaItem>& media) {
  std::vector<MissingMedia> missing;
  struct stat st;
  for (std::size_t i = 0; i < media.size(); ++i) {
    // Every fstatat failure counts as kMissing, not only ENOENT.
    if (::fstatat(dir_fd, media[i].name.c_str(), &st, 0) != 0) {
      missing.push_back({i, Absence::kMissing});
    } else if (!S_ISREG(st.st_mode)) {
      missing.push_back({i, Absence::kNotRegular});
    }
  }
  return missing;
}

PlanHealth::PlanHealth(PlanHealthParts parts) : parts_(std::move(parts)) {}

void PlanHealth::PlanQueued(const PlanState& state, const std::string& files_dir) {
  // Per-plan state starts over. on_disk_ is no longer read by Keep, subplans wait for
  // SubplansWritten, and the report throttle and "complete" flag are cleared so the new plan is
  // reported promptly.
  plan_ = PlanMediaOf(state);
  on_disk_ = PlanMedia();
  subplans_written_ = false;
  last_report_.reset();
  complete_said_ = false;
  const PlanMedia& plan = *plan_;
  // If the directory cannot be opened, every media item counts as missing, so "filed" logs 0.
  std::size_t missing = plan.media.size();
  if (const UniqueFd dir = OpenDirectory(files_dir); dir.valid()) {
    missing = FindMissingMedia(dir.get(), plan.media).size();
  }
  missing_ = missing;
  // Counts as a check, so the first CheckIfDue after adoption waits a full interval.
  last_check_ = parts_.clock.MonotonicNanos();
  // The advert list carries no sizes, so the bytes still to fetch are not
  // known before the downloads answer.
  LogInfo("Mediaplan adopted", {{"ID", plan.plan_id},
                                {"slots", plan.slots},
                                {"media", static_cast<std::uint64_t>(plan.media.size())},
                                {"filed", static_cast<std::uint64_t>(plan.media.size() - missing)},
                                {"unadvertised", static_cast<std::uint64_t>(plan.unadvertised.size())}});
  for (const std::int64_t id : plan.unadvertised) {
    LogWarn("Media has no advert", {{"ID", plan.plan_id}, {"MID", id}});
  }
  parts_.metrics.PlanChecked(plan.media.size(), missing);
}

const storage::KeepSet& PlanHealth::Keep(const std::string& plans_dir) {
  // The returned reference points into plan_ or on_disk_. A later Keep or PlanQueued replaces
  // on_disk_, so callers must not hold it across those calls.
  if (plan_) return plan_->keep;
  on_disk_ = PlanMediaOnDisk(plans_dir);
  return on_disk_.keep;
}

void PlanHealth::CheckIfDue(const std::string& files_dir, const std::string& plans_dir) {
  const std::int64_t now = parts_.clock.MonotonicNanos();
  // With no earlier check this runs at once. With a check at 0 s and a 60 s interval, a call at 59
  // s returns and one at 60 s checks.
  if (last_check_ && now - *last_check_ < kPlanCheckInterval.count()) return;
  Check(files_dir, plans_dir);
}

void PlanHealth::Check(const std::string& files_dir, const std::string& plans_dir) {
  // Stamped before the early returns, so a failed statvfs or directory open still waits the
  // interval.
  last_check_ = parts_.clock.MonotonicNanos();
  // f_bavail × f_frsize is the space available to unprivileged writers. It is exported even before
  // any plan exists.
  if (struct statvfs fs; ::statvfs(files_dir.c_str(), &fs) == 0) {
    parts_.metrics.SetMediaFsFree(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize);
  }
  if (!plan_) return;
  const UniqueFd dir = OpenDirectory(files_dir);
  if (!dir.valid()) return;  // the loader and the cleanup report that directory's failures
  // The queue first: an item that left it had its file in place by then,
  // so a file missing afterwards went missing since.
  const std::vector<QueuedItemState> queued = parts_.queued ? parts_.queued() : std::vector<QueuedItemState>();
  std::vector<MissingMedia> missing = FindMissingMedia(dir.get(), plan_->media);
  RepairMedia(files_dir, missing, queued);
  // Rewrites happen only while the files of this plan were written in this run; PlanAdopted or a
  // failed rewrite turns this off.
  if (subplans_written_) RepairSubplans(plans_dir);
  missing_ = missing.size();
  parts_.metrics.PlanChecked(plan_->media.size(), missing.size());
  Report(missing, queued);
}

void PlanHealth::RepairMedia(const std::string& files_dir, std::vector<MissingMedia>& missing,
                             const std::vector<QueuedItemState>& queued) {
  // Lost means missing and not in the loader's queue. Only these are cleared, named in the log and
  // counted as repairs. The pointers refer to elements of missing.
  std::vector<const MissingMedia*> lost;
  for (const MissingMedia& m : missing) {
    if (FindQueued(queued, plan_->media[m.index].advert.id) == nullptr) lost.push_back(&m);
  }
  if (lost.empty()) return;
  const UniqueFd dir = OpenDirectory(files_dir);
  std::string names;
  for (const MissingMedia* m : lost) {
    const PlanMediaItem& item = plan_->media[m->index];
    // A default-constructed unique_lock holds nothing, so without a configured lock the clearing
    // runs unlocked.
    if (m->absence == Absence::kNotRegular && dir.valid()) {
      std::unique_lock<std::mutex> lock;
      if (parts_.media_dir_lock != nullptr) lock = std::unique_lock<std::mutex>(*parts_.media_dir_lock);
      ClearNotRegular(dir.get(), item.name);
    }
    // The cap is checked before appending, so the last name may push the list past 512 characters.
    if (names.size() < 512) {
      if (!names.empty()) names.append(" ");
      names.append(item.name);
    }
  }
  // Every missing item of the plan is queued again, those still queued
  // included, each at its earliest start: the order of the plan's items in
  // the queue stays as it was.
  PlanState again;
  again.mediaplan.id = plan_->plan_id;
  std::vector<const MissingMedia*> all;
  for (const MissingMedia& m : missing) all.push_back(&m);
  // Stable, so items with equal first_start keep their plan order. In the test, media 2 (first at
  // 900) comes before media 1 (first at 960).
  std::stable_sort(all.begin(), all.end(), [&](const MissingMedia* a, const MissingMedia* b) {
    return plan_->media[a->index].first_start < plan_->media[b->index].first_start;
  });
  for (const MissingMedia* m : all) {
    const PlanMediaItem& item = plan_->media[m->index];
    model::Entry entry;
    entry.start = model::Timestamp::LocalFromUnix(item.first_start);
    entry.entries.push_back(static_cast<std::int64_t>(item.advert.id));
    again.mediaplan.entries.push_back(std::move(entry));
    again.adverts.adverts.push_back(item.advert);
  }
  // Only the first lost item's MID and reason are logged; lost is non-empty here.
  const MissingMedia& first = *lost.front();
  LogInfo("Media files missing, queued again",
          {{"count", static_cast<std::uint64_t>(lost.size())},
           {"MID", plan_->media[first.index].advert.id},
           {"reason", first.absence == Absence::kMissing ? "no such file" : "not a regular file"},
           {"files", names}});
  parts_.metrics.MediaRepaired(lost.size());
  if (parts_.requeue) parts_.requeue(again);
}

void PlanHealth::RepairSubplans(const std::string& plans_dir) {
  const UniqueFd dir = OpenDirectory(plans_dir);
  if (!dir.valid()) return;
  std::size_t absent = 0;
  const std::string* first = nullptr;
  struct stat st;
  for (const std::string& name : plan_->subplans) {
    // fstatat follows links here, and anything that is not a regular file counts as absent.
    if (::fstatat(dir.get(), name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) continue;
    if (first == nullptr) first = &name;
    ++absent;
  }
  if (absent == 0) return;
  LogInfo("Subplan files missing, written again",
          {{"count", static_cast<std::uint64_t>(absent)}, {"file", *first}});
  parts_.metrics.SubplansRepaired(absent);
  // A single call, however many files are absent, and it is skipped when no writer is configured.
  if (!parts_.write_subplans) return;
  if (const Status written = parts_.write_subplans(); !written.ok()) {
    LogWarn("Mediaplan filling failed", {{"error", written.error()}});
    // After a failure, later checks stop rewriting until SubplansWritten(true) is called again.
    subplans_written_ = false;
  }
}

// Reasons are tried in order: not queued, no room, waiting for a retry, download window closed,
// earlier failures, plain queued. A retry_at 300 s ahead on the monotonic clock is shown as the
// wall time now plus 300 s.
std::string PlanHealth::Reason(const MissingMedia& m, const std::vector<QueuedItemState>& queued) {
  const PlanMediaItem& item = plan_->media[m.index];
  const QueuedItemState* q = FindQueued(queued, item.advert.id);
  if (q == nullptr) return m.absence == Absence::kMissing ? "lost, queued again" : "not a regular file, queued again";
  const std::int64_t now = parts_.clock.MonotonicNanos();
  const std::string last = q->last_error.empty() ? std::string() : " (last error: " + q->last_error + ")";
  // A disk too small for it is a reason of its own, whatever the wait.
  if (q->last_error.starts_with("No room for media")) {
    // The clamp makes a retry time already past show as the current wall time.
    const std::int64_t until = parts_.clock.WallNanos() + std::max<std::int64_t>(0, q->retry_at - now);
    return "no space, tried again at " + UtcText(until) + last;
  }
  if (q->retry_at > now) {
    const std::int64_t until = parts_.clock.WallNanos() + (q->retry_at - now);
    return "waiting after " + std::to_string(q->failures) + " failures until " + UtcText(until) + last;
  }
  // The window is asked about only once no retry wait applies.
  if (parts_.downloads_allowed && !parts_.downloads_allowed()) return "outside the download window";
  if (q->failures > 0) return "failing, " + std::to_string(q->failures) + " failures in a row" + last;
  return "queued";
}

void PlanHealth::Report(const std::vector<MissingMedia>& missing, const std::vector<QueuedItemState>& queued) {
  const std::int64_t now = parts_.clock.MonotonicNanos();
  if (missing.empty()) {
    if (!complete_said_) {
      LogInfo("Mediaplan complete",
              {{"ID", plan_->plan_id}, {"media", static_cast<std::uint64_t>(plan_->media.size())}});
    }
    // Logged once per complete stretch. Clearing last_report_ lets the next "incomplete" line
    // appear at once.
    complete_said_ = true;
    last_report_.reset();
    return;
  }
  complete_said_ = false;
  // Throttle: with kMissingReportInterval at 10 minutes, checks every minute log this line once
  // every ten.
  if (last_report_ && now - *last_report_ < kMissingReportInterval.count()) return;
  last_report_ = now;
  std::string first;
  // Items go in plan order, at most kMissingIdsShown of them; the rest appear only in the missing
  // count.
  for (std::size_t i = 0; i < missing.size() && i < kMissingIdsShown; ++i) {
    if (!first.empty()) first.append("; ");
    first.append(std::to_string(plan_->media[missing[i].index].advert.id))
        .append(": ")
        .append(Reason(missing[i], queued));
  }
  LogInfo("Mediaplan incomplete", {{"ID", plan_->plan_id},
                                   {"missing", static_cast<std::uint64_t>(missing.size())},
                                   {"media", static_cast<std::uint64_t>(plan_->media.size())},
                                   {"first", first}});
}

}  // namespace agent
