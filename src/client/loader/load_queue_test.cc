#include "client/loader/load_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fs/file_helpers.h"
#include "model/media_path.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/other_fs.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::Exists;

std::string HexOf(const std::string& data) {
  TempDir dir;
  WriteFile(dir.Path("f"), data);
  return HashHex(HashFile(dir.Path("f")).value());
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Serves bodies by URL in small pieces, fails or cuts off where told, and
// records every request.
class FakeClient : public http::Client {
 public:
  struct Reply {
    std::string body;
    std::optional<std::string> no_response;  // Get itself fails with this
    std::optional<std::string> cut_off;      // the body breaks off with this
  };

  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    requests.push_back(request);
    const auto it = replies.find(request.url);
    if (it == replies.end()) return Error("no reply for " + request.url);
    const Reply& reply = it->second;
    if (reply.no_response) return Error(*reply.no_response);
    http::Response response;
    response.status = 200;
    response.head.status = 200;
    response.head.content_length = reply.body.size();
    if (request.on_head) {
      response.body = request.on_head(response.head);
      if (!response.body) return response;
    }
    for (std::size_t at = 0; at < reply.body.size(); at += kPiece) {
      const std::string_view piece = std::string_view(reply.body).substr(at, kPiece);
      response.body = sink(piece);
      if (!response.body) return response;
      response.body_bytes += piece.size();
    }
    if (reply.cut_off) response.body = Error(*reply.cut_off);
    return response;
  }

  std::size_t RequestsFor(const std::string& url) const {
    return static_cast<std::size_t>(std::count_if(
        requests.begin(), requests.end(), [&](const http::Request& r) { return r.url == url; }));
  }

  static constexpr std::size_t kPiece = 5;
  std::map<std::string, Reply> replies;
  std::vector<http::Request> requests;
};

model::Advert MakeAdvert(std::uint64_t id, std::int64_t campaign, std::string url,
                         std::string hash) {
  model::Advert ad;
  ad.id = id;
  ad.campaign = campaign;
  ad.url = std::move(url);
  ad.hash = std::move(hash);
  return ad;
}

TEST(LoadQueueFillTest, QueuesEveryListedAdvertAndKeepsOldItems) {
  const std::string long_hash = HexOf("five");
  PlanState state;
  state.mediaplan.entries = {{model::Timestamp::LocalFromUnix(0), {5, 9, 5}},
                             {model::Timestamp::LocalFromUnix(60), {7}}};
  state.adverts.adverts = {MakeAdvert(7, 2, "https://cdn/first.mp4", "aa"),
                           MakeAdvert(5, 1, "https://cdn/five.mp4", long_hash),
                           MakeAdvert(8, 4, "https://cdn/unlisted.mp4", "cc"),
                           MakeAdvert(7, 3, "https://cdn/second.mp4", "bb")};
  LoadQueue queue;
  queue.emplace(100, MakeAdvert(100, 9, "https://cdn/old.mp4", "dd"));

  LogCapture capture;
  LoadQueueFill(state, queue);

  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue.at(5).hash, long_hash);
  EXPECT_EQ(queue.at(7).campaign, 3);  // the last advert with that ID stays
  EXPECT_EQ(queue.count(100), 1u);
  const std::string five =
      "level=INFO msg=\"Media loading queued\" MID=5 CID=1 hash=" + long_hash.substr(0, 10) +
      "... URL=https://cdn/five.mp4";
  // 5 is listed twice and queued once; both adverts with ID 7 are queued in
  // list order.
  const std::vector<std::string> expected = {
      five,
      "level=INFO msg=\"Media loading queued\" MID=7 CID=2 hash=aa... URL=https://cdn/first.mp4",
      "level=INFO msg=\"Media loading queued\" MID=7 CID=3 hash=bb... URL=https://cdn/second.mp4",
  };
  EXPECT_EQ(capture.LinesWithoutTime(), expected);
}

TEST(LoadQueueFillTest, NegativeListedIdMatchesSameBitsAndPasswordIsHidden) {
  PlanState state;
  state.mediaplan.entries = {{model::Timestamp(), {-1}}};
  state.adverts.adverts = {
      MakeAdvert(18446744073709551615u, -4, "https://user:s3cret@cdn/x.mp4", "abc")};
  LoadQueue queue;
  LogCapture capture;
  LoadQueueFill(state, queue);
  EXPECT_EQ(queue.count(18446744073709551615u), 1u);
  const std::vector<std::string> lines = capture.LinesWithoutTime();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0].rfind("level=INFO msg=\"Media loading queued\" MID=-1 CID=-4 hash=abc... URL=", 0),
      0u)
      << lines[0];
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
}

// The work one plan causes grows with the adverts it names, not with how
// often it names them: an ID listed a million times, across entries, is
// queued and logged once, and its visit comes once per pass.
TEST(LoadQueueFillTest, RepeatedIdIsQueuedAndLoggedOnce) {
  PlanState state;
  state.mediaplan.entries = {{model::Timestamp(), std::vector<std::int64_t>(999'999, 42)},
                             {model::Timestamp::LocalFromUnix(60), {8, 42, 8}}};
  const std::string url = "https://cdn/" + std::string(4096, 'u') + ".mp4";
  state.adverts.adverts = {MakeAdvert(42, 1, url, "h42"), MakeAdvert(8, 2, "https://cdn/8.mp4", "h8")};
  LoadQueue queue;
  queue.emplace(42, MakeAdvert(42, 0, "https://cdn/older.mp4", "old"));
  LogCapture capture;
  LoadQueueFill(state, queue);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.at(42).url, url);  // the waiting item took the new advert
  const std::vector<std::string> expected = {
      "level=INFO msg=\"Media loading queued\" MID=42 CID=1 hash=h42... URL=" + url,
      "level=INFO msg=\"Media loading queued\" MID=8 CID=2 hash=h8... URL=https://cdn/8.mp4",
  };
  EXPECT_EQ(capture.LinesWithoutTime(), expected);

  // The next plan names 42 again: queued and logged again, once.
  capture.Clear();
  LoadQueueFill(state, queue);
  EXPECT_EQ(capture.LinesWithoutTime(), expected);
}

// Items of older plans stay queued, but never so many that the queue
// passes its bound: a plan that would take it past drops the items it does
// not name, keeps those it names, and says how many went.
TEST(LoadQueueFillTest, QueueNeverPassesItsBound) {
  struct Case {
    const char* name;
    std::size_t old_items;  // queued by older plans; the plan names the first
    std::size_t left;       // items queued afterwards
    std::size_t dropped;    // as the WARN line counts them; 0: no line
  };
  const Case cases[] = {
      {"at the bound", kMaxQueuedMedia - 1, kMaxQueuedMedia, 0},
      {"just past it", kMaxQueuedMedia, 2, kMaxQueuedMedia - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr std::uint64_t kFirstOld = 1'000'000;
    PlanState state;
    state.mediaplan.entries = {{model::Timestamp(), {1, static_cast<std::int64_t>(kFirstOld)}}};
    state.adverts.adverts = {MakeAdvert(1, 1, "https://cdn/new.mp4", "h1"),
                             MakeAdvert(kFirstOld, 2, "https://cdn/old.mp4", "h2")};
    LoadQueue queue;
    for (std::size_t i = 0; i < c.old_items; ++i) {
      queue.emplace(kFirstOld + i, MakeAdvert(kFirstOld + i, 3, "https://cdn/o.mp4", "ho"));
    }
    LogCapture capture;
    LoadQueueFill(state, queue);
    EXPECT_EQ(queue.size(), c.left);
    EXPECT_EQ(queue.count(1), 1u);
    EXPECT_EQ(queue.at(kFirstOld).campaign, 2);  // named: kept, and took the new advert
    const std::vector<std::string> lines = capture.LinesWithoutTime();
    const std::string warn = "level=WARN msg=\"Media loading dropped\" count=" +
                             std::to_string(c.dropped) + " limit=" + std::to_string(kMaxQueuedMedia);
    EXPECT_EQ(CountContaining(lines, "Media loading dropped"), c.dropped > 0 ? 1u : 0u);
    if (c.dropped > 0) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.front(), warn);
    }
  }
}

TEST(LoadQueueFillTest, PlanWithoutKnownAdvertsQueuesNothing) {
  PlanState state;
  state.mediaplan.entries = {{model::Timestamp(), {1, 2}}};
  state.adverts.adverts = {MakeAdvert(3, 1, "u", "h")};
  LoadQueue queue;
  LogCapture capture;
  LoadQueueFill(state, queue);
  EXPECT_TRUE(queue.empty());
  EXPECT_TRUE(capture.Lines().empty());
}

class MediaLoadTest : public ::testing::Test {
 protected:
  MediaLoadTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  }

  // Queues an advert whose media is served with the given body.
  QueuedMedia& Queue(std::uint64_t id, std::int64_t campaign, const std::string& url,
                     const std::string& body) {
    client_.replies[url].body = body;
    static_cast<model::Advert&>(queue_[id]) = MakeAdvert(id, campaign, url, HexOf(body));
    return queue_[id];
  }
  std::string StagingPath(const model::Advert& ad) const {
    return staging_ + "/" + std::to_string(ad.campaign) + "." + std::to_string(ad.id);
  }
  std::string MediaPath(const model::Advert& ad) const {
    return model::MediaPath(files_, ad);
  }
  // A pass once every wait after failures is over, as if an hour passed
  // since the last one.
  Status Load() {
    clock_.Advance(kMaxRetryWait);
    return LoadNow();
  }
  // A pass at the clock's time.
  Status LoadNow() {
    MediaLoadOptions options{client_, files_, staging_};
    options.counts = &counts_;
    options.clock = &clock_;
    return MediaLoad(queue_, options);
  }
  static std::string Summary(int loaded, int failed, int exists, int waiting = 0) {
    return "level=DEBUG msg=\"Loading finished\" loaded=" + std::to_string(loaded) +
           " failed=" + std::to_string(failed) + " exists=" + std::to_string(exists) +
           " waiting=" + std::to_string(waiting);
  }

  TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string staging_ = dir_.Path("staging");
  FakeClient client_;
  testing::ManualClock clock_;
  LoadQueue queue_;
  MediaLoadCounts counts_;
  LogCapture capture_;
};

TEST_F(MediaLoadTest, EmptyQueueOnlySaysSo) {
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(capture_.LinesWithoutTime(),
            std::vector<std::string>{"level=DEBUG msg=\"Have no media for load\""});
  EXPECT_TRUE(client_.requests.empty());
}

TEST_F(MediaLoadTest, DownloadsVerifiesAndFilesOneItem) {
  const model::Advert ad = Queue(42, 7, "https://cdn/clip.mp4", "the media bytes");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "the media bytes");
  EXPECT_FALSE(Exists(StagingPath(ad)));
  ASSERT_EQ(client_.requests.size(), 1u);
  EXPECT_TRUE(client_.requests[0].headers.empty());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"Loading started\" MID=42 CID=7",
      "level=DEBUG msg=\"Loading finished\" MID=42 CID=7 size=15",
      Summary(1, 0, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);

  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(capture_.LinesWithoutTime(),
            std::vector<std::string>{"level=DEBUG msg=\"Have no media for load\""});
}

TEST_F(MediaLoadTest, FilesEveryItemUnderHashAndExtension) {
  const model::Advert a = Queue(1, 10, "https://cdn/a.mp4", "aaaa");
  const model::Advert b = Queue(2, 10, "https://cdn/b.mp4?v=1.2", "bbbbbbbbbbbb");
  const model::Advert c = Queue(3, -5, "https://cdn/c/", std::string(100, 'c'));
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(ReadFile(files_ + "/" + a.hash + ".mp4"), "aaaa");
  EXPECT_EQ(ReadFile(files_ + "/" + b.hash + ".2"), "bbbbbbbbbbbb");
  EXPECT_EQ(ReadFile(files_ + "/" + c.hash), std::string(100, 'c'));
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(3, 0, 0));
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
}

TEST_F(MediaLoadTest, ErrorPageIsRejectedAndDownloadedAgainNextPass) {
  model::Advert& ad = Queue(4, 1, "https://cdn/missing.mp4", "real media");
  client_.replies[ad.url].body = "<html>404 Not Found</html>";
  const std::string expected_hash = ad.hash;
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(),
                            "level=WARN msg=\"Hashes loaded mismatch\" MID=4 CID=1 expected=" +
                                expected_hash + " got=" + HexOf("<html>404 Not Found</html>")),
            1u);
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(0, 1, 0));
  EXPECT_FALSE(Exists(StagingPath(queue_.at(4))));
  EXPECT_EQ(queue_.count(4), 1u);

  client_.replies["https://cdn/missing.mp4"].body = "real media";
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor("https://cdn/missing.mp4"), 2u);
  EXPECT_TRUE(queue_.empty());
}

TEST_F(MediaLoadTest, HashInCapitalsNeverMatches) {
  model::Advert& ad = Queue(5, 1, "https://cdn/upper.mp4", "body");
  for (char& c : ad.hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_TRUE(Load().ok());
    EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(0, 1, 0));
  }
  EXPECT_EQ(client_.RequestsFor("https://cdn/upper.mp4"), 2u);
  EXPECT_EQ(queue_.count(5), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(files_));
}

TEST_F(MediaLoadTest, StagingFileFromEarlierPassIsVerifiedWithoutDownload) {
  const model::Advert ad = Queue(6, 2, "https://cdn/left.mp4", "left over");
  WriteFile(StagingPath(ad), "left over");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "left over");
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already loaded\" MID=6 CID=2 path=" + StagingPath(ad),
      Summary(1, 0, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
}

// Media filed by an earlier run (or for another advert) is found before
// anything is downloaded: verified, refreshed and counted as present.
TEST_F(MediaLoadTest, ValidMediaFileIsRefreshedAndCountedWithoutDownload) {
  const model::Advert ad = Queue(7, 3, "https://cdn/present.mp4", "present");
  WriteFile(MediaPath(ad), "present");
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, MediaPath(ad).c_str(), old_times, 0), 0);

  ASSERT_TRUE(Load().ok());
  struct stat st;
  ASSERT_EQ(::stat(MediaPath(ad).c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 946684800 + 86400);
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=7 CID=3 path=" + MediaPath(ad),
      Summary(0, 0, 1),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
  EXPECT_EQ(counts_.bytes, 0u);
}

// A staging copy left beside media that is filed and valid is removed.
TEST_F(MediaLoadTest, StagingFileOfMediaFoundFiledIsRemoved) {
  const model::Advert ad = Queue(9, 3, "https://cdn/twice.mp4", "twice");
  WriteFile(MediaPath(ad), "twice");
  WriteFile(StagingPath(ad), "twice");
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(ReadFile(MediaPath(ad)), "twice");
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already loaded\" MID=9 CID=3 path=" + StagingPath(ad),
      "level=DEBUG msg=\"File already exists\" MID=9 CID=3 path=" + MediaPath(ad),
      Summary(0, 0, 1),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
}

// Filed media with the wrong content (cut short by a crash of an older
// version, or damaged) is removed and downloaded again in the same pass.
TEST_F(MediaLoadTest, InvalidMediaFileIsReplacedInTheSamePass) {
  const model::Advert ad = Queue(8, 3, "https://cdn/broken.mp4", "the good bytes");
  WriteFile(MediaPath(ad), "the good by");  // a truncated copy
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=8 CID=3 path=" + MediaPath(ad),
      "level=WARN msg=\"Hashes exists mismatch\" MID=8 CID=3 expected=" + ad.hash +
          " got=" + HexOf("the good by"),
      "level=DEBUG msg=\"Loading started\" MID=8 CID=3",
      "level=DEBUG msg=\"Loading finished\" MID=8 CID=3 size=14",
      Summary(1, 0, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
  EXPECT_EQ(ReadFile(MediaPath(ad)), "the good bytes");
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_TRUE(queue_.empty());
}

// With a verified staging file already there, a wrong filed file is
// removed and the staging file filed in its place on the next pass.
TEST_F(MediaLoadTest, InvalidMediaFileBesideStagingIsReplacedNextPass) {
  const model::Advert ad = Queue(8, 3, "https://cdn/broken.mp4", "the good bytes");
  WriteFile(StagingPath(ad), "the good bytes");
  WriteFile(MediaPath(ad), "the good by");
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(),
                            "level=WARN msg=\"Hashes exists mismatch\" MID=8 CID=3 expected=" +
                                ad.hash + " got=" + HexOf("the good by")),
            1u);
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(0, 1, 0));
  EXPECT_FALSE(Exists(MediaPath(ad)));
  EXPECT_TRUE(Exists(StagingPath(ad)));

  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(ReadFile(MediaPath(ad)), "the good bytes");
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(1, 0, 0));
}

// What sits at the media path before a download and cannot be used ends
// the visit as it would after one, without the download.
TEST_F(MediaLoadTest, UnusableMediaPathFailsWithoutDownload) {
  const model::Advert in_dir = Queue(51, 1, "https://cdn/dir.mp4", "dir");
  ASSERT_EQ(::mkdir(MediaPath(in_dir).c_str(), 0755), 0);
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"File already exists\" MID=51 CID=1 path=" + MediaPath(in_dir),
      "level=ERROR msg=\"Hashing failed\" MID=51 CID=1 path=" + MediaPath(in_dir) +
          " error=\"read " + MediaPath(in_dir) + ": is a directory\"",
      Summary(0, 1, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
  EXPECT_TRUE(client_.requests.empty());
  EXPECT_EQ(queue_.count(51), 1u);

  // The media directory is a regular file: the look-up itself fails.
  capture_.Clear();
  queue_.clear();
  const model::Advert no_dir = Queue(52, 1, "https://cdn/nodir.mp4", "nodir");
  ASSERT_EQ(::rmdir(MediaPath(in_dir).c_str()), 0);
  ASSERT_EQ(::rmdir(files_.c_str()), 0);
  WriteFile(files_, "not a directory");
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected_no_dir = {
      "level=ERROR msg=\"File checking failed\" MID=" + StagingPath(no_dir) + " error=\"stat " +
          MediaPath(no_dir) + ": not a directory\"",
      Summary(0, 1, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected_no_dir);
  EXPECT_TRUE(client_.requests.empty());
}

// What cannot be a media file at a media path (a FIFO, a link to a device
// that never ends, a directory) is refused at once when it is looked for:
// one "Hashing failed" each, nothing downloaded for it, and the pass goes on
// to file the other media.
TEST_F(MediaLoadTest, SpecialFilesAtMediaPathsFailOnceEachAndThePassGoesOn) {
  const model::Advert fifo = Queue(71, 1, "https://cdn/fifo.mp4", "fifo");
  const model::Advert zero = Queue(72, 1, "https://cdn/zero.mp4", "zero");
  const model::Advert dir = Queue(73, 1, "https://cdn/dir.mp4", "dir");
  const model::Advert fine = Queue(74, 1, "https://cdn/fine.mp4", "fine");
  ASSERT_EQ(::mkfifo(MediaPath(fifo).c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", MediaPath(zero).c_str()), 0);
  ASSERT_EQ(::mkdir(MediaPath(dir).c_str(), 0755), 0);
  // A FIFO opened to wait for a writer would hang the pass: end it instead.
  ::alarm(120);
  ASSERT_TRUE(Load().ok());
  ::alarm(0);
  const std::vector<std::string> lines = capture_.LinesWithoutTime();
  const struct {
    const model::Advert& ad;
    std::string reason;
  } refused[] = {{fifo, "not a regular file"}, {zero, "not a regular file"}, {dir, "is a directory"}};
  for (const auto& r : refused) {
    EXPECT_EQ(CountContaining(lines, "level=ERROR msg=\"Hashing failed\" MID=" + std::to_string(r.ad.id) +
                                         " CID=1 path=" + MediaPath(r.ad) + " error=\"read " + MediaPath(r.ad) +
                                         ": " + r.reason + "\""),
              1u)
        << r.ad.id;
    EXPECT_EQ(client_.RequestsFor(r.ad.url), 0u);
    EXPECT_EQ(queue_.count(r.ad.id), 1u);
  }
  EXPECT_EQ(CountContaining(lines, "Hashing failed"), 3u);
  EXPECT_EQ(lines.back(), Summary(1, 3, 0));
  EXPECT_EQ(ReadFile(MediaPath(fine)), "fine");
  EXPECT_EQ(queue_.count(fine.id), 0u);
}

// A hash that is not hash text never names a media file, so nothing under
// the path it would make is looked at, touched or removed.
TEST_F(MediaLoadTest, HashThatIsNoHashTextIsNeverJoinedIntoAPath) {
  model::Advert& ad = Queue(53, 1, "https://cdn/victim.mp4", "body");
  ad.hash = "../victim";
  const std::string victim = dir_.Path("victim.mp4");
  WriteFile(victim, "precious");
  const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, victim.c_str(), old_times, 0), 0);
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(), "File already exists"), 0u);
  EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(), "Hashes loaded mismatch"), 1u);
  EXPECT_EQ(ReadFile(victim), "precious");
  struct stat st;
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 946684800);
  EXPECT_EQ(client_.requests.size(), 1u);
}

// Staging on another file system, so that filing copies by way of a twin
// that the test can block.
TEST_F(MediaLoadTest, FailedMoveOfSecondItemEndsThePass) {
  testing::OtherFsDir other;
  if (!other.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
  staging_ = other.path();
  Queue(11, 1, "https://cdn/one.mp4", "one");
  Queue(12, 1, "https://cdn/two.mp4", "two");
  Queue(13, 1, "https://cdn/three.mp4", "three");
  // Make the second item's media directory entry unusable: a directory
  // where the move must create its copy.
  const std::vector<std::uint64_t> order = VisitingOrder(queue_);
  const model::Advert first = queue_.at(order[0]);
  const model::Advert second = queue_.at(order[1]);
  const model::Advert third = queue_.at(order[2]);
  const std::string blocker = files_ + "/" + TwinName(second.hash + ".mp4");
  ASSERT_EQ(::mkdir(blocker.c_str(), 0755), 0);

  // Moves run behind the next download, so the failure is known once the
  // third item is downloaded and verified, before it is moved: it keeps its
  // staging file, as the second does.
  const Status status = Load();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "open " + MediaPath(second) + ": is a directory");
  EXPECT_EQ(ReadFile(MediaPath(first)), client_.replies[first.url].body);
  EXPECT_EQ(queue_.count(first.id), 0u);
  EXPECT_EQ(queue_.count(second.id), 1u);
  EXPECT_EQ(queue_.count(third.id), 1u);
  for (const model::Advert* ad : {&second, &third}) {
    EXPECT_EQ(ReadFile(StagingPath(*ad)), client_.replies[ad->url].body);
    EXPECT_FALSE(Exists(MediaPath(*ad)));
  }
  EXPECT_EQ(CountContaining(capture_.LinesWithoutTime(), "loaded="), 0u);

  // Once the entry is usable again, the next pass files what is left from
  // the staging files, without downloading anything again.
  ASSERT_EQ(::rmdir(blocker.c_str()), 0);
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  for (const model::Advert* ad : {&first, &second, &third}) {
    EXPECT_EQ(client_.RequestsFor(ad->url), 1u);
    EXPECT_EQ(ReadFile(MediaPath(*ad)), client_.replies[ad->url].body);
  }
}

// The first one visited downloads and files the media; the other finds it
// filed and valid before downloading anything.
TEST_F(MediaLoadTest, TwoAdvertsWithTheSameMedia) {
  const model::Advert a = Queue(21, 1, "https://cdn/a/same.mp4", "shared");
  const model::Advert b = Queue(22, 2, "https://cdn/b/same.mp4", "shared");
  ASSERT_EQ(MediaPath(a), MediaPath(b));
  ASSERT_TRUE(Load().ok());
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(1, 0, 1));
  EXPECT_EQ(ReadFile(MediaPath(a)), "shared");
  EXPECT_EQ(client_.requests.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
}

TEST_F(MediaLoadTest, CountersReachTheCallerAsLogged) {
  MediaLoadCounts counts{9, 9, 9};
  MediaLoadOptions options{client_, files_, staging_};
  options.counts = &counts;
  ASSERT_TRUE(MediaLoad(queue_, options).ok());
  EXPECT_EQ(counts.loaded + counts.failed + counts.exists, 27u);  // empty queue: untouched

  Queue(31, 1, "https://cdn/a/same.mp4", "shared");
  Queue(32, 2, "https://cdn/b/same.mp4", "shared");
  model::Advert& bad = Queue(33, 1, "https://cdn/bad.mp4", "expected");
  client_.replies[bad.url].body = "something else";
  model::Advert& cut = Queue(34, 1, "https://cdn/cut.mp4", "never whole");
  client_.replies[cut.url].body = "never";
  client_.replies[cut.url].cut_off = "connection reset";
  ASSERT_TRUE(MediaLoad(queue_, options).ok());
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(1, 2, 1));
  EXPECT_EQ(counts.loaded, 1u);
  EXPECT_EQ(counts.failed, 2u);
  EXPECT_EQ(counts.exists, 1u);
  // Every body byte that arrived: one download of the shared media, the
  // rejected one and the one cut off.
  EXPECT_EQ(counts.bytes, 6u + 14u + 5u);
}

TEST_F(MediaLoadTest, NoResponseIsLoggedWithRedactedUrl) {
  model::Advert& ad = Queue(31, 4, "https://user:s3cret@cdn/x.mp4", "x");
  client_.replies[ad.url].no_response = "connection refused";
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = capture_.LinesWithoutTime();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("level=ERROR msg=\"Loading failed\" MID=31 CID=4 URL=", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("error=\"connection refused\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("s3cret"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], Summary(0, 1, 0));
  EXPECT_EQ(queue_.count(31), 1u);
  EXPECT_FALSE(Exists(StagingPath(ad)));
}

// A body that broke off leaves no partial staging file to fill the staging
// directory; the next pass downloads afresh.
TEST_F(MediaLoadTest, CutOffBodyLeavesNoStagingFile) {
  model::Advert& ad = Queue(32, 4, "https://cdn/cut.mp4", "complete media body");
  const std::string url = ad.url;
  const std::string staging = StagingPath(ad);
  client_.replies[url].body = "complete m";
  client_.replies[url].cut_off = "no data for 60s";
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> expected = {
      "level=DEBUG msg=\"Loading started\" MID=32 CID=4",
      "level=ERROR msg=\"Coping failed\" MID=32 CID=4 error=\"no data for 60s\"",
      Summary(0, 1, 0),
  };
  EXPECT_EQ(capture_.LinesWithoutTime(), expected);
  EXPECT_FALSE(Exists(staging));
  EXPECT_EQ(counts_.bytes, 10u);

  const std::string media = MediaPath(ad);
  client_.replies[url] = {"complete media body", std::nullopt, std::nullopt};
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(url), 2u);
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(ReadFile(media), "complete media body");
}

// What may hold an item's staging name without being the agent's own
// staging file: planted by another user of a shared staging directory
// (links, a FIFO, their file), or a second name of one of the agent's files
// (what a publication cut short leaves). None of it is used, followed or
// changed, and none of it keeps the media from being found filed (and
// refreshed) or, when it is not, downloaded to a name of its own and filed.
TEST_F(MediaLoadTest, StagingNameHeldByWhatIsNotTheAgentsStillFilesTheMedia) {
  enum class Holder { kDanglingLink, kLinkToFile, kFifo, kForeignFile, kSecondName };
  const struct {
    const char* name;
    Holder holder;
    std::string reason;
  } cases[] = {
      {"a dangling link", Holder::kDanglingLink, "too many levels of symbolic links"},
      {"a link to a file with the right content", Holder::kLinkToFile, "too many levels of symbolic links"},
      {"a FIFO", Holder::kFifo, "not a regular file"},
      {"another user's file with the right content", Holder::kForeignFile, "owned by another user"},
      {"a second name of the agent's own file", Holder::kSecondName, "has more than one link"},
  };
  const std::string elsewhere = dir_.Path("elsewhere");
  std::uint64_t id = 80;
  for (const auto& c : cases) {
    for (const bool filed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (filed ? ", media filed" : ", media not filed"));
      if (c.holder == Holder::kForeignFile && ::geteuid() != 0) continue;  // only root can give a file away
      std::filesystem::remove_all(staging_);
      ASSERT_TRUE(std::filesystem::create_directory(staging_));
      ::unlink(elsewhere.c_str());
      queue_.clear();
      capture_.Clear();
      ++id;
      const model::Advert ad = Queue(id, 3, "https://cdn/m" + std::to_string(id) + ".mp4", "media bytes");
      const std::string staging = StagingPath(ad);
      switch (c.holder) {
        case Holder::kDanglingLink:
          ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
          break;
        case Holder::kLinkToFile:
          WriteFile(elsewhere, "media bytes");
          ASSERT_EQ(::symlink(elsewhere.c_str(), staging.c_str()), 0);
          break;
        case Holder::kFifo:
          ASSERT_EQ(::mkfifo(staging.c_str(), 0666), 0);
          break;
        case Holder::kForeignFile:
          WriteFile(staging, "media bytes");
          ASSERT_EQ(::chown(staging.c_str(), 65534, 65534), 0);
          break;
        case Holder::kSecondName:
          WriteFile(elsewhere, "media bytes");
          ASSERT_EQ(::link(elsewhere.c_str(), staging.c_str()), 0);
          break;
      }
      if (filed) {
        WriteFile(MediaPath(ad), "media bytes");
        const struct timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
        ASSERT_EQ(::utimensat(AT_FDCWD, MediaPath(ad).c_str(), old_times, 0), 0);
      } else {
        ::unlink(MediaPath(ad).c_str());
      }
      ::alarm(120);  // a FIFO opened to wait for a writer would hang the pass
      ASSERT_TRUE(Load().ok());
      ::alarm(0);

      const std::string mid = " MID=" + std::to_string(ad.id) + " CID=3";
      std::vector<std::string> expected = {
          "level=DEBUG msg=\"File already loaded\"" + mid + " path=" + staging,
          "level=WARN msg=\"File checking failed\" MID=" + staging + " error=\"open " + staging + ": " +
              c.reason + "\"",
      };
      if (filed) {
        expected.push_back("level=DEBUG msg=\"File already exists\"" + mid + " path=" + MediaPath(ad));
        expected.push_back(Summary(0, 0, 1));
      } else {
        expected.push_back("level=DEBUG msg=\"Loading started\"" + mid);
        expected.push_back("level=DEBUG msg=\"Loading finished\"" + mid + " size=11");
        expected.push_back(Summary(1, 0, 0));
      }
      EXPECT_EQ(capture_.LinesWithoutTime(), expected);
      EXPECT_TRUE(queue_.empty());
      EXPECT_EQ(ReadFile(MediaPath(ad)), "media bytes");
      struct stat st;
      ASSERT_EQ(::stat(MediaPath(ad).c_str(), &st), 0);
      EXPECT_GT(st.st_mtim.tv_sec, 946684800 + 86400);
      EXPECT_EQ(client_.RequestsFor(ad.url), filed ? 0u : 1u);
      // What held the name is untouched, except the agent's own second
      // name, which goes; no staging file of the agent's stays.
      std::vector<std::string> left;
      for (const auto& e : std::filesystem::directory_iterator(staging_)) left.push_back(e.path().filename());
      if (c.holder == Holder::kSecondName) {
        EXPECT_TRUE(left.empty());
      } else {
        EXPECT_EQ(left, std::vector<std::string>{staging.substr(staging_.size() + 1)});
      }
      if (c.holder == Holder::kForeignFile) {
        EXPECT_EQ(ReadFile(staging), "media bytes");
      }
      if (c.holder == Holder::kLinkToFile || c.holder == Holder::kSecondName) {
        EXPECT_EQ(ReadFile(elsewhere), "media bytes");
      }
      if (c.holder == Holder::kDanglingLink) {
        EXPECT_FALSE(Exists(elsewhere));
      }
    }
  }
}

// Full disks. Each case mounts a small tmpfs in a mount namespace of the
// test process's own (CTest runs every case in a process of its own) and
// unmounts it before the scratch directory goes.
class FullDiskTest : public MediaLoadTest {
 protected:
  void SetUp() override {
    std::string why;
    if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  }
  void TearDown() override {
    for (const std::string& dir : mounted_) ::umount2(dir.c_str(), MNT_DETACH);
  }
  // Mounts a tmpfs of kSmallFsBytes over dir and fills all of it but
  // kRoomBytes with a file named "filler".
  void MountAlmostFull(const std::string& dir) {
    const Status mounted = testing::MountSmallTmpfs(dir, kSmallFsBytes);
    ASSERT_TRUE(mounted.ok()) << mounted.error().message();
    mounted_.push_back(dir);
    WriteFile(dir + "/filler", std::string(kSmallFsBytes - kRoomBytes, 'f'));
  }

  static constexpr std::size_t kSmallFsBytes = 64 << 10;
  static constexpr std::size_t kRoomBytes = 16 << 10;
  // Larger than the room left.
  const std::string body_ = std::string(kRoomBytes * 2, 'm');
  std::vector<std::string> mounted_;
};

// A download that runs out of space in the staging directory leaves no
// partial staging file there, and the item is filed once there is room.
// Staging alone on the small file system (filing copies), and staging and
// media together on it (filing renames).
TEST_F(FullDiskTest, DownloadIntoAFullStagingDirectory) {
  for (const bool media_too : {false, true}) {
    SCOPED_TRACE(media_too ? "staging and media on the full file system" : "staging on it");
    const std::string fs = dir_.Path(media_too ? "both" : "staging-only");
    ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
    MountAlmostFull(fs);
    staging_ = fs + "/staging";
    ASSERT_EQ(::mkdir(staging_.c_str(), 0755), 0);
    if (media_too) {
      files_ = fs + "/files";
      ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
    }
    queue_.clear();
    capture_.Clear();
    const model::Advert ad = Queue(media_too ? 62 : 61, 1, "https://cdn/big.mp4", body_);

    ASSERT_TRUE(Load().ok());
    const std::vector<std::string> expected = {
        "level=DEBUG msg=\"Loading started\" MID=" + std::to_string(ad.id) + " CID=1",
        "level=ERROR msg=\"Coping failed\" MID=" + std::to_string(ad.id) +
            " CID=1 error=\"write " + StagingPath(ad) + ": no space left on device\"",
        Summary(0, 1, 0),
    };
    EXPECT_EQ(capture_.LinesWithoutTime(), expected);
    EXPECT_FALSE(Exists(StagingPath(ad)));
    EXPECT_FALSE(Exists(MediaPath(ad)));
    EXPECT_EQ(ReadFile(fs + "/filler").size(), kSmallFsBytes - kRoomBytes);

    ASSERT_EQ(::unlink((fs + "/filler").c_str()), 0);
    ASSERT_TRUE(Load().ok());
    EXPECT_TRUE(queue_.empty());
    EXPECT_EQ(ReadFile(MediaPath(ad)), body_);
    EXPECT_FALSE(Exists(StagingPath(ad)));
  }
}

// A copy into a full media directory leaves neither a partial media file
// nor a twin, keeps the verified staging file, and stops the pass; once
// there is room the staging file is filed without a second download.
TEST_F(FullDiskTest, CopyIntoAFullMediaDirectory) {
  MountAlmostFull(files_);
  const model::Advert ad = Queue(63, 1, "https://cdn/big.mp4", body_);
  const Status stopped = Load();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message(), "write " + MediaPath(ad) + ": no space left on device");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files_),
                          std::filesystem::directory_iterator()),
            1);  // the filler alone
  EXPECT_EQ(ReadFile(StagingPath(ad)), body_);
  EXPECT_EQ(queue_.count(63), 1u);

  ASSERT_EQ(::unlink((files_ + "/filler").c_str()), 0);
  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.requests.size(), 1u);
  EXPECT_EQ(ReadFile(MediaPath(ad)), body_);
  EXPECT_FALSE(Exists(StagingPath(ad)));
  EXPECT_EQ(capture_.LinesWithoutTime().back(), Summary(1, 0, 0));
}

}  // namespace
}  // namespace agent
