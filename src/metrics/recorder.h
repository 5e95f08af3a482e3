#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "metrics/figures.h"
#include "metrics/metrics_file.h"

namespace agent::metrics {

// The metrics file is written at least this often while a cycle runs long
// (see WriteIfDue), besides at start-up and at the end of every cycle.
inline constexpr std::chrono::nanoseconds kMetricsInterval = std::chrono::seconds(30);

// Gathers the figures as the agent goes and writes them to the metrics
// file. Thread-safe: the main cycle and the media loader both report.
class Recorder {
 public:
  enum class PlanOutcome { kNew, kUnchanged, kFailed };

  // clock gives the times of plan requests and writes; not owned.
  Recorder(std::string version, Clock& clock);

  void SetStartTime(std::int64_t wall_nanos);
  // A plan request ended with outcome, now.
  void PlanRequested(PlanOutcome outcome);
  // A new plan is in force.
  void PlanAdopted(std::uint64_t id, std::int64_t created_unix);
  // A loading pass ended with these counters and this many items queued.
  void LoadPassed(std::uint64_t loaded, std::uint64_t failed, std::uint64_t exists, std::uint64_t waiting,
                  std::uint64_t queue_length);
  // A verified media file could not be moved into the media directory.
  void MoveFailed();
  // Media body bytes downloaded so far, in all.
  void SetDownloadedBytes(std::uint64_t bytes);
  // Bytes received for plan and advert list requests.
  void DocumentReceived(std::uint64_t bytes);
  void SetDownloadWindowOpen(bool open);
  // The pause before the next plan request.
  void SetPollPause(std::chrono::nanoseconds pause);
  // A media cleanup left this in the media directory.
  void MediaDirCounted(std::uint64_t files, std::uint64_t bytes);
  void SubplansWritten(std::uint64_t files);
  // The plan in force names media files, missing of them not in place.
  void PlanChecked(std::uint64_t media, std::uint64_t missing);
  // Media files found missing and queued again; subplan files found
  // missing and written again.
  void MediaRepaired(std::uint64_t files);
  void SubplansRepaired(std::uint64_t files);
  void SetMediaFsFree(std::uint64_t bytes);
  // The device's clock less the plan service's, in nanoseconds.
  void SetClockOffset(std::int64_t nanos);
  // A reload of the configuration file worked or failed (the signal
  // watcher reloads); shown from the next write on.
  void ConfigReloaded(bool ok);
  // Ends a cycle whose work took work, and writes the figures to path
  // (nothing when path is empty; a failure is logged once, see
  // MetricsWriter).
  void CycleFinished(std::chrono::nanoseconds work, const std::string& path);
  // Writes the figures to path now.
  void Write(const std::string& path);
  // Writes the figures to path when kMetricsInterval has passed since the
  // last write.
  void WriteIfDue(const std::string& path);

  // A copy of the figures as they stand.
  Figures figures();

 private:
  void WriteLocked(const std::string& path);

  Clock& clock_;
  std::mutex mu_;
  Figures figures_;
  MetricsWriter writer_;
  std::int64_t last_write_ = INT64_MIN;  // monotonic
};

}  // namespace agent::metrics
