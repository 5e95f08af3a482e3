#include "client/loader/loader.h"

#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/file_helpers.h"
#include "testing/fake_media_client.h"
#include "testing/other_fs.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::FakeMediaClient;
using testing::ReadFile;
using testing::TempDir;

// A generous bound on waits for the loader's thread: a wait ends as soon as
// its event happens.
constexpr std::chrono::minutes kGenerous{3};

// Holds a download at a piece until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    waiting_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  // Waits until a download is held here.
  bool Reached() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kGenerous, [this] { return waiting_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool open_ = false;
};

model::Advert Ad(std::uint64_t id, const std::string& body) {
  model::Advert ad;
  ad.id = id;
  ad.campaign = 3;
  ad.url = "https://cdn/" + std::to_string(id) + ".mp4";
  ad.hash = testing::Sha512Hex(body);
  return ad;
}

class LoaderTest : public ::testing::Test {
 protected:
  LoaderTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  }

  LoaderOptions Options(Clock& clock) {
    LoaderOptions options{PassOptions{client_, clock, "", staging_}};
    options.settings = [this] { return LoaderSettings{files_}; };
    options.pass_ended = [this](const PassReport& r) {
      std::lock_guard lock(mu_);
      reports_.push_back(r);
    };
    return options;
  }

  // A plan of one slot per advert, starting a minute apart in list order.
  void Plan(std::vector<std::pair<model::Advert, std::string>> media) {
    state_.mediaplan.entries.clear();
    state_.adverts.adverts.clear();
    std::int64_t start = 60;
    for (const auto& [ad, body] : media) {
      client_.replies[ad.url].body = body;
      state_.adverts.adverts.push_back(ad);
      state_.mediaplan.entries.push_back({model::Timestamp::LocalFromUnix(start += 60), {static_cast<std::int64_t>(ad.id)}});
    }
  }
  std::string MediaPath(const model::Advert& ad) const { return files_ + "/" + ad.hash + ".mp4"; }
  std::vector<std::string> RequestedUrls() const {
    std::vector<std::string> urls;
    for (const http::Request& r : client_.requests) urls.push_back(r.url);
    return urls;
  }

  TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  FakeMediaClient client_;
  PlanState state_;
  std::mutex mu_;
  std::vector<PassReport> reports_;
  testing::LogCapture capture_;
};

TEST_F(LoaderTest, PassRunsOnTheLoadersThreadAndTheRequestWaitsForIt) {
  const model::Advert a = Ad(1, "one"), b = Ad(2, "two");
  Plan({{a, "one"}, {b, "two"}});
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  const LoadRequest request = loader.RequestPass(kGenerous);
  EXPECT_TRUE(request.ended);
  EXPECT_FALSE(request.move);
  EXPECT_EQ(ReadFile(MediaPath(a)), "one");
  EXPECT_EQ(ReadFile(MediaPath(b)), "two");
  EXPECT_EQ(loader.QueueLength(), 0u);
  std::lock_guard lock(mu_);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].counts.loaded, 2u);
  EXPECT_EQ(reports_[0].queued, 0u);
}

// The cycle never waits long for a pass: a download that takes long goes
// on behind it.
TEST_F(LoaderTest, LongDownloadGoesOnBehindTheRequest) {
  const model::Advert slow = Ad(1, "slow media");
  Plan({{slow, "slow media"}});
  Gate gate;
  client_.replies[slow.url].before_piece = [&](std::size_t sent) {
    if (sent == 0) gate.Wait();
  };
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  EXPECT_FALSE(loader.RequestPass(std::chrono::seconds(0)).ended);
  ASSERT_TRUE(gate.Reached());
  EXPECT_EQ(loader.QueueLength(), 1u);
  gate.Open();
  // This request's pass starts once the one under way has ended.
  EXPECT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_EQ(ReadFile(MediaPath(slow)), "slow media");
  EXPECT_EQ(client_.requests.size(), 1u);
}

// A new plan during a download: the download goes on to its end, then the
// pass makes way for one in the new plan's order.
TEST_F(LoaderTest, NewPlanIsLoadedNextInItsOwnOrder) {
  const model::Advert big = Ad(1, "big"), later = Ad(2, "later");
  Plan({{big, "big"}, {later, "later"}});
  Gate gate;
  client_.replies[big.url].before_piece = [&](std::size_t sent) {
    if (sent == 0) gate.Wait();
  };
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  EXPECT_FALSE(loader.RequestPass(std::chrono::milliseconds(0)).ended);
  ASSERT_TRUE(gate.Reached());

  // The new plan plays "urgent" now and "later" an hour on.
  const model::Advert urgent = Ad(3, "urgent");
  client_.replies[urgent.url].body = "urgent";
  state_.adverts.adverts.push_back(urgent);
  state_.mediaplan.entries = {{model::Timestamp::LocalFromUnix(4000), {2}},
                              {model::Timestamp::LocalFromUnix(400), {3}}};
  loader.Fill(state_);
  gate.Open();
  while (loader.QueueLength() > 0) ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_EQ(RequestedUrls(), (std::vector<std::string>{big.url, urgent.url, later.url}));
  EXPECT_EQ(ReadFile(MediaPath(big)), "big");
}

// A move that fails in a pass the cycle did not wait for is reported to the
// next request, with the media path it was for.
TEST_F(LoaderTest, FailedMoveReachesTheNextRequest) {
  testing::OtherFsDir other;
  if (!other.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
  staging_ = other.path();
  const model::Advert a = Ad(1, "one");
  Plan({{a, "one"}});
  // A directory where the copy into the media directory must go.
  ASSERT_EQ(::mkdir((files_ + "/" + TwinName(a.hash + ".mp4")).c_str(), 0755), 0);
  Gate gate;
  client_.replies[a.url].before_piece = [&](std::size_t) { gate.Wait(); };
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  const LoadRequest first = loader.RequestPass(std::chrono::seconds(0));
  EXPECT_FALSE(first.ended);
  EXPECT_FALSE(first.move);
  ASSERT_TRUE(gate.Reached());
  gate.Open();
  const LoadRequest next = loader.RequestPass(kGenerous);
  ASSERT_TRUE(next.move);
  EXPECT_EQ(next.move->path, MediaPath(a));
  EXPECT_EQ(next.move->error.message(), "open " + MediaPath(a) + ": is a directory");
  EXPECT_EQ(loader.QueueLength(), 1u);
  std::lock_guard lock(mu_);
  ASSERT_FALSE(reports_.empty());
  EXPECT_TRUE(reports_.front().move);
  EXPECT_FALSE(reports_.front().summary);
}

// The end of the download window pauses the download under way and keeps
// what arrived; once the window opens again the file goes on where it
// stopped.
TEST_F(LoaderTest, WindowEndPausesTheDownloadUnderWay) {
  const std::string body(3 << 20, 'b');
  const model::Advert big = Ad(1, body);
  Plan({{big, body}});
  client_.replies[big.url].etag = "\"v\"";
  client_.piece = 64 << 10;
  Loader* loader_seen = nullptr;
  client_.replies[big.url].before_piece = [&](std::size_t sent) {
    if (sent == (std::size_t{2} << 20) && client_.requests.size() == 1) loader_seen->SetDownloadsAllowed(false);
  };
  Loader loader(Options(RealClock()));
  loader_seen = &loader;
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_EQ(ReadFile(staging_ + "/3.1").size(), std::size_t{2} << 20);
  EXPECT_EQ(loader.Waiting(), 1u);
  EXPECT_FALSE(testing::Exists(MediaPath(big)));

  loader.SetDownloadsAllowed(true);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_EQ(ReadFile(MediaPath(big)), body);
  EXPECT_EQ(client_.HeaderOf(big.url, 1, "Range"), "bytes=" + std::to_string(std::size_t{2} << 20) + "-");
  EXPECT_EQ(client_.body_bytes_sent[big.url], body.size());
}

// After a stop, no pass runs again.
TEST_F(LoaderTest, StoppedLoaderRunsNoMorePasses) {
  const model::Advert a = Ad(1, "one");
  Plan({{a, "one"}});
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Stop();
  loader.Fill(state_);
  EXPECT_FALSE(loader.RequestPass(kGenerous).ended);
  EXPECT_TRUE(client_.requests.empty());
}

// Outside the download window nothing is downloaded, and the items wait.
TEST_F(LoaderTest, DownloadsHeldBackOutsideTheWindow) {
  const model::Advert a = Ad(1, "one");
  Plan({{a, "one"}});
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.SetDownloadsAllowed(false);
  loader.Fill(state_);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(loader.Waiting(), 1u);
  loader.SetDownloadsAllowed(true);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  EXPECT_EQ(ReadFile(MediaPath(a)), "one");
  EXPECT_EQ(loader.Waiting(), 0u);
}

// A pass with no progress for longer than the limit is stuck; one that is
// idle or moving is not.
TEST_F(LoaderTest, StalledWhenAPassMakesNoProgress) {
  const model::Advert a = Ad(1, "one");
  Plan({{a, "one"}});
  Gate gate;
  client_.replies[a.url].before_piece = [&](std::size_t sent) {
    if (sent == 0) gate.Wait();
  };
  testing::ManualClock clock;
  Loader loader(Options(clock));
  EXPECT_FALSE(loader.Stalled(std::chrono::minutes(2)));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  EXPECT_FALSE(loader.RequestPass(std::chrono::seconds(0)).ended);
  ASSERT_TRUE(gate.Reached());
  EXPECT_FALSE(loader.Stalled(std::chrono::minutes(2)));
  clock.Advance(std::chrono::minutes(3));
  EXPECT_TRUE(loader.Stalled(std::chrono::minutes(2)));
  gate.Open();
  loader.Stop();
  EXPECT_FALSE(loader.Stalled(std::chrono::minutes(2)));
}

// One INFO line per pass that did something; a pass that finds everything
// filed (as after a restart) says so.
TEST_F(LoaderTest, PassThatDidSomethingSaysSoAtInfo) {
  const model::Advert a = Ad(1, "one");
  Plan({{a, "one"}});
  Loader loader(Options(RealClock()));
  ASSERT_TRUE(loader.Start());
  loader.Fill(state_);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);  // an empty queue: nothing to say
  loader.Fill(state_);                                // as after a restart
  ASSERT_TRUE(loader.RequestPass(kGenerous).ended);
  std::vector<std::string> info;
  for (const std::string& line : capture_.LinesWithoutTime()) {
    if (line.rfind("level=INFO msg=\"Media", 0) == 0 && line.find("queued MID") == std::string::npos) {
      info.push_back(line.substr(0, line.find(" took=")));
    }
  }
  EXPECT_EQ(info, (std::vector<std::string>{
                      "level=INFO msg=\"Media loading queued\" MID=1 CID=3 hash=" + a.hash.substr(0, 10) +
                          "... URL=https://cdn/1.mp4",
                      "level=INFO msg=\"Media loading pass\" loaded=1 failed=0 exists=0 waiting=0 queued=0 bytes=3",
                      "level=INFO msg=\"Media loading queued\" MID=1 CID=3 hash=" + a.hash.substr(0, 10) +
                          "... URL=https://cdn/1.mp4",
                      "level=INFO msg=\"Media already filed\" loaded=0 failed=0 exists=1 waiting=0 queued=0 bytes=0"}));
}

}  // namespace
}  // namespace agent
