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

#include "fs/hash.h"
#include "testing/log_capture.h"
#include "testing/sha512.h"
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

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}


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
  const std::string long_hash = testing::Sha512Hex("five");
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

}  // namespace
}  // namespace agent
