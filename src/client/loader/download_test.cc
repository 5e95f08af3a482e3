// Loading passes on bad links and with an operator's limits: downloads that
// break off and go on where they stopped, waits after failures, the order
// of visits, held-back downloads, a bounded log, and the end of a pass
// after a failed move.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/file_helpers.h"
#include "client/loader/load_queue.h"
#include "client/loader/failure_log.h"
#include "client/loader/loader_pass_runner.h"
#include "client/loader/resume_record.h"
#include "testing/fake_media_client.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/other_fs.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::FakeMediaClient;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Ranges = FakeMediaClient::Ranges;

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// A body of n bytes that no shift of itself matches, so a file spliced
// from two offsets can never pass for it.
std::string Media(std::size_t n, char seed = 'a') {
  std::string body(n, '\0');
  std::uint32_t x = static_cast<unsigned char>(seed) * 2654435761u;
  for (char& c : body) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return body;
}

// A body large enough to get a resume record.
const std::size_t kBig = kMinResumableBytes + 4321;

class LoadPassTest : public ::testing::Test {
 protected:
  LoadPassTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    client_.piece = 64 << 10;
  }

  // Queues an advert (unnamed by any plan) whose URL serves body.
  QueuedMedia& Queue(std::uint64_t id, const std::string& body, const std::string& url_name = "") {
    const std::string url = "https://cdn/" + (url_name.empty() ? std::to_string(id) : url_name) + ".mp4";
    client_.replies[url].body = body;
    QueuedMedia& item = queue_[id];
    item.id = id;
    item.campaign = 7;
    item.url = url;
    item.hash = testing::Sha512Hex(body);
    return item;
  }
  std::string StagingPath(const model::Advert& ad) const {
    return staging_ + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  }
  std::string MediaPath(const model::Advert& ad) const { return files_ + "/" + ad.hash + MediaExt(ad.url); }
  FakeMediaClient::Reply& Reply(const model::Advert& ad) { return client_.replies[ad.url]; }

  // One pass the way the agent runs it, through the loader.
  Status Load(std::function<void(PassOptions&)> tune = nullptr) {
    PassOptions options{client_, clock_, files_, staging_};
    if (tune) tune(options);
    const PassReport report = runner_.Run(queue_, options);
    counts_ = report.counts;
    return report.status;
  }
  std::vector<std::string> PassLines() const { return testing::LoaderPassRunner::PassLines(capture_.LinesWithoutTime()); }
  std::string Summary(int loaded, int failed, int exists, int waiting) const {
    return "level=DEBUG msg=\"Loading finished\" loaded=" + std::to_string(loaded) + " failed=" +
           std::to_string(failed) + " exists=" + std::to_string(exists) + " waiting=" + std::to_string(waiting);
  }
  std::string LastLine() const { return PassLines().back(); }

  TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  FakeMediaClient client_;
  testing::ManualClock clock_;
  LoadQueue queue_;
  MediaLoadCounts counts_;
  LogCapture capture_;
  testing::LoaderPassRunner runner_;
};

// How a media server answers a request for the rest of a file, and what the
// agent does with it. Every row: the first download breaks off a third of
// the way, the next pass asks for the rest and the file is filed whole;
// never is a file spliced from two versions filed.
struct ResumeRow {
  const char* name;
  std::function<void(FakeMediaClient::Reply&)> server;
  bool asks_for_rest;          // the second request carries Range and If-Range
  std::uint64_t second_bytes;  // body bytes the second pass costs, in thirds of the file (3: whole)
  int second_requests;         // requests of the second pass
};

void PrintTo(const ResumeRow& row, std::ostream* os) { *os << row.name; }

class ResumeTest : public LoadPassTest, public ::testing::WithParamInterface<ResumeRow> {};

TEST_P(ResumeTest, BrokenDownloadGoesOnOrStartsOver) {
  const ResumeRow& row = GetParam();
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(1, body);
  Reply(ad).etag = "\"v1\"";
  Reply(ad).cut_after = kBig;
  row.server(Reply(ad));

  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(LastLine(), Summary(0, 1, 0, 0));
  const bool kept = testing::Exists(StagingPath(ad));
  EXPECT_EQ(kept, row.asks_for_rest) << "the broken download's staging file";

  Reply(ad).cut_after.reset();
  const std::uint64_t sent_before = client_.body_bytes_sent[ad.url];
  // A download that could not be kept is a failure, and waits.
  clock_.Advance(kMaxRetryWait);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(LastLine(), Summary(1, 0, 0, 0));
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(std::filesystem::is_empty(staging_)) << "no staging file or record stays behind";
  EXPECT_EQ(client_.RequestsFor(ad.url), 1u + row.second_requests);
  EXPECT_EQ(client_.body_bytes_sent[ad.url] - sent_before, row.second_bytes * kBig);
  if (row.asks_for_rest) {
    EXPECT_EQ(client_.HeaderOf(ad.url, 1, "Range"), "bytes=" + std::to_string(kBig) + "-");
    EXPECT_FALSE(client_.HeaderOf(ad.url, 1, "If-Range").empty());
  } else {
    EXPECT_EQ(client_.HeaderOf(ad.url, 1, "Range"), "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ResumeTest,
    ::testing::Values(
        ResumeRow{"RangesWithEtag", [](FakeMediaClient::Reply&) {}, true, 2, 1},
        ResumeRow{"RangesWithLastModifiedOnly",
                  [](FakeMediaClient::Reply& r) {
                    r.etag.clear();
                    r.last_modified = "Tue, 01 Dec 2026 10:00:00 GMT";
                  },
                  true, 2, 1},
        // A weak validator cannot vouch for bytes; without another one
        // nothing is kept.
        ResumeRow{"WeakEtagOnly", [](FakeMediaClient::Reply& r) { r.etag = "W/\"v1\""; }, false, 3, 1},
        ResumeRow{"NoValidators", [](FakeMediaClient::Reply& r) { r.etag.clear(); }, false, 3, 1},
        // The whole body instead of the rest: the file starts over in the
        // same request.
        ResumeRow{"WholeBodyInsteadOfTheRest", [](FakeMediaClient::Reply& r) { r.ranges = Ranges::kIgnored; }, true,
                  3, 1},
        // Answers that do not continue the file: asked for again, whole.
        ResumeRow{"OtherStart", [](FakeMediaClient::Reply& r) { r.ranges = Ranges::kOtherStart; }, true, 3, 2},
        ResumeRow{"OtherTotal", [](FakeMediaClient::Reply& r) { r.ranges = Ranges::kOtherTotal; }, true, 3, 2},
        ResumeRow{"RangeNotSatisfiable", [](FakeMediaClient::Reply& r) { r.ranges = Ranges::kUnsatisfiable; }, true,
                  3, 2},
        ResumeRow{"ContentRangeUnparsable", [](FakeMediaClient::Reply& r) { r.ranges = Ranges::kUnparsable; }, true,
                  3, 2}),
    [](const ::testing::TestParamInfo<ResumeRow>& info) { return info.param.name; });

// A new version of the file between the two requests: If-Range makes the
// server send it whole, and the file starts over.
TEST_F(LoadPassTest, ChangedVersionStartsTheFileOver) {
  const std::string old_body = Media(3 * kBig, 'o');
  const std::string new_body = Media(3 * kBig, 'n');
  QueuedMedia& ad = Queue(2, old_body);
  Reply(ad).etag = "\"old\"";
  Reply(ad).cut_after = kBig;
  ASSERT_TRUE(Load().ok());
  ASSERT_TRUE(testing::Exists(StagingPath(ad)));

  Reply(ad) = FakeMediaClient::Reply{};
  Reply(ad).body = new_body;
  Reply(ad).etag = "\"new\"";
  ad.hash = testing::Sha512Hex(new_body);
  const std::string url = ad.url;  // the item leaves the queue below
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.HeaderOf(url, 1, "If-Range"), "\"old\"");
  EXPECT_EQ(ReadFile(files_ + "/" + testing::Sha512Hex(new_body) + ".mp4"), new_body);
  EXPECT_EQ(LastLine(), Summary(1, 0, 0, 0));
}

// A connection that breaks every third of the file: each pass adds a
// third, no byte is sent twice, and the item never waits between passes
// while it makes progress.
TEST_F(LoadPassTest, EveryPassGoesOnWhereTheLastBrokeOff) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(3, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).cut_after = kBig;
  for (int pass = 0; pass < 3 && !queue_.empty(); ++pass) ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
  EXPECT_EQ(client_.body_bytes_sent[ad.url], body.size());
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "msg=\"Media loading waiting\""), 0u);
  EXPECT_EQ(CountContaining(lines, "msg=\"Loading started\" MID=3 CID=7 from=" + std::to_string(2 * kBig)), 1u);
  // The whole file's size, not what the last request brought.
  EXPECT_EQ(CountContaining(lines, "msg=\"Loading finished\" MID=3 CID=7 size=" + std::to_string(body.size())), 1u);
}

// After a restart: a staging file and its record from the run before; the
// file is completed from where it stands.
TEST_F(LoadPassTest, StagingFileWithItsRecordIsCompletedAfterARestart) {
  const std::string body = Media(2 * kBig);
  const QueuedMedia ad = Queue(4, body);
  Reply(ad).etag = "\"v\"";
  WriteFile(StagingPath(ad), body.substr(0, kBig));
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), ResumeRecord{ad.url, ResumeRecord::Validator::kEtag, "\"v\"",
                                                             body.size()})
                  .ok());
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
  EXPECT_EQ(client_.body_bytes_sent[ad.url], body.size() - kBig);
  const std::vector<std::string> lines = PassLines();
  EXPECT_EQ(CountContaining(lines, "msg=\"File already loaded\" MID=4"), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
}

// A record that cannot be trusted is passed over: the staging file is
// checked as it is, found wrong, removed, and downloaded afresh next pass.
TEST_F(LoadPassTest, RecordThatCannotBeTrustedIsIgnored) {
  const std::string body = Media(2 * kBig);
  struct Case {
    const char* name;
    std::function<void(const std::string& staging, const std::string& url)> plant;
  } cases[] = {
      {"for another URL",
       [&](const std::string& staging, const std::string&) {
         ASSERT_TRUE(WriteResumeRecord(staging, {"https://cdn/other.mp4", ResumeRecord::Validator::kEtag, "\"v\"",
                                                 body.size()})
                         .ok());
       }},
      {"damaged",
       [&](const std::string& staging, const std::string& url) {
         ASSERT_TRUE(WriteResumeRecord(staging, {url, ResumeRecord::Validator::kEtag, "\"v\"", body.size()}).ok());
         std::string text = ReadFile(ResumeRecordPath(staging));
         text[text.find("total ") + 6] ^= 1;
         WriteFile(ResumeRecordPath(staging), text);
       }},
      {"truncated",
       [&](const std::string& staging, const std::string& url) {
         ASSERT_TRUE(WriteResumeRecord(staging, {url, ResumeRecord::Validator::kEtag, "\"v\"", body.size()}).ok());
         const std::string text = ReadFile(ResumeRecordPath(staging));
         WriteFile(ResumeRecordPath(staging), text.substr(0, text.size() - 3));
       }},
      {"a symbolic link",
       [&](const std::string& staging, const std::string& url) {
         const std::string elsewhere = dir_.Path("elsewhere.resume");
         ASSERT_TRUE(WriteResumeRecord(dir_.Path("elsewhere"), {url, ResumeRecord::Validator::kEtag, "\"v\"",
                                                                body.size()})
                         .ok());
         ASSERT_EQ(::symlink(elsewhere.c_str(), ResumeRecordPath(staging).c_str()), 0);
       }},
  };
  std::uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QueuedMedia ad = Queue(++id, body);
    Reply(ad).etag = "\"v\"";
    WriteFile(StagingPath(ad), body.substr(0, kBig));
    c.plant(StagingPath(ad), ad.url);
    capture_.Clear();
    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(client_.RequestsFor(ad.url), 0u);
    EXPECT_EQ(CountContaining(PassLines(), "msg=\"Hashes loaded mismatch\" MID=" + std::to_string(id)),
              1u);
    EXPECT_FALSE(testing::Exists(StagingPath(ad)));
    clock_.Advance(kMaxRetryWait);
    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(ReadFile(MediaPath(ad)), body);
    EXPECT_EQ(client_.HeaderOf(ad.url, 0, "Range"), "");
  }
}

// A body sent with a content encoding has no size to hold it to and is
// never resumed; its decoded size is bounded by the room the staging file
// system keeps.
TEST_F(LoadPassTest, EncodedBodyIsNeverResumedAndItsDecodedSizeIsBounded) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(5, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).encoding = "gzip";
  Reply(ad).cut_after = kBig;
  ASSERT_TRUE(Load().ok());
  EXPECT_FALSE(testing::Exists(StagingPath(ad)));
  EXPECT_FALSE(testing::Exists(ResumeRecordPath(StagingPath(ad))));

  // Room for a little less than the body: the download fails and its
  // staging file goes.
  Reply(ad).cut_after.reset();
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(staging_.c_str(), &vfs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  capture_.Clear();
  clock_.Advance(kMaxRetryWait);
  ASSERT_TRUE(Load([&](PassOptions& o) { o.staging_reserve_bytes = free - body.size() / 2; }).ok());
  EXPECT_EQ(CountContaining(PassLines(),
                            "level=ERROR msg=\"Coping failed\" MID=5 CID=7 error=\"write " + StagingPath(ad) +
                                ": the staging file system would keep less than"),
            1u);
  EXPECT_FALSE(testing::Exists(StagingPath(ad)));
  EXPECT_LT(client_.body_bytes_sent[ad.url], 2 * body.size());

  clock_.Advance(kMaxRetryWait);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
}

// A record whose total is not the server's: the rest is refused and the
// file asked for again, whole.
TEST_F(LoadPassTest, RecordWithAnotherTotalStartsTheFileOver) {
  const std::string body = Media(2 * kBig);
  const QueuedMedia ad = Queue(6, body);
  Reply(ad).etag = "\"v\"";
  WriteFile(StagingPath(ad), body.substr(0, kBig));
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), {ad.url, ResumeRecord::Validator::kEtag, "\"v\"",
                                                  body.size() - 10})
                  .ok());
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
  EXPECT_EQ(client_.RequestsFor(ad.url), 2u);
  EXPECT_EQ(client_.HeaderOf(ad.url, 1, "Range"), "");
}

// The rest of a file, but longer than its Content-Range says: nothing of
// it is kept, and the file starts over.
TEST_F(LoadPassTest, BodyLongerThanAnnouncedStartsTheFileOver) {
  const std::string body = Media(2 * kBig);
  const QueuedMedia ad = Queue(6, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).ranges = Ranges::kLonger;
  WriteFile(StagingPath(ad), body.substr(0, kBig));
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), {ad.url, ResumeRecord::Validator::kEtag, "\"v\"", body.size()})
                  .ok());
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(PassLines(), "body longer than announced"), 1u);
  EXPECT_FALSE(testing::Exists(MediaPath(ad)));
  EXPECT_FALSE(testing::Exists(StagingPath(ad)));
  EXPECT_FALSE(testing::Exists(ResumeRecordPath(StagingPath(ad))));
  Reply(ad).ranges = Ranges::kHonoured;
  clock_.Advance(kMaxRetryWait);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(ReadFile(MediaPath(ad)), body);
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
