#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/clock.h"
#include "metrics/figures.h"
#include "metrics/metrics_file.h"

namespace agent::metrics {

// Gathers the figures as the main cycle goes and writes them to the
// metrics file at the end of each cycle. Main cycle thread only, except
// ConfigReloaded.
class Recorder {
 public:
  enum class PlanOutcome { kNew, kUnchanged, kFailed };

  // clock gives the times of plan requests; not owned.
  Recorder(std::string version, Clock& clock);

  void SetStartTime(std::int64_t wall_nanos) { figures_.start_time_nanos = wall_nanos; }
  // A plan request ended with outcome, now.
  void PlanRequested(PlanOutcome outcome);
  // A new plan is in force.
  void PlanAdopted(std::uint64_t id, std::int64_t created_unix);
  // A loading pass ended with these counters and this many items queued.
  void LoadPassed(std::uint64_t loaded, std::uint64_t failed, std::uint64_t exists, std::uint64_t bytes,
                  std::uint64_t queue_length);
  // A media cleanup left this in the media directory.
  void MediaDirCounted(std::uint64_t files, std::uint64_t bytes);
  void SubplansWritten(std::uint64_t files);
  // A reload of the configuration file worked or failed. Any thread (the
  // signal watcher reloads); shown from the next cycle end on.
  void ConfigReloaded(bool ok) { config_ok_.store(ok, std::memory_order_relaxed); }
  // Ends a cycle whose work took work, and writes the figures to path
  // (nothing when path is empty; a failure is logged once, see
  // MetricsWriter).
  void CycleFinished(std::chrono::nanoseconds work, const std::string& path);

  const Figures& figures() const { return figures_; }

 private:
  Clock& clock_;
  Figures figures_;
  std::atomic<bool> config_ok_{true};
  MetricsWriter writer_;
};

}  // namespace agent::metrics
