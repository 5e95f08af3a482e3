#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "client/loader/loader.h"
#include "client/ops/plan_media.h"
#include "client/plan/plan_state.h"
#include "metrics/recorder.h"

namespace agent {

// The plan in force is compared with the disk this often: media files it
// names that are missing are queued again, missing subplan files written
// again.
inline constexpr std::chrono::nanoseconds kPlanCheckInterval = std::chrono::minutes(1);
// While media of the plan in force are missing, "Mediaplan incomplete" is
// logged at most this often.
inline constexpr std::chrono::nanoseconds kMissingReportInterval = std::chrono::minutes(10);
// Media IDs (with their reasons) that one report line names; the rest are
// counted only.
inline constexpr std::size_t kMissingIdsShown = 5;

// Why a media file is missing.
enum class Absence { kMissing, kNotRegular };

// One media file of a plan that is not in place: its item's position in
// PlanMedia::media, and what is there instead.
struct MissingMedia {
  std::size_t index;
  Absence absence;
};

// Looks up each item's file in the directory open at dir_fd: one fstatat
// per item, following a symbolic link. Returns the items whose file is
// absent (or cannot be looked up) or is not a regular file, in item order.
std::vector<MissingMedia> FindMissingMedia(int dir_fd, const std::vector<PlanMediaItem>& media);

// What the plan check works with. Not owned; all outlive it.
struct PlanHealthParts {
  Clock& clock;
  metrics::Recorder& metrics;
  // The loader's queued items (their waits), sorted by ID.
  std::function<std::vector<QueuedItemState>()> queued;
  // Queues the media of a plan state (the loader's Fill).
  std::function<void(const PlanState&)> requeue;
  // Writes the subplan files of the plan in force again.
  std::function<Status()> write_subplans;
  // Whether media may be downloaded now (the download window).
  std::function<bool()> downloads_allowed;
  // The media directory's lock (the loader's moves and the cleanup take it
  // too); nullptr: none.
  std::mutex* media_dir_lock = nullptr;
};

// The plan in force against the disk. Knows which plan is in force: the
// last whose media were queued in this run, or, before that, the one the
// subplan files on disk describe (read anew at each keep-set request, as
// they may change). Keeps the plan's media from the media cleanup, repairs
// what went missing and says what is still missing and why. Main cycle
// thread only.
class PlanHealth {
 public:
  explicit PlanHealth(PlanHealthParts parts);

  // The media of state's plan were queued: it is the plan in force from now
  // on. Logs "Mediaplan adopted" (ID, slots, media named, media filed) and a
  // WARN "Media has no advert" per ID the plan names and no advert carries.
  void PlanQueued(const PlanState& state, const std::string& files_dir);
  // The subplan files of the plan in force are (or are not) all in place;
  // only then are missing ones written again.
  void SubplansWritten(bool all) { subplans_written_ = all; }
  // A newer plan was adopted and its media are not queued yet: subplan
  // files of the plan in force are not written again meanwhile (they would
  // name the newer plan).
  void PlanAdopted() { subplans_written_ = false; }

  // The media files the cleanup keeps: the plan in force's, or before the
  // first plan of the run those of the subplan files in plans_dir.
  const storage::KeepSet& Keep(const std::string& plans_dir);

  // Runs Check when kPlanCheckInterval has passed since the last one.
  void CheckIfDue(const std::string& files_dir, const std::string& plans_dir);
  // Compares the plan in force with the disk now: queues missing media
  // again, writes missing subplan files again, reports what is missing and
  // updates the metrics. Nothing before the first plan of the run.
  void Check(const std::string& files_dir, const std::string& plans_dir);

  bool has_plan() const { return plan_.has_value(); }
  // Media of the plan in force missing at the last check.
  std::size_t missing() const { return missing_; }

 private:
  void RepairMedia(const std::string& files_dir, std::vector<MissingMedia>& missing,
                   const std::vector<QueuedItemState>& queued);
  void RepairSubplans(const std::string& plans_dir);
  void Report(const std::vector<MissingMedia>& missing, const std::vector<QueuedItemState>& queued);
  std::string Reason(const MissingMedia& m, const std::vector<QueuedItemState>& queued);

  PlanHealthParts parts_;
  std::optional<PlanMedia> plan_;  // the plan in force, once one is
  PlanMedia on_disk_;              // before that, what the subplan files name
  bool subplans_written_ = false;
  std::optional<std::int64_t> last_check_;   // monotonic
  std::optional<std::int64_t> last_report_;  // monotonic, of "Mediaplan incomplete"
  bool complete_said_ = false;               // "Mediaplan complete" logged for this state
  std::size_t missing_ = 0;
};

}  // namespace agent
