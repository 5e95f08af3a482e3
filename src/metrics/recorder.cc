#include "metrics/recorder.h"

#include <utility>

#include "metrics/exposition.h"

namespace agent::metrics {

Recorder::Recorder(std::string version, Clock& clock) : clock_(clock) { figures_.version = std::move(version); }

void Recorder::PlanRequested(PlanOutcome outcome) {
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
      figures_.last_new_plan_nanos = figures_.last_plan_success_nanos;
      return;
  }
}

void Recorder::PlanAdopted(std::uint64_t id, std::int64_t created_unix) {
  figures_.plan_id = id;
  figures_.plan_created_unix = created_unix;
}

void Recorder::LoadPassed(std::uint64_t loaded, std::uint64_t failed, std::uint64_t exists, std::uint64_t bytes,
                          std::uint64_t queue_length) {
  figures_.media_loaded += loaded;
  figures_.media_failed += failed;
  figures_.media_exists += exists;
  figures_.downloaded_bytes += bytes;
  figures_.load_queue_length = queue_length;
}

void Recorder::MediaDirCounted(std::uint64_t files, std::uint64_t bytes) {
  figures_.media_files = files;
  figures_.media_bytes = bytes;
}

void Recorder::SubplansWritten(std::uint64_t files) { figures_.subplan_files_written += files; }

void Recorder::CycleFinished(std::chrono::nanoseconds work, const std::string& path) {
  ++figures_.cycles;
  figures_.last_cycle_nanos = work.count();
  figures_.config_last_reload_successful = config_ok_.load(std::memory_order_relaxed);
  // Formatting costs a few microseconds; skipped when nobody asked.
  if (!path.empty()) writer_.Publish(path, FormatExposition(figures_));
}

}  // namespace agent::metrics
