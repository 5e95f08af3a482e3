#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "client/config/config.h"
#include "client/plan/plan_state.h"
#include "client/loader/loader.h"
#include "client/ops/clock_offset.h"
#include "client/ops/plan_health.h"
#include "client/loop/cycle.h"
#include "http/client.h"
#include "metrics/recorder.h"
#include "notify/notify.h"

namespace agent {

// How long a cycle waits for the loading pass it asked for. A pass that
// takes longer goes on behind the cycle, and the cycle writes the plan's
// subplan files without waiting for its media, so a changed plan's files
// appear within about twelve seconds of its publication whatever download
// is under way.
inline constexpr std::chrono::nanoseconds kLoadWait = std::chrono::seconds(2);

// A pass that makes no progress for this long (no body bytes, no file
// hashed or filed) means a stuck loader: the cycle stops telling the
// service manager's watchdog that the agent is alive, which then restarts
// it. The transfer bounds end a silent download within about a minute and a
// half, so a live pass never comes near it.
inline constexpr std::chrono::nanoseconds kLoaderStallLimit = std::chrono::minutes(2);

// The configuration in force: a whole record, never null. Called on the
// main cycle's thread and on the loader's, so it must be safe from any
// thread; each call may return a newer record after a reload.
using ConfigSource = std::function<std::shared_ptr<const config::AppConfig>()>;

// While the plan in force names media IDs that the advert list in force
// lacks, the list is asked for again (without a condition) this often on
// an unchanged plan. A plan whose advert list could not be fetched at all
// asks again every cycle.
inline constexpr std::chrono::nanoseconds kLackingAdvertsRetry = std::chrono::minutes(10);

// What the agent's cycle operations work with. The references are not
// owned; all outlive the operations.
struct AgentOpsParts {
  http::Client& plan_client;   // plan service requests, on the main cycle's thread
  http::Client& media_client;  // media downloads, on the loader's thread
  metrics::Recorder& metrics;
  notify::Notifier& notifier;  // the loading passes' status line and the watchdog
  Clock& clock;
  ConfigSource config;
  std::string staging_dir;     // where downloads and subplan files are staged
  // How long MediaLoad waits for its pass; tests that want every pass
  // waited for set it high.
  std::chrono::nanoseconds load_wait = kLoadWait;
  // While it points at true (a stop was asked for), a plan service request
  // under way ends within about a second, and hashing, copying and the
  // writing of subplan files within a piece. nullptr: never.
  const std::atomic<bool>* stopping = nullptr;
  // Called on the working thread as long work on files makes progress
  // (see FileWork::progress); may be empty.
  std::function<void()> file_progress = nullptr;
};

// The agent's own cycle operations: the plan service requests, the queueing
// and loading of media, the subplan writer and the cleanups, each taking the
// configuration in force from parts.config at the moment it is called, so a
// reload applies from the next operation on. Owns the current
// plan and advert list (main cycle thread) and the media loader, whose
// thread owns the load queue. Each loading pass shows its counters in the
// service manager's status line; the figures for fleet monitoring are
// gathered along the way and written to the configured metrics file at
// start-up and at the end of each cycle.
class AgentOps final : public loop::CycleOps {
 public:
  explicit AgentOps(AgentOpsParts parts);
  // Stops the loader.
  ~AgentOps() override;
  AgentOps(const AgentOps&) = delete;
  AgentOps& operator=(const AgentOps&) = delete;

  // Starts the loader's thread; without it each pass runs within the cycle.
  void StartLoader();
  // Ends the download under way within about a second (its staging file
  // stays for a resume) and the loader's thread.
  void StopLoader();
  // Writes the metrics file now (at start-up).
  void WriteMetrics();

  Status CleanupMediaplans() override;
  Status CleanupMedia() override;
  model::MediaplanAnswer MediaplanGet() override;
  void AdoptMediaplan(model::Mediaplan plan) override;
  Status AdvertsGet() override;
  void LoadQueueFill() override;
  // Asks the loader for a pass and waits for it at most load_wait. The
  // download window of the configuration in force decides whether media
  // bodies may be downloaded.
  loop::LoadOutcome MediaLoad() override;
  bool SubplansDue() override { return subplans_due_; }
  Status MediaplanFill() override;
  // Tells the service manager's watchdog that the cycle is alive, unless
  // the loader is stuck.
  void CycleStarted() override;
  // Writes the metrics file.
  void CycleFinished(std::chrono::nanoseconds work) override;
  // Shows the pause in the metrics.
  void Pausing(std::chrono::nanoseconds pause) override;

  const PlanState& state() const { return state_; }
  Loader& loader() { return loader_; }

  // Whether the configured download window is open now (local time).
  bool WindowOpen();

 private:
  void PassEnded(const PassReport& report);
  // On an unchanged plan: asks for the advert list again when the plan's
  // media are not all queued yet, its IDs lack adverts, or the list was not
  // asked for without a condition for kUnconditionalPlanInterval.
  void RecheckAdverts();
  // The plan service client as the cycle uses it: the bytes each request
  // received are counted for the metrics, and each answer's "Date" is
  // compared with the device's clock.
  class DocumentClient final : public http::Client {
   public:
    DocumentClient(AgentOpsParts& parts, ClockOffsetWatch& clock_offset)
        : parts_(parts), clock_offset_(clock_offset) {}
    Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override;

   private:
    AgentOpsParts& parts_;
    ClockOffsetWatch& clock_offset_;
  };

  AgentOpsParts parts_;
  ClockOffsetWatch clock_offset_{parts_.metrics};
  DocumentClient documents_{parts_, clock_offset_};
  PlanState state_;
  bool subplans_due_ = false;
  // The media directory: the loader's checks and moves, and the media
  // cleanup, take it in turn.
  std::mutex media_dir_lock_;
  std::atomic<std::uint64_t> media_bytes_{0};
  // The advert list: whether the current plan's media were queued, and when
  // (monotonic) the list was last asked for, and last without a condition.
  bool plan_queued_ = false;
  std::optional<std::int64_t> adverts_asked_;
  std::optional<std::int64_t> adverts_unconditional_;
  Loader loader_;
  PlanHealth health_;
};

}  // namespace agent
