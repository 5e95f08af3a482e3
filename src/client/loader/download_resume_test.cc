// Loading passes over downloads that break off: how each kind of answer to
// a request for the rest is taken, resume records and when they are trusted,
// and what a server that ignores Range costs.
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/loader/download_test.h"
#include "client/loader/load_queue.h"
#include "client/loader/loader_test.h"
#include "client/loader/resume_record.h"
#include "testing/fake_media_client.h"
#include "testing/sha512.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::CountContaining;
using testing::FakeMediaClient;
using testing::ReadFile;
using testing::WriteFile;
using Ranges = FakeMediaClient::Ranges;

// How a media server answers a request for the rest of a file, and what the
// agent does with it. Every row: the first download breaks off a third of
// the way, the next pass asks for the rest and the file is filed whole;
// never is a file spliced from two versions filed.
struct ResumeRow {
  const char* name;
  std::function<void(FakeMediaClient::Reply&)> server;
  bool asks_for_rest;          // the second request carries Range (and If-Range when validated)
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
    // A validator the server sent vouches for the rest; a weak one or none
    // leaves it to the hash.
    const bool validated = (!Reply(ad).etag.empty() && Reply(ad).etag[0] == '"') || !Reply(ad).last_modified.empty();
    EXPECT_EQ(client_.HeaderOf(ad.url, 1, "If-Range").empty(), !validated);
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
        // A weak validator cannot vouch for bytes; with none the rest is
        // asked for with Range alone, and the hash decides.
        ResumeRow{"WeakEtagOnly", [](FakeMediaClient::Reply& r) { r.etag = "W/\"v1\""; }, true, 2, 1},
        ResumeRow{"NoValidators", [](FakeMediaClient::Reply& r) { r.etag.clear(); }, true, 2, 1},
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

// New media for the advert between the two passes (another hash): the
// start of the old media is of no use to it, goes at once, and the new
// media is downloaded whole in the same pass.
TEST_F(LoadPassTest, ChangedMediaStartsTheFileOver) {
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
  EXPECT_EQ(client_.RequestsFor(url), 2u);
  EXPECT_EQ(client_.HeaderOf(url, 1, "Range"), "");
  EXPECT_EQ(ReadFile(files_ + "/" + testing::Sha512Hex(new_body) + ".mp4"), new_body);
  EXPECT_EQ(LastLine(), Summary(1, 0, 0, 0));
  EXPECT_EQ(CountContaining(PassLines(), "mismatch"), 0u);
}

// A new URL for the same media (a signed URL whose token changed): the
// download goes on where it broke off, from the new URL.
TEST_F(LoadPassTest, NewUrlForTheSameMediaGoesOn) {
  const std::string body = Media(3 * kBig);
  QueuedMedia& ad = Queue(9, body, "signed-a");
  Reply(ad).etag = "\"v\"";
  Reply(ad).cut_after = kBig;
  ASSERT_TRUE(Load().ok());
  ASSERT_TRUE(testing::Exists(ResumeRecordPath(StagingPath(ad))));

  const std::string old_url = ad.url;
  const std::string new_url = ad.url = "https://cdn/signed-b.mp4";
  const std::string media = MediaPath(ad);  // the item leaves the queue below
  Reply(ad).body = body;
  Reply(ad).etag = "\"v\"";
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(new_url), 1u);
  EXPECT_EQ(client_.HeaderOf(new_url, 0, "Range"), "bytes=" + std::to_string(kBig) + "-");
  EXPECT_EQ(client_.body_bytes_sent[old_url] + client_.body_bytes_sent[new_url], body.size());
  EXPECT_EQ(ReadFile(media), body);
}

// A server without validators: the rest is asked for with Range alone, and
// when the joined file is not the media, the hash check throws it away and
// the next attempt is whole: one extra download at most.
TEST_F(LoadPassTest, WithoutValidatorsTheHashDecides) {
  const std::string body = Media(3 * kBig);
  QueuedMedia& ad = Queue(12, body);
  const std::string url = ad.url, staging = StagingPath(ad), media = MediaPath(ad);
  Reply(ad).cut_after = kBig;
  ASSERT_TRUE(Load().ok());
  ASSERT_TRUE(testing::Exists(ResumeRecordPath(StagingPath(ad))));
  // The file changed on the server, which cannot say so.
  std::string changed = body;
  changed[0] ^= 1;
  changed[changed.size() - 1] ^= 1;
  Reply(ad).cut_after.reset();
  Reply(ad).body = changed;
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.HeaderOf(url, 1, "Range"), "bytes=" + std::to_string(kBig) + "-");
  EXPECT_EQ(client_.HeaderOf(url, 1, "If-Range"), "");
  EXPECT_EQ(CountContaining(PassLines(), "msg=\"Hashes loaded mismatch\" MID=12"), 1u);
  EXPECT_FALSE(testing::Exists(staging));
  EXPECT_FALSE(testing::Exists(ResumeRecordPath(staging)));
  client_.replies[url].body = body;
  clock_.Advance(kMaxRetryWait);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.HeaderOf(url, 2, "Range"), "");
  EXPECT_EQ(ReadFile(media), body);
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
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), ResumeRecord{ad.hash, ResumeRecord::Validator::kEtag, "\"v\"",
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
    std::function<void(const std::string& staging, const std::string& hash)> plant;
  } cases[] = {
      {"damaged",
       [&](const std::string& staging, const std::string& hash) {
         ASSERT_TRUE(WriteResumeRecord(staging, {hash, ResumeRecord::Validator::kEtag, "\"v\"", body.size()}).ok());
         std::string text = ReadFile(ResumeRecordPath(staging));
         text[text.find("total ") + 6] ^= 1;
         WriteFile(ResumeRecordPath(staging), text);
       }},
      {"truncated",
       [&](const std::string& staging, const std::string& hash) {
         ASSERT_TRUE(WriteResumeRecord(staging, {hash, ResumeRecord::Validator::kEtag, "\"v\"", body.size()}).ok());
         const std::string text = ReadFile(ResumeRecordPath(staging));
         WriteFile(ResumeRecordPath(staging), text.substr(0, text.size() - 3));
       }},
      {"a symbolic link",
       [&](const std::string& staging, const std::string& hash) {
         const std::string elsewhere = dir_.Path("elsewhere.resume");
         ASSERT_TRUE(WriteResumeRecord(dir_.Path("elsewhere"), {hash, ResumeRecord::Validator::kEtag, "\"v\"",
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
    c.plant(StagingPath(ad), ad.hash);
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
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), {ad.hash, ResumeRecord::Validator::kEtag, "\"v\"",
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
  ASSERT_TRUE(WriteResumeRecord(StagingPath(ad), {ad.hash, ResumeRecord::Validator::kEtag, "\"v\"", body.size()})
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

// A new download has its resume record from its first byte (made durable
// only once it has run for kResumeRecordDelay): one that breaks off at
// once, on a link that cuts often, still goes on where it broke off.
TEST_F(LoadPassTest, DownloadCutBeforeTheRecordIsDurableGoesOn) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(13, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).cut_after = kBig;
  const auto with_delay = [](PassOptions& o) { o.resume_record_delay = kResumeRecordDelay; };
  ASSERT_TRUE(Load(with_delay).ok());
  EXPECT_TRUE(testing::Exists(ResumeRecordPath(StagingPath(ad))));
  EXPECT_EQ(testing::ReadFile(StagingPath(ad)).size(), kBig);
  EXPECT_EQ(queue_.at(13).failures, 0u);
  Reply(ad).cut_after.reset();
  const std::string media = MediaPath(ad);
  ASSERT_TRUE(Load(with_delay).ok());
  EXPECT_EQ(client_.HeaderOf(ad.url, 1, "Range"), "bytes=" + std::to_string(kBig) + "-");
  EXPECT_EQ(ReadFile(media), body);
}

// Only an attempt that leaves the staging file longer than it found it is
// progress. A server that ignores Range and breaks off at the same place
// every time: the first attempt grew the file, the next started over and
// got no further, and waits as a failure.
TEST_F(LoadPassTest, ProgressIsOnlyGrowth) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(14, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).ranges = Ranges::kIgnored;
  Reply(ad).cut_after = kBig;
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(queue_.at(14).failures, 0u);
  EXPECT_EQ(queue_.at(14).retry_at, 0);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(ad.url), 2u);
  EXPECT_EQ(queue_.at(14).failures, 1u);
  EXPECT_GT(queue_.at(14).retry_at, clock_.MonotonicNanos());
  // In its wait: no third request.
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(ad.url), 2u);
}

// A server that ignores Range and breaks every connection at the same
// place, for an hour of ten-second cycles: after the first attempt no
// attempt is progress, so the item backs off, and the bytes it costs stay
// within ten times the file.
TEST_F(LoadPassTest, RangeIgnoringServerThatCutsCostsBoundedBytesAnHour) {
  const std::string body = Media(3 * kBig);
  const QueuedMedia ad = Queue(18, body);
  Reply(ad).etag = "\"v\"";
  Reply(ad).ranges = Ranges::kIgnored;
  Reply(ad).cut_after = 2 * kBig;
  const auto hour = std::chrono::hours(1);
  for (auto passed = std::chrono::nanoseconds(0); passed < hour; passed += std::chrono::seconds(10)) {
    ASSERT_TRUE(Load().ok());
    clock_.Advance(std::chrono::seconds(10));
  }
  EXPECT_LE(client_.body_bytes_sent[ad.url], 10 * body.size());
  EXPECT_GE(client_.RequestsFor(ad.url), 5u);  // it keeps trying, less and less often
}

}  // namespace
}  // namespace agent
