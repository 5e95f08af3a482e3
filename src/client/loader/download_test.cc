// Loading passes on bad links and with an operator's limits: failures and
// the waits after them, the order of visits, held-back downloads, a bounded
// log, and the end of a pass after a failed move. Downloads that break off
// and go on where they stopped are in download_resume_test.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/loader/download_test.h"
#include "client/loader/load_queue.h"
#include "client/loader/failure_log.h"
#include "client/loader/loader_test.h"
#include "client/loader/resume_record.h"
#include "fs/publish.h"
#include "model/media_path.h"
#include "testing/fake_media_client.h"
#include "testing/log_capture.h"
#include "testing/other_fs.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::CountContaining;
using testing::LogCapture;
using testing::ReadFile;
using testing::WriteFile;

// An answer that is no media body (404, 503, ...) fails the item with its
// status; nothing of it is written or hashed.
TEST_F(LoadPassTest, ErrorStatusIsALoadingFailure) {
  const QueuedMedia ad = Queue(15, "media");
  Reply(ad).body = "<html>not found</html>";
  Reply(ad).status = 404;
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "level=ERROR msg=\"Loading failed\" MID=15 CID=7 URL=" + ad.url +
                                       " error=\"get " + ad.url + ": status 404\""),
            1u);
  EXPECT_EQ(CountContaining(lines, "mismatch"), 0u);
  EXPECT_EQ(counts_.failed, 1u);
  EXPECT_FALSE(testing::Exists(StagingPath(ad)));
  EXPECT_EQ(queue_.at(15).failures, 1u);
  // What the reports of missing media say of it.
  EXPECT_EQ(queue_.at(15).last_error, "Loading failed: get " + ad.url + ": status 404");
}

// The window closes during a download: the download ends (its staging
// file kept for a resume), and the items after it are held, whatever the
// cycle does meanwhile.
TEST_F(LoadPassTest, WindowClosingEndsTheDownloadUnderWay) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia first = Queue(16, body);
  Reply(first).etag = "\"v\"";
  Queue(17, "next");
  bool open = true;
  Reply(first).before_piece = [&](std::size_t sent) {
    if (sent >= kBig) open = false;
    clock_.Advance(std::chrono::milliseconds(100));
  };
  ASSERT_TRUE(Load([&](PassOptions& o) { o.window_open = [&] { return open; }; }).ok());
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "msg=\"Loading paused\" MID=16"), 1u);
  EXPECT_EQ(CountContaining(lines, "msg=\"Media loading waiting\" MID=17 CID=7 reason=\"outside the download window\""), 1u);
  EXPECT_EQ(client_.RequestsFor("https://cdn/17.mp4"), 0u);
  EXPECT_TRUE(testing::Exists(ResumeRecordPath(StagingPath(first))));
  // At most a second of body after the window closed (10 pieces a second
  // on this clock).
  EXPECT_LE(client_.body_bytes_sent[first.url], kBig + 11 * client_.piece);
  EXPECT_EQ(LastLine(), Summary(0, 0, 0, 2));
}

TEST(RetryWaitTest, DoublesFromOneCycleUpToOneHour) {
  const struct {
    std::uint32_t failures;
    std::chrono::seconds wait;
  } cases[] = {{1, std::chrono::seconds(10)}, {2, std::chrono::seconds(20)},  {3, std::chrono::seconds(40)},
               {9, std::chrono::seconds(2560)}, {10, std::chrono::seconds(3600)}, {1000, std::chrono::seconds(3600)}};
  for (const auto& c : cases) EXPECT_EQ(RetryWait(c.failures), c.wait) << c.failures;
}

// After each failed visit an item waits, twice as long each time, and a
// waiting item costs no request; the counters still add up.
TEST_F(LoadPassTest, FailedItemWaitsBeforeItsNextDownload) {
  QueuedMedia& ad = Queue(7, "real");
  Reply(ad).body = "<html>not found</html>";
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(LastLine(), Summary(0, 1, 0, 0));
  for (const int wait : {10, 20, 40, 80}) {
    SCOPED_TRACE(wait);
    const std::size_t requests = client_.requests.size();
    clock_.Advance(std::chrono::seconds(wait) - std::chrono::nanoseconds(1));
    capture_.Clear();
    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(client_.requests.size(), requests) << "one nanosecond early";
    EXPECT_EQ(LastLine(), Summary(0, 0, 0, 1));
    EXPECT_EQ(CountContaining(PassLines(),
                              "level=DEBUG msg=\"Media loading waiting\" MID=7 CID=7 reason=\"waiting after failures\" "
                              "retry=1ns"),
              1u);
    clock_.Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(client_.requests.size(), requests + 1);
    EXPECT_EQ(LastLine(), Summary(0, 1, 0, 0));
  }
}

// A server that answers 429 or 503 with Retry-After holds the item back
// that long when it is longer than the item's own wait; other statuses, or
// a shorter pause, leave the doubling wait as it is. The bound holds.
TEST_F(LoadPassTest, RetryAfterOnADownloadHoldsItsItemBack) {
  struct Case {
    long status;
    std::string retry_after;
    std::chrono::seconds wait;
  };
  const Case cases[] = {
      {503, "120", std::chrono::seconds(120)},
      {429, "120", std::chrono::seconds(120)},
      {503, "3", std::chrono::seconds(10)},           // the item's own wait is longer
      {500, "120", std::chrono::seconds(10)},         // not a request to pause
      {503, "soon", std::chrono::seconds(10)},        // not understood
      {503, "86400", std::chrono::seconds(600)},      // cut to the bound
  };
  std::uint64_t id = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.retry_after);
    QueuedMedia& ad = Queue(++id, "real");
    Reply(ad).body = "<html>busy</html>";
    Reply(ad).status = c.status;
    Reply(ad).retry_after = c.retry_after;
    ASSERT_TRUE(Load().ok());
    const QueuedMedia& item = queue_.at(id);
    EXPECT_EQ(item.failures, 1u);
    EXPECT_EQ(item.retry_at - clock_.MonotonicNanos(), std::chrono::nanoseconds(c.wait).count());
    queue_.erase(id);
  }
}

// A changed advert is worth a try at once; a plan that names the same
// advert again is not.
TEST_F(LoadPassTest, ChangedAdvertClearsTheWaitAndARepublishedPlanDoesNot) {
  Queue(8, "real");
  Reply(queue_.at(8)).body = "wrong";
  ASSERT_TRUE(Load().ok());
  ASSERT_GT(queue_.at(8).retry_at, clock_.MonotonicNanos());

  PlanState state;
  state.mediaplan.entries = {{model::Timestamp::LocalFromUnix(60), {8}}};
  model::Advert same = queue_.at(8);
  state.adverts.adverts = {same};
  LoadQueueFill(state, queue_);
  EXPECT_GT(queue_.at(8).retry_at, clock_.MonotonicNanos()) << "same advert, new plan: still waiting";
  EXPECT_EQ(queue_.at(8).failures, 1u);

  model::Advert moved = same;
  moved.url = "https://cdn/8-moved.mp4";
  client_.replies[moved.url].body = "real";
  state.adverts.adverts = {moved};
  LoadQueueFill(state, queue_);
  EXPECT_EQ(queue_.at(8).retry_at, 0);
  EXPECT_EQ(queue_.at(8).failures, 0u);
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
}

// A staging file that is there and verifies is filed whatever the wait.
TEST_F(LoadPassTest, VerifiedStagingFileIsNeverHeldBack) {
  QueuedMedia& item = Queue(9, "good");
  item.failures = 5;
  item.retry_at = clock_.MonotonicNanos() + kMaxRetryWait.count();
  const QueuedMedia ad = item;
  WriteFile(StagingPath(ad), "good");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "good");
  EXPECT_EQ(LastLine(), Summary(1, 0, 0, 0));
  EXPECT_TRUE(client_.requests.empty());
}

// Outside the download window: no request, but staging files are still
// verified and filed media still found.
TEST_F(LoadPassTest, HeldDownloadsCostNoRequest) {
  const QueuedMedia staged = Queue(20, "staged");
  WriteFile(StagingPath(staged), "staged");
  const QueuedMedia filed = Queue(21, "filed");
  WriteFile(MediaPath(filed), "filed");
  Queue(22, "remote");
  ASSERT_TRUE(Load([](PassOptions& o) { o.downloads_allowed = false; }).ok());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(LastLine(), Summary(1, 0, 1, 1));
  EXPECT_EQ(CountContaining(PassLines(),
                            "msg=\"Media loading waiting\" MID=22 CID=7 reason=\"outside the download window\""),
            1u);
  EXPECT_EQ(queue_.size(), 1u);
}

// A stop (or the window's end) during a download: it ends at once, keeps
// its staging file for a resume, and the pass ends with it.
TEST_F(LoadPassTest, CancelledDownloadKeepsItsStagingFileAndEndsThePass) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia first = Queue(30, body);
  Reply(first).etag = "\"v\"";
  Queue(31, "next");
  Reply(first).before_piece = [&](std::size_t sent) {
    if (sent >= kBig) runner_.loader()->SetDownloadsAllowed(false);
  };
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(testing::Exists(StagingPath(first)));
  EXPECT_TRUE(testing::Exists(ResumeRecordPath(StagingPath(first))));
  EXPECT_EQ(client_.RequestsFor("https://cdn/31.mp4"), 0u);
  EXPECT_EQ(LastLine(), Summary(0, 0, 0, 1));
  EXPECT_EQ(queue_.at(30).failures, 0u);

  Reply(first).before_piece = nullptr;
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(first)), body);
  EXPECT_TRUE(queue_.empty());
}

// A stop of the work on files (the agent is stopping) while a staging file
// waits to be checked: the check ends at once, the item is held with its
// staging file and resume record kept for the next run, nothing is logged
// as failed, and the pass ends without visiting further items.
TEST_F(LoadPassTest, StoppedFileWorkHoldsTheItemAndKeepsItsStagingFile) {
  const std::string body = Media(2 * kBig);
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "a resumed download" : "a whole staging file");
    queue_.clear();
    const std::uint64_t id = resumed ? 50 : 40;  // its own URLs each time
    const QueuedMedia ad = Queue(id, body);
    Reply(ad).etag = "\"v\"";
    Queue(id + 1, "next");
    WriteFile(StagingPath(ad), resumed ? body.substr(0, kBig) : body);
    if (resumed) {
      ASSERT_TRUE(WriteResumeRecord(StagingPath(ad),
                                    ResumeRecord{ad.hash, ResumeRecord::Validator::kEtag, "\"v\"", body.size()})
                      .ok());
    }
    ASSERT_TRUE(Load([](PassOptions& o) { o.file_work.stop = [] { return true; }; }).ok());
    EXPECT_EQ(ReadFile(StagingPath(ad)), resumed ? body.substr(0, kBig) : body);
    EXPECT_EQ(testing::Exists(ResumeRecordPath(StagingPath(ad))), resumed);
    EXPECT_EQ(client_.RequestsFor(ad.url), 0u);
    EXPECT_EQ(client_.RequestsFor("https://cdn/" + std::to_string(id + 1) + ".mp4"), 0u);
    EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(), "msg=\"Hashing failed\""), 0u);
    EXPECT_EQ(queue_.at(id).failures, 0u);
    EXPECT_EQ(counts_.failed, 0u);
    EXPECT_EQ(counts_.waiting, 1u);

    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(ReadFile(MediaPath(ad)), body);
    EXPECT_TRUE(queue_.empty());
    capture_.Clear();
  }
}

// A long download reports its progress every 30 s.
TEST_F(LoadPassTest, LongDownloadReportsProgress) {
  const std::string body = Media(10 * (64 << 10));
  const QueuedMedia ad = Queue(40, body);
  Reply(ad).before_piece = [&](std::size_t) { clock_.Advance(std::chrono::seconds(10)); };
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = PassLines();
  // Ten pieces ten seconds apart: three reports.
  EXPECT_EQ(CountContaining(lines, "level=INFO msg=\"Loading progress\" MID=40 CID=7 size="), 3u);
  EXPECT_EQ(CountContaining(lines, "level=INFO msg=\"Loading progress\" MID=40 CID=7 size=" +
                                       std::to_string(3 * (64 << 10)) + " total=" + std::to_string(body.size()) +
                                       " rate=6553"),
            1u);
}

// Many failures of one kind log a few lines whole and count the rest; the
// counters count every one. A pass over 10 000 unreachable media writes six
// failure lines, not 10 000.
TEST_F(LoadPassTest, FailuresOfOneKindAreLoggedAFewTimesAndCounted) {
  constexpr std::uint64_t kItems = 10'000;
  for (std::uint64_t id = 100; id < 100 + kItems; ++id) {
    Queue(id, "x");
    Reply(queue_.at(id)).no_response = "get https://cdn/x: could not connect";
  }
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "msg=\"Loading failed\""), kFailureLinesPerKind);
  EXPECT_EQ(CountContaining(lines, "level=WARN msg=\"Similar failures not logged\" message=\"Loading failed\" count=" +
                                       std::to_string(kItems - kFailureLinesPerKind)),
            1u);
  EXPECT_EQ(CountContaining(lines, "level=ERROR") + CountContaining(lines, "level=WARN"), kFailureLinesPerKind + 1);
  EXPECT_EQ(LastLine(), Summary(0, kItems, 0, 0));
}

// The visiting order follows the plan's slot starts, whatever order the
// plan lists its slots in; ties go in plan order; items the plan no longer
// names come last.
TEST(VisitingOrderTest, EarliestSlotStartFirstForEitherListingOrder) {
  const auto ad = [](std::uint64_t id) {
    model::Advert a;
    a.id = id;
    a.campaign = 1;
    a.url = "https://cdn/" + std::to_string(id);
    a.hash = std::string(128, 'a');
    return a;
  };
  for (const bool later_first : {false, true}) {
    SCOPED_TRACE(later_first ? "the later slot listed first" : "the earlier slot listed first");
    PlanState state;
    model::Entry now{model::Timestamp::LocalFromUnix(1000), {5, 3}};
    model::Entry hour_later{model::Timestamp::LocalFromUnix(4600), {9, 3}};
    state.mediaplan.entries = later_first ? std::vector<model::Entry>{hour_later, now}
                                          : std::vector<model::Entry>{now, hour_later};
    state.adverts.adverts = {ad(3), ad(5), ad(9)};
    LoadQueue queue;
    queue[77] = QueuedMedia{};  // from an earlier plan
    queue[77].id = 77;
    testing::LogCapture capture;
    LoadQueueFill(state, queue);
    EXPECT_EQ(VisitingOrder(queue), (std::vector<std::uint64_t>{5, 3, 9, 77}));
  }
}

// Moves run behind the next visit; a failed one stops the pass once that
// next visit ends, whatever its outcome: an item that fails its hash check
// does not let the pass go on.
TEST_F(LoadPassTest, FailedMoveStopsThePassWithinOneFurtherItem) {
  testing::OtherFsDir other;
  if (!other.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
  staging_ = other.path();
  const QueuedMedia first = Queue(51, "one");
  const QueuedMedia second = Queue(52, "two");
  Reply(second).body = "mismatch";
  const QueuedMedia third = Queue(53, "three");
  // A directory where the first item's copy must go.
  ASSERT_EQ(::mkdir((files_ + "/" + TwinName(first.hash + ".mp4")).c_str(), 0755), 0);
  const Status status = Load();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "open " + MediaPath(first) + ": is a directory");
  EXPECT_EQ(client_.RequestsFor(second.url), 1u);
  EXPECT_EQ(client_.RequestsFor(third.url), 0u);
  EXPECT_EQ(CountContaining(PassLines(), "msg=\"Loading finished\" loaded="), 0u);
  EXPECT_EQ(queue_.size(), 3u);
}

}  // namespace
}  // namespace agent
