#include "client/ops/agent_ops.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/config/config.h"
#include "fs/publish.h"
#include "testing/fake_media_client.h"
#include "testing/log_capture.h"
#include "testing/notify_listener.h"
#include "testing/other_fs.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::FakeMediaClient;
using testing::ReadFile;
using testing::TempDir;

// The operations against a plan service and a media server in memory, with
// real directories and a configuration of the test's own (none is
// installed process-wide); the loader runs on its own thread as in the
// agent.
class AgentOpsTest : public ::testing::Test {
 protected:
  AgentOpsTest() {
    for (const std::string& d : {plans_, files_, staging_}) EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
    config::AppConfig cfg;
    cfg.global.api = "plans.test";
    cfg.media.plans = plans_;
    cfg.media.files = files_;
    config_ = cfg;
    current_ = std::make_shared<const config::AppConfig>(config_);
    media_body_ = "the media";
    media_url_ = "https://cdn.test/clip.mp4";
    media_.replies[media_url_].body = media_body_;
    plan_.replies["https://plans.test/mediaplan"].body =
        "{\"ID\":3,\"created\":1700000000,\"entries\":[{\"start\":1700000060,\"entries\":[5]}]}";
    plan_.replies["https://plans.test/adverts"].body =
        "{\"adverts\":[{\"ID\":5,\"campaign\":9,\"hash\":\"" + testing::Sha512Hex(media_body_) + "\",\"url\":\"" +
        media_url_ + "\"}]}";
  }

  AgentOps& Ops() {
    if (!ops_) {
      // Every pass is waited for: what a test checks after MediaLoad is
      // then in place, on a slow machine too.
      ops_ = std::make_unique<AgentOps>(
          AgentOpsParts{plan_, media_, metrics_, notifier_, RealClock(), Source(), staging_, std::chrono::minutes(3)});
      ops_->StartLoader();
    }
    return *ops_;
  }
  // Replaces the configuration in force, as a reload does; on any thread.
  void Configure(const std::function<void(config::AppConfig&)>& change) {
    std::lock_guard lock(config_lock_);
    change(config_);
    current_ = std::make_shared<const config::AppConfig>(config_);
  }
  ConfigSource Source() {
    return [this] {
      std::lock_guard lock(config_lock_);
      return current_;
    };
  }
  // The steps of a cycle that finds a new plan, up to its loading pass.
  loop::LoadOutcome NewPlanAndLoad() {
    model::MediaplanAnswer fetch = Ops().MediaplanGet();
    EXPECT_EQ(fetch.kind, model::MediaplanAnswer::Kind::kNew);
    Ops().AdoptMediaplan(std::move(fetch.plan));
    EXPECT_TRUE(Ops().AdvertsGet().ok());
    Ops().LoadQueueFill();
    return Ops().MediaLoad();
  }
  std::string MediaPath() const { return files_ + "/" + testing::Sha512Hex(media_body_) + ".mp4"; }

  TempDir dir_;
  std::string plans_ = dir_.Path("plans");
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  std::mutex config_lock_;
  config::AppConfig config_;                               // guarded by config_lock_
  std::shared_ptr<const config::AppConfig> current_;  // guarded by config_lock_
  std::string media_body_;
  std::string media_url_;
  FakeMediaClient plan_;
  FakeMediaClient media_;
  metrics::Recorder metrics_{"1.0.2", RealClock()};
  notify::Notifier notifier_{"", RealClock()};  // disabled: no service manager
  testing::LogCapture capture_;
  std::unique_ptr<AgentOps> ops_;
};

TEST_F(AgentOpsTest, NewPlanIsLoadedAndItsSubplanFilesAreDueUntilWritten) {
  const loop::LoadOutcome loaded = NewPlanAndLoad();
  EXPECT_FALSE(loaded);
  EXPECT_EQ(ReadFile(MediaPath()), media_body_);
  ASSERT_TRUE(Ops().SubplansDue());
  ASSERT_TRUE(Ops().MediaplanFill().ok());
  EXPECT_FALSE(Ops().SubplansDue());
  EXPECT_EQ(ReadFile(plans_ + "/1700000000.1700000060.mediaplan"),
            "5 9 " + media_url_ + " " + testing::Sha512Hex(media_body_) + "\n");
  const metrics::Figures f = metrics_.figures();
  EXPECT_EQ(f.media_loaded, 1u);
  EXPECT_EQ(f.downloaded_bytes, media_body_.size());
  EXPECT_EQ(f.subplan_files_written, 1u);
  EXPECT_EQ(f.plan_id, 3u);
  EXPECT_TRUE(f.download_window_open);
  EXPECT_EQ(f.load_queue_length, 0u);
}

// A failed subplan write leaves them due; a new plan's adoption clears the
// due files of the old one until its own media are queued.
TEST_F(AgentOpsTest, FailedSubplanWriteStaysDue) {
  ASSERT_TRUE(!NewPlanAndLoad());
  Configure([&](config::AppConfig& c) { c.media.plans = dir_.Path("missing/plans"); });
  EXPECT_FALSE(Ops().MediaplanFill().ok());
  EXPECT_TRUE(Ops().SubplansDue());
  Configure([&](config::AppConfig& c) { c.media.plans = plans_; });
  EXPECT_TRUE(Ops().MediaplanFill().ok());
  EXPECT_FALSE(Ops().SubplansDue());
  Ops().AdoptMediaplan(model::Mediaplan{});
  EXPECT_FALSE(Ops().SubplansDue());
}

// Outside the download window no media request goes out; the item waits,
// and the metrics say the window is shut.
TEST_F(AgentOpsTest, ClosedWindowHoldsTheDownloadBack) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  const int minute = local.tm_hour * 60 + local.tm_min;
  // Opens two hours from now, for an hour.
  Configure([&](config::AppConfig& c) { c.media.window = config::DownloadWindow{(minute + 120) % 1440, (minute + 180) % 1440}; });
  EXPECT_TRUE(!NewPlanAndLoad());
  EXPECT_TRUE(media_.requests.empty());
  EXPECT_FALSE(metrics_.figures().download_window_open);
  EXPECT_EQ(Ops().loader().Waiting(), 1u);
  EXPECT_EQ(Ops().loader().QueueLength(), 1u);

  // A window that holds now lets it through.
  Configure([&](config::AppConfig& c) { c.media.window = config::DownloadWindow{minute, (minute + 2) % 1440}; });
  EXPECT_FALSE(Ops().MediaLoad());
  EXPECT_EQ(ReadFile(MediaPath()), media_body_);
}

// The end of every cycle shows the window as the clock has it, also after
// a cycle that ran no loading pass (its poll failed, say).
TEST_F(AgentOpsTest, WindowMetricFollowsTheClockWithoutALoadingPass) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(localtime_r(&now, &local), nullptr);
  const int minute = local.tm_hour * 60 + local.tm_min;
  EXPECT_FALSE(Ops().MediaLoad());
  ASSERT_TRUE(metrics_.figures().download_window_open);
  Configure([&](config::AppConfig& c) { c.media.window = config::DownloadWindow{(minute + 120) % 1440, (minute + 180) % 1440}; });
  Ops().CycleFinished(std::chrono::milliseconds(1));
  EXPECT_FALSE(metrics_.figures().download_window_open);
  Configure([&](config::AppConfig& c) { c.media.window = config::DownloadWindow{minute, (minute + 2) % 1440}; });
  Ops().CycleFinished(std::chrono::milliseconds(1));
  EXPECT_TRUE(metrics_.figures().download_window_open);
}

// The plan service's bytes are counted apart from the media's, and a stop
// ends a plan request.
TEST_F(AgentOpsTest, PlanRequestsAreCountedAndEndOnAStop) {
  ASSERT_TRUE(!NewPlanAndLoad());
  EXPECT_EQ(metrics_.figures().document_bytes,
            plan_.replies["https://plans.test/mediaplan"].body.size() + plan_.replies["https://plans.test/adverts"].body.size());
  EXPECT_EQ(metrics_.figures().downloaded_bytes, media_body_.size());

  std::atomic<bool> stopping{true};
  ops_.reset();
  ops_ = std::make_unique<AgentOps>(AgentOpsParts{plan_, media_, metrics_, notifier_, RealClock(), Source(),
                                                  staging_, std::chrono::minutes(3), &stopping});
  capture_.Clear();
  const model::MediaplanAnswer fetch = ops_->MediaplanGet();
  EXPECT_EQ(fetch.kind, model::MediaplanAnswer::Kind::kFailed);
  EXPECT_EQ(fetch.error.message(), "get https://plans.test/mediaplan: stopped");
  // A stop is no failure of the plan service.
  for (const std::string& line : capture_.Lines()) EXPECT_EQ(line.find("level=ERROR"), std::string::npos) << line;
}

// The rate cap reaches every download, and a reload's new cap applies
// from the next download on, within a pass too.
TEST_F(AgentOpsTest, RateCapReachesTheDownload) {
  const std::string second_url = "https://cdn.test/second.mp4";
  media_.replies[second_url].body = "second media";
  plan_.replies["https://plans.test/mediaplan"].body =
      "{\"ID\":3,\"created\":1700000000,\"entries\":[{\"start\":1700000060,\"entries\":[5,6]}]}";
  plan_.replies["https://plans.test/adverts"].body =
      "{\"adverts\":[{\"ID\":5,\"campaign\":9,\"hash\":\"" + testing::Sha512Hex(media_body_) + "\",\"url\":\"" +
      media_url_ + "\"},{\"ID\":6,\"campaign\":9,\"hash\":\"" + testing::Sha512Hex("second media") +
      "\",\"url\":\"" + second_url + "\"}]}";
  Configure([](config::AppConfig& c) { c.media.maxrate = 1048576; });
  // A reload while the first download runs.
  media_.replies[media_url_].before_piece = [&](std::size_t) {
    Configure([](config::AppConfig& c) { c.media.maxrate = 2048; });
  };
  EXPECT_TRUE(!NewPlanAndLoad());
  ASSERT_EQ(media_.requests.size(), 2u);
  EXPECT_EQ(media_.requests[0].max_bytes_per_second, 1048576u);
  EXPECT_EQ(media_.requests[1].max_bytes_per_second, 2048u);
  // Plan service requests are not capped.
  for (const http::Request& r : plan_.requests) EXPECT_EQ(r.max_bytes_per_second, 0u);
}

// A failed move reaches the cycle with the media path, and is counted.
TEST_F(AgentOpsTest, FailedMoveNamesItsPathAndIsCounted) {
  testing::OtherFsDir other;
  if (!other.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
  staging_ = other.path();
  ASSERT_EQ(::mkdir((files_ + "/" + TwinName(testing::Sha512Hex(media_body_) + ".mp4")).c_str(), 0755), 0);
  const loop::LoadOutcome loaded = NewPlanAndLoad();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->path, MediaPath());
  EXPECT_EQ(loaded->error.message(), "open " + MediaPath() + ": is a directory");
  EXPECT_EQ(metrics_.figures().move_failures, 1u);
  EXPECT_EQ(metrics_.figures().media_failed, 1u);
}

// Each loading pass that did something shows its counters in the service
// manager's status line, through the notifier the operations were given.
TEST_F(AgentOpsTest, PassCountersReachTheGivenNotifier) {
  const std::string socket = dir_.Path("notify");
  testing::NotifyListener manager(socket);
  ASSERT_TRUE(manager.bound());
  notify::Notifier notifier(socket, RealClock());
  ops_ = std::make_unique<AgentOps>(AgentOpsParts{plan_, media_, metrics_, notifier, RealClock(), Source(),
                                                  staging_, std::chrono::minutes(3)});
  ops_->StartLoader();
  ASSERT_FALSE(NewPlanAndLoad());
  EXPECT_EQ(manager.Drain(notifier),
            std::vector<std::string>{"STATUS=Last loading pass: loaded=1 failed=0 exists=0 waiting=0 queued=0"});
  ops_.reset();  // before the notifier it was given
}

}  // namespace
}  // namespace agent
