#pragma once

#include <cstdint>
#include <string>

namespace agent::metrics {

// The figures the agent reports for fleet monitoring, as they stand when
// the metrics file is written. Times are wall-clock nanoseconds since the
// Unix epoch, 0 for "not yet"; counters only grow for the life of the
// process. Filled through a Recorder.
struct Figures {
  std::string version;
  std::int64_t start_time_nanos = 0;  // StartTime

  std::int64_t last_plan_success_nanos = 0;  // last plan request that gave a plan
  std::int64_t last_new_plan_nanos = 0;      // last plan request that gave a new one
  std::uint64_t plan_requests_new = 0;
  std::uint64_t plan_requests_unchanged = 0;
  std::uint64_t plan_requests_failed = 0;

  // The plan in force; both 0 until one has been adopted.
  std::uint64_t plan_id = 0;
  std::int64_t plan_created_unix = 0;

  // Loading passes, summed.
  std::uint64_t media_loaded = 0;
  std::uint64_t media_failed = 0;
  std::uint64_t media_exists = 0;
  std::uint64_t downloaded_bytes = 0;   // media bodies, as they arrive
  std::uint64_t document_bytes = 0;     // plan and advert list requests, on the wire
  std::uint64_t load_queue_length = 0;  // after the last loading pass
  std::uint64_t media_waiting = 0;      // held back from downloading in the last pass
  std::uint64_t move_failures = 0;      // moves into the media directory that failed
  bool download_window_open = true;     // media bodies may be downloaded now

  // The media directory as the last media cleanup left it: regular files
  // and the sum of their sizes.
  std::uint64_t media_files = 0;
  std::uint64_t media_bytes = 0;

  std::uint64_t cycles = 0;             // cycles finished
  std::int64_t last_cycle_nanos = 0;    // work time of the last one, pause excluded
  std::int64_t poll_pause_nanos = 0;    // the pause before the next plan request
  std::uint64_t subplan_files_written = 0;

  // The plan in force against the disk, as of the last check: media files
  // it names, and of those the ones not in place.
  std::uint64_t plan_media = 0;
  std::uint64_t plan_media_missing = 0;
  // Media files of the plan in force found missing and queued again, and
  // its subplan files found missing and written again.
  std::uint64_t media_repairs = 0;
  std::uint64_t subplan_repairs = 0;
  // Bytes free for the agent on the media directory's file system, as of
  // the last check; 0 before it.
  std::uint64_t media_fs_free_bytes = 0;
  // The device's clock less the plan service's "Date", at the last answer
  // that carried one; 0 before it.
  std::int64_t clock_offset_nanos = 0;
  // Whether the last reading of the configuration file worked: the one at
  // start-up (which ends the process when it fails), then each reload. A
  // failed reload leaves the configuration before it in force.
  bool config_last_reload_successful = true;
};

}  // namespace agent::metrics
