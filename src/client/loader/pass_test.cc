#include "client/loader/pass.h"

#include <gtest/gtest.h>

#include "client/loader/pass_test.h"
#include "fs/publish.h"

namespace agent {
namespace {

TEST_F(MediaLoadTest, EmptyQueueOnlySaysSo) {
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(PassLines(),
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
  EXPECT_EQ(PassLines(), expected);

  capture_.Clear();
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(PassLines(),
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
  EXPECT_EQ(PassLines().back(), Summary(3, 0, 0));
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
}

TEST_F(MediaLoadTest, ErrorPageIsRejectedAndDownloadedAgainNextPass) {
  model::Advert& ad = Queue(4, 1, "https://cdn/missing.mp4", "real media");
  client_.replies[ad.url].body = "<html>404 Not Found</html>";
  const std::string expected_hash = ad.hash;
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(CountContaining(PassLines(),
                            "level=WARN msg=\"Hashes loaded mismatch\" MID=4 CID=1 expected=" +
                                expected_hash + " got=" + testing::Sha512Hex("<html>404 Not Found</html>")),
            1u);
  EXPECT_EQ(PassLines().back(), Summary(0, 1, 0));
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
    EXPECT_EQ(PassLines().back(), Summary(0, 1, 0));
  }
  EXPECT_EQ(client_.RequestsFor("https://cdn/upper.mp4"), 2u);
  EXPECT_EQ(queue_.count(5), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(files_));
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
  EXPECT_EQ(CountContaining(PassLines(), "loaded="), 0u);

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
  EXPECT_EQ(PassLines().back(), Summary(1, 0, 1));
  EXPECT_EQ(ReadFile(MediaPath(a)), "shared");
  EXPECT_EQ(client_.requests.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_empty(staging_));
}

TEST_F(MediaLoadTest, CountersReachTheCallerAsLogged) {
  ASSERT_TRUE(LoadNow().ok());
  EXPECT_EQ(counts_.loaded + counts_.failed + counts_.exists + counts_.waiting, 0u);  // empty queue

  Queue(31, 1, "https://cdn/a/same.mp4", "shared");
  Queue(32, 2, "https://cdn/b/same.mp4", "shared");
  model::Advert& bad = Queue(33, 1, "https://cdn/bad.mp4", "expected");
  client_.replies[bad.url].body = "something else";
  model::Advert& cut = Queue(34, 1, "https://cdn/cut.mp4", "never whole");
  client_.replies[cut.url].body = "never";
  client_.replies[cut.url].cut_off = "connection reset";
  ASSERT_TRUE(LoadNow().ok());
  EXPECT_EQ(PassLines().back(), Summary(1, 2, 1));
  EXPECT_EQ(counts_.loaded, 1u);
  EXPECT_EQ(counts_.failed, 2u);
  EXPECT_EQ(counts_.exists, 1u);
  // Every body byte that arrived: one download of the shared media, the
  // rejected one and the one cut off.
  EXPECT_EQ(counts_.bytes, 6u + 14u + 5u);
}

TEST_F(MediaLoadTest, NoResponseIsLoggedWithRedactedUrl) {
  model::Advert& ad = Queue(31, 4, "https://user:s3cret@cdn/x.mp4", "x");
  client_.replies[ad.url].no_response = "connection refused";
  ASSERT_TRUE(Load().ok());
  const std::vector<std::string> lines = PassLines();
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
  EXPECT_EQ(PassLines(), expected);
  EXPECT_FALSE(Exists(staging));
  EXPECT_EQ(counts_.bytes, 10u);

  const std::string media = MediaPath(ad);
  client_.replies[url] = {"complete media body", std::nullopt, std::nullopt};
  ASSERT_TRUE(Load().ok());
  EXPECT_EQ(client_.RequestsFor(url), 2u);
  EXPECT_TRUE(queue_.empty());
  EXPECT_EQ(ReadFile(media), "complete media body");
}

}  // namespace
}  // namespace agent
