#include "client/ops/agent_ops.h"

#include <ctime>
#include <string>
#include <utility>

#include "client/plan/plan_service.h"
#include "client/subplans/subplan_writer.h"
#include "client/config/config.h"
#include "notify/notify.h"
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
bool WindowOpenNow(Clock& clock) {
  const auto cfg = config::Config();
  return !cfg->media.window || cfg->media.window->Contains(LocalMinuteOfDay(clock.WallNanos()));
}

LoaderOptions MakeLoaderOptions(const AgentOpsParts& parts, std::mutex& media_dir_lock,
                                std::atomic<std::uint64_t>& media_bytes,
                                std::function<void(const PassReport&)> pass_ended) {
  LoaderOptions options{PassOptions{parts.media_client, parts.clock, "", parts.staging_dir}};
  options.settings = [] { return LoaderSettings{config::Config()->media.files}; };
  options.pass.max_bytes_per_second = [] { return config::Config()->media.maxrate; };
  options.pass.media_dir_lock = &media_dir_lock;
  options.pass.bytes_received = &media_bytes;
  // The loader watches the window itself, so a download ends with it
  // whatever the cycle is doing.
  options.pass.window_open = [&clock = parts.clock] { return WindowOpenNow(clock); };
  options.pass_ended = std::move(pass_ended);
  return options;
}

}  // namespace

Result<http::Response> AgentOps::DocumentClient::Get(const http::Request& request, const http::BodySink& sink) {
  http::Request counted = request;
  std::uint64_t received = 0;
  counted.wire_bytes = &received;
  Result<http::Response> response = parts_.plan_client.Get(counted, sink);
  parts_.metrics.DocumentReceived(received);
  return response;
}

AgentOps::AgentOps(AgentOpsParts parts)
    : parts_(std::move(parts)),
      loader_(MakeLoaderOptions(parts_, media_dir_lock_, media_bytes_,
                                [this](const PassReport& report) { PassEnded(report); })) {}

AgentOps::~AgentOps() { StopLoader(); }

void AgentOps::StartLoader() { loader_.Start(); }

void AgentOps::StopLoader() { loader_.Stop(); }

void AgentOps::WriteMetrics() {
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // The window as the clock has it now, not as the last loading step saw it.
  parts_.metrics.SetDownloadWindowOpen(WindowOpen());
  parts_.metrics.Write(config::Config()->global.metrics);
}

Status AgentOps::CleanupMediaplans() { return storage::CleanupMediaplans(config::Config()->media.plans); }

Status AgentOps::CleanupMedia() {
  storage::MediaDirSummary left;
  // A media file the loader has just found valid and refreshed must not be
  // aged out on a listing taken before.
  Status cleaned = [&] {
    std::lock_guard lock(media_dir_lock_);
    return storage::CleanupMedia(config::Config()->media.files, parts_.clock, &left);
  }();
  if (cleaned.ok()) parts_.metrics.MediaDirCounted(left.files, left.bytes);
  return cleaned;
}

loop::PlanFetch AgentOps::MediaplanGet() {
  MediaplanAnswer answer = MediaplanGetGET(state_.mediaplan, config::Config()->global.api, documents_,
                                           state_.validators, parts_.clock, parts_.stopping);
  loop::PlanFetch fetch;
  switch (answer.kind) {
    case MediaplanAnswer::Kind::kFailed:
      fetch.outcome = loop::PlanFetch::Outcome::kFailed;
      fetch.error = std::move(answer.error);
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kFailed);
      break;
    case MediaplanAnswer::Kind::kUnchanged:
      fetch.outcome = loop::PlanFetch::Outcome::kUnchanged;
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kUnchanged);
      break;
    case MediaplanAnswer::Kind::kNew:
      fetch.outcome = loop::PlanFetch::Outcome::kNew;
      fetch.plan = std::move(answer.plan);
      parts_.metrics.PlanRequested(metrics::Recorder::PlanOutcome::kNew);
      break;
  }
  return fetch;
}

void AgentOps::AdoptMediaplan(model::Mediaplan plan) {
  state_.mediaplan = std::move(plan);
  // Until its adverts arrive and its media are queued, the plan has no
  // subplan files to write.
  subplans_due_ = false;
  parts_.metrics.PlanAdopted(state_.mediaplan.id, state_.mediaplan.created.Unix());
}

Status AgentOps::AdvertsGet() {
  return AdvertsGetGET(state_.adverts, config::Config()->global.api, documents_, state_.validators.adverts,
                       parts_.stopping);
}

void AgentOps::LoadQueueFill() {
  loader_.Fill(state_);
  subplans_due_ = true;
}

bool AgentOps::WindowOpen() { return WindowOpenNow(parts_.clock); }

loop::LoadOutcome AgentOps::MediaLoad() {
  const bool open = WindowOpen();
  loader_.SetDownloadsAllowed(open);
  parts_.metrics.SetDownloadWindowOpen(open);
  return loader_.RequestPass(parts_.load_wait).move;
}

// On the loader's thread, at the end of each pass.
void AgentOps::PassEnded(const PassReport& report) {
  const MediaLoadCounts& c = report.counts;
  parts_.metrics.LoadPassed(c.loaded, c.failed, c.exists, c.waiting, report.queued);
  if (report.move) parts_.metrics.MoveFailed();
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // A pass over an empty queue says nothing new; the last real pass stays
  // shown.
  if (c.loaded + c.failed + c.exists + c.waiting == 0 && !report.move) return;
  notify::ProcessNotifier().SetStatus(
      std::string(report.move ? "Last loading pass, stopped early" : "Last loading pass") +
      ": loaded=" + std::to_string(c.loaded) + " failed=" + std::to_string(c.failed) +
      " exists=" + std::to_string(c.exists) + " waiting=" + std::to_string(c.waiting) +
      " queued=" + std::to_string(report.queued));
}

void AgentOps::CycleStarted() {
  if (!loader_.Stalled(kLoaderStallLimit)) notify::PingWatchdog();
}

void AgentOps::CycleFinished(std::chrono::nanoseconds work) {
  parts_.metrics.SetDownloadedBytes(media_bytes_.load());
  // A cycle whose poll failed runs no loading pass; the window shown is
  // still the clock's, not the last pass's.
  parts_.metrics.SetDownloadWindowOpen(WindowOpen());
  parts_.metrics.CycleFinished(work, config::Config()->global.metrics);
}

Status AgentOps::MediaplanFill() {
  std::size_t written = 0;
  Status filled = agent::MediaplanFill(state_, config::Config()->media.plans, parts_.staging_dir, &written);
  parts_.metrics.SubplansWritten(written);
  if (filled.ok()) subplans_due_ = false;
  return filled;
}

}  // namespace agent
