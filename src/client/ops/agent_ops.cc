#include "client/ops/agent_ops.h"

#include <ctime>
#include <string>
#include <utility>

#include "client/plan/plan_service.h"
#include "client/subplans/subplan_writer.h"
#include "fs/file_work.h"
#include "fs/publish.h"
#include "log/log.h"
#include "storage/storage.h"

namespace agent {
namespace {

// The minute of the day, local time, of a wall-clock reading.
int LocalMinuteOfDay(std::int64_t wall_nanos) {
  const std::time_t seconds = static_cast<std::time_t>(wall_nanos / 1'000'000'000);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

// Whether the configured download window holds the clock's wall time now.
bool WindowOpenNow(const ConfigSource& config, Clock& clock) {
  const auto cfg = config();
  return !cfg->media.window || cfg->media.window->Contains(LocalMinuteOfDay(clock.WallNanos()));
}

FileWork FileWorkOf(const AgentOpsParts& parts) {
  FileWork work;
  work.progress = parts.file_progress;
  if (const std::atomic<bool>* stopping = parts.stopping) {
    work.stop = [stopping] { return stopping->load(); };
  }
  return work;
}

LoaderOptions MakeLoaderOptions(const AgentOpsParts& parts, std::mutex& media_dir_lock,
                                std::atomic<std::uint64_t>& media_bytes,
                                std::function<void(const PassReport&)> pass_ended) {
  LoaderOptions options{PassOptions{parts.media_client, parts.clock, "", parts.staging_dir}};
  options.settings = [config = parts.config] { return LoaderSettings{config()->media.files}; };
  options.pass.max_bytes_per_second = [config = parts.config] { return config()->media.maxrate; };
  options.pass.media_dir_lock = &media_dir_lock;
  options.pass.bytes_received = &media_bytes;
  // The loader watches the window itself, so a download ends with it
  // whatever the cycle is doing.
  options.pass.window_open = [config = parts.config, &clock = parts.clock] { return WindowOpenNow(config, clock); };
  options.pass_ended = std::move(pass_ended);
  options.file_work = FileWorkOf(parts);
  return options;
}

}  // namespace

Result<http::Response> AgentOps::DocumentClient::Get(const http::Request& request, const http::BodySink& sink) {
  http::Request counted = request;
  std::uint64_t received = 0;
  counted.wire_bytes = &received;
  Result<http::Response> response = parts_.plan_client.Get(counted, sink);
  parts_.metrics.DocumentReceived(received);
  if (response.ok()) clock_offset_.Answered(response->head.date, parts_.clock.WallNanos());
  return response;
}

AgentOps::AgentOps(AgentOpsParts parts)
    : parts_(std::move(parts)),
      loader_(MakeLoaderOptions(parts_, media_dir_lock_, media_bytes_,
                                [this](const PassReport& report) { PassEnded(report); })),
      health_(PlanHealthParts{parts_.clock, parts_.metrics, [this] { return loader_.QueuedItems(); },
                              [this](const PlanState& again) { loader_.Fill(again); },
                              [this] { return MediaplanFill(); }, [this] { return WindowOpen(); },
                              &media_dir_lock_}) {}

AgentOps::~AgentOps() { StopLoader(); }

void AgentOps::StartLoader() { loader_.Start(); }

void AgentOps::StopLoader() { loader_.Stop(); }

void AgentOps::WriteMetrics() {
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // The window as the clock has it now, not as the last loading step saw it.
  parts_.metrics.SetDownloadWindowOpen(WindowOpen());
  parts_.metrics.Write(parts_.config()->global.metrics);
}

Status AgentOps::CleanupMediaplans() { return storage::CleanupMediaplans(parts_.config()->media.plans); }

Status AgentOps::CleanupMedia() {
  storage::MediaDirSummary left;
  // A media file the loader has just found valid and refreshed must not be
  // aged out on a listing taken before.
  Status cleaned = [&] {
    std::lock_guard lock(media_dir_lock_);
    const auto cfg = parts_.config();
    const storage::KeepSet& keep = health_.Keep(cfg->media.plans);
    loader_.SetKeep(std::make_shared<const storage::KeepSet>(keep));
    return storage::CleanupMedia(cfg->media.files, parts_.clock, &left, &keep);
  }();
  if (cleaned.ok()) parts_.metrics.MediaDirCounted(left.files, left.bytes);
  return cleaned;
}

model::MediaplanAnswer AgentOps::MediaplanGet() {
  model::MediaplanAnswer answer = MediaplanGetGET(state_.mediaplan, parts_.config()->global.api, documents_,
                                                  state_.validators, parts_.clock, parts_.stopping);
  switch (answer.kind) {
    case model::MediaplanAnswer::Kind::kFailed:
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kFailed);
      break;
    case model::MediaplanAnswer::Kind::kUnchanged:
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kUnchanged);
      break;
    case model::MediaplanAnswer::Kind::kNew:
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kNew);
      break;
  }
  return answer;
}

void AgentOps::AdoptMediaplan(model::Mediaplan plan) {
  state_.mediaplan = std::move(plan);
  // Until its adverts arrive and its media are queued, the plan has no
  // subplan files to write.
  subplans_due_ = false;
  plan_queued_ = false;
  health_.PlanAdopted();
  parts_.metrics.PlanAdopted(state_.mediaplan.id, state_.mediaplan.created.Unix());
}

Status AgentOps::AdvertsGet() {
  // A list that lacks what the plan names may be stale under unchanged
  // validators: only a request without them can tell.
  const std::int64_t now = parts_.clock.MonotonicNanos();
  const bool unconditional =
      PlanLacksAdverts(state_) || !adverts_unconditional_ ||
      now - *adverts_unconditional_ >= std::chrono::nanoseconds(kUnconditionalPlanInterval).count();
  adverts_asked_ = now;
  Status got = AdvertsGetGET(state_.adverts, parts_.config()->global.api, documents_, state_.validators.adverts,
                             parts_.stopping, unconditional);
  if (got.ok() && unconditional) adverts_unconditional_ = now;
  return got;
}

void AgentOps::LoadQueueFill() {
  // Before the queueing, so that what it says was filed is what the plan
  // found, not what a pass under way has filed since.
  const auto cfg = parts_.config();
  health_.PlanQueued(state_, cfg->media.files);
  // Room for downloads is never made from what this plan names.
  loader_.SetKeep(std::make_shared<const storage::KeepSet>(health_.Keep(cfg->media.plans)));
  loader_.Fill(state_);
  subplans_due_ = true;
  plan_queued_ = true;
}

void AgentOps::RecheckAdverts() {
  if (!adverts_asked_) return;  // no plan has been adopted
  const std::int64_t now = parts_.clock.MonotonicNanos();
  const std::int64_t since = now - *adverts_asked_;
  const bool due =
      !plan_queued_ || (PlanLacksAdverts(state_) && since >= kLackingAdvertsRetry.count()) ||
      (adverts_unconditional_ &&
       now - *adverts_unconditional_ >= std::chrono::nanoseconds(kUnconditionalPlanInterval).count());
  if (!due) return;
  const model::Adverts before = state_.adverts;
  if (const Status got = AdvertsGet(); !got.ok()) {
    LogWarn("Adverts getting failed", {{"error", got.error()}});
    return;
  }
  if (plan_queued_ && state_.adverts == before) return;
  LoadQueueFill();
}

bool AgentOps::WindowOpen() { return WindowOpenNow(parts_.config, parts_.clock); }

loop::LoadOutcome AgentOps::MediaLoad() {
  RecheckAdverts();
  const bool open = WindowOpen();
  loader_.SetDownloadsAllowed(open);
  parts_.metrics.SetDownloadWindowOpen(open);
  return loader_.RequestPass(parts_.load_wait).move;
}

// On the loader's thread, at the end of each pass.
void AgentOps::Pausing(std::chrono::nanoseconds pause) { parts_.metrics.SetPollPause(pause); }

void AgentOps::PassEnded(const PassReport& report) {
  const MediaLoadCounts& c = report.counts;
  parts_.metrics.LoadPassed(c.loaded, c.failed, c.exists, c.waiting, report.queued);
  if (report.move) parts_.metrics.MoveFailed();
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // A pass that the window's end held back says so at once: the cycle may
  // be in a long pause (a plan service that fails, a Retry-After) and would
  // show it only at its next end.
  const bool open = WindowOpen();
  if (open != parts_.metrics.figures().download_window_open) {
    parts_.metrics.SetDownloadWindowOpen(open);
    parts_.metrics.Write(parts_.config()->global.metrics);
  }
  // Nothing left to fetch: an idle device keeps no media connection open
  // to the service, only the plan client's.
  if (report.queued == 0) parts_.media_client.CloseConnections();
  // A pass over an empty queue says nothing new; the last real pass stays
  // shown.
  if (c.loaded + c.failed + c.exists + c.waiting == 0 && !report.move) return;
  parts_.notifier.SetStatus(
      std::string(report.move ? "Last loading pass, stopped early" : "Last loading pass") +
      ": loaded=" + std::to_string(c.loaded) + " failed=" + std::to_string(c.failed) +
      " exists=" + std::to_string(c.exists) + " waiting=" + std::to_string(c.waiting) +
      " queued=" + std::to_string(report.queued));
}

void AgentOps::CycleStarted() {
  if (!loader_.Stalled(kLoaderStallLimit)) parts_.notifier.Watchdog();
}

void AgentOps::CycleFinished(std::chrono::nanoseconds work) {
  {
    const auto cfg = parts_.config();
    health_.CheckIfDue(cfg->media.files, cfg->media.plans);
  }
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // As the clock has it now: a cycle whose plan request failed ran no
  // loading step to say so.
  parts_.metrics.SetDownloadWindowOpen(WindowOpen());
  parts_.metrics.CycleFinished(work, parts_.config()->global.metrics);
}

Status AgentOps::MediaplanFill() {
  std::size_t written = 0;
  Status filled = agent::MediaplanFill(state_, parts_.config()->media.plans, parts_.staging_dir, &written,
                                       kMaxSubplanBytes, FileSyncCalls(), FileWorkOf(parts_));
  parts_.metrics.SubplansWritten(written);
  if (filled.ok()) subplans_due_ = false;
  health_.SubplansWritten(filled.ok());
  return filled;
}

}  // namespace agent
