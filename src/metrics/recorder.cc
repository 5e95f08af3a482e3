/*
 * Keeps one Figures record behind a single mutex and publishes it as exposition text through a
 * MetricsWriter. Each event method takes the lock and either adds to a running counter or
 * overwrites a gauge. The plan outcome methods also stamp wall times from the injected clock.
 * CycleFinished, Write and WriteIfDue all end in WriteLocked. WriteLocked expects mu_ to be held
 * and records the monotonic time of each write, which WriteIfDue uses to space writes
 * kMetricsInterval apart.
 */
#include "metrics/recorder.h"

#include <utility>

#include "metrics/exposition.h"

namespace agent::metrics {

Recorder::Recorder(std::string version, Clock& clock) : clock_(clock) { figures_.version = std::move(version); }

void Recorder::SetStartTime(std::int64_t wall_nanos) {
  std::lock_guard lock(mu_);
  figures_.start_time_nanos = wall_nanos;
}

// kFailed stamps no time. kUnchanged stamps only last_plan_success_nanos. kNew stamps both success
// times, so a failure never moves the time of the last success.
void Recorder::PlanRequested(PlanOutcome outcome) {
  std::lock_guard lock(mu_);
  switch (outcome) {
    case PlanOutcome::kFailed:
      ++figures_.plan_requests_failed;
      return;
    case PlanOutcome::kUnchanged:
      ++figures_.plan_requests_unchanged;
      figures_.last_plan_success_nanos = clock_.WallNanos();
      return;
    case PlanOutcome::kNew:
      ++figures_.plan_requests_new;
      figures_.last_plan_success_nanos = clock_.WallNanos();
      // This copies the reading instead of asking the clock again. A clock that advances on every
      // reading, as the test clock does, still yields two equal times.
      figures_.last_new_plan_nanos = figures_.last_plan_success_nanos;
      return;
  }
}

void Recorder::PlanAdopted(std::uint64_t id, std::int64_t created_unix) {
  std::lock_guard lock(mu_);
  figures_.plan_id = id;
  figures_.plan_created_unix = created_unix;
}

// loaded, failed and exists are amounts for one pass and are added to running totals, while
// waiting and queue_length replace the previous values. For example, passes (2,1,3,4,1) then
// (1,0,0,2,0) leave loaded 3, failed 1, waiting 2 and queue length 0.
void Recorder::LoadPassed(std::uint64_t loaded, std::uint64_t failed, std::uint64_t exists, std::uint64_t waiting,
                          std::uint64_t queue_length) {
  std::lock_guard lock(mu_);
  figures_.media_loaded += loaded;
  figures_.media_failed += failed;
  figures_.media_exists += exists;
  figures_.media_waiting = waiting;
  figures_.load_queue_length = queue_length;
}

void Recorder::MoveFailed() {
  std::lock_guard lock(mu_);
  ++figures_.move_failures;
  // The item stays queued: it counts as failed like any item left queued.
  ++figures_.media_failed;
}

void Recorder::SetDownloadedBytes(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  figures_.downloaded_bytes = bytes;
}

void Recorder::DocumentReceived(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  figures_.document_bytes += bytes;
}

void Recorder::SetDownloadWindowOpen(bool open) {
  std::lock_guard lock(mu_);
  figures_.download_window_open = open;
}

void Recorder::SetPollPause(std::chrono::nanoseconds pause) {
  std::lock_guard lock(mu_);
  figures_.poll_pause_nanos = pause.count();
}

void Recorder::MediaDirCounted(std::uint64_t files, std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  figures_.media_files = files;
  figures_.media_bytes = bytes;
}

void Recorder::PlanChecked(std::uint64_t media, std::uint64_t missing) {
  std::lock_guard lock(mu_);
  figures_.plan_media = media;
  figures_.plan_media_missing = missing;
}

void Recorder::MediaRepaired(std::uint64_t files) {
  std::lock_guard lock(mu_);
  figures_.media_repairs += files;
}

void Recorder::SubplansRepaired(std::uint64_t files) {
  std::lock_guard lock(mu_);
  figures_.subplan_repairs += files;
}

void Recorder::SetMediaFsFree(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  figures_.media_fs_free_bytes = bytes;
}

void Recorder::SetClockOffset(std::int64_t nanos) {
  std::lock_guard lock(mu_);
  figures_.clock_offset_nanos = nanos;
}

void Recorder::SubplansWritten(std::uint64_t files) {
  std::lock_guard lock(mu_);
  figures_.subplan_files_written += files;
}

void Recorder::ConfigReloaded(bool ok) {
  std::lock_guard lock(mu_);
  figures_.config_last_reload_successful = ok;
}

void Recorder::CycleFinished(std::chrono::nanoseconds work, const std::string& path) {
  std::lock_guard lock(mu_);
  // The count and duration are updated before the write, so the file written here already shows
  // the cycle that just ended.
  ++figures_.cycles;
  figures_.last_cycle_nanos = work.count();
  WriteLocked(path);
}

void Recorder::Write(const std::string& path) {
  std::lock_guard lock(mu_);
  WriteLocked(path);
}

void Recorder::WriteIfDue(const std::string& path) {
  std::lock_guard lock(mu_);
  // INT64_MIN means nothing has been written yet, so the first call always writes and the
  // subtraction never runs against it. After a write at monotonic 0, calls are skipped until the
  // clock reaches 30,000,000,000, which is itself due because the test is strictly less-than.
  if (last_write_ != INT64_MIN && clock_.MonotonicNanos() - last_write_ < kMetricsInterval.count()) return;
  WriteLocked(path);
}

Figures Recorder::figures() {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so a caller never sees a record half updated by another
  // thread.
  return figures_;
}

void Recorder::WriteLocked(const std::string& path) {
  // last_write_ is set even when path is empty, so an empty path still restarts the WriteIfDue
  // interval.
  last_write_ = clock_.MonotonicNanos();
  // Formatting costs a few microseconds; skipped when nobody asked.
  if (!path.empty()) writer_.Publish(path, FormatExposition(figures_));
}

}  // namespace agent::metrics
