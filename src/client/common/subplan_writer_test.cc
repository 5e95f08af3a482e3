#include "client/common/subplan_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using model::Timestamp;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::Exists;

model::Advert MakeAdvert(std::uint64_t id, std::int64_t campaign, std::string url,
                         std::string hash) {
  model::Advert ad;
  ad.id = id;
  ad.campaign = campaign;
  ad.url = std::move(url);
  ad.hash = std::move(hash);
  return ad;
}

class MediaplanFillTest : public ::testing::Test {
 protected:
  MediaplanFillTest() {
    EXPECT_EQ(::mkdir(plans_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  }
  Status Fill() { return MediaplanFill(state_, plans_, staging_); }
  std::vector<std::string> PlanFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(plans_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::string plans_ = dir_.Path("plans");
  std::string staging_ = dir_.Path("staging");
  PlanState state_;
  LogCapture capture_;
};

TEST_F(MediaplanFillTest, NamesFileByCreatedAndStartSeconds) {
  const struct {
    Timestamp created;
    Timestamp start;
    std::string stem;
  } cases[] = {
      {Timestamp::LocalFromUnix(600), Timestamp::LocalFromUnix(900), "600.900"},
      {Timestamp::LocalFromUnix(-60), Timestamp::LocalFromUnix(0), "-60.0"},
      {Timestamp(), Timestamp::LocalFromUnix(1700000000), "-62135596800.1700000000"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(plans_);
    ASSERT_TRUE(std::filesystem::create_directory(plans_));
    capture_.Clear();
    state_.mediaplan.created = c.created;
    state_.mediaplan.entries = {{c.start, {}}};
    ASSERT_TRUE(Fill().ok());
    EXPECT_EQ(PlanFiles(), std::vector<std::string>{c.stem + ".mediaplan"});
    EXPECT_FALSE(Exists(staging_ + "/" + c.stem));
    const std::vector<std::string> expected = {
        "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/" + c.stem + " size=0",
        "level=DEBUG msg=\"Subplan moved\" path=" + plans_ + "/" + c.stem + ".mediaplan",
        "level=DEBUG msg=\"Mediaplan filled\"",
    };
    EXPECT_EQ(capture_.LinesWithoutTime(), expected);
  }
}

TEST_F(MediaplanFillTest, WritesOneLinePerListedAdvertInOrder) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(600);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(900), {42, 99, 5, 42}}};
  state_.adverts.adverts = {MakeAdvert(5, 1, "https://cdn/five-a.mp4", "h5a"),
                            MakeAdvert(42, 7, "https://cdn/clip.mp4?v=2", "h42"),
                            MakeAdvert(5, -2, "https://cdn/five-b.mp4", "h5b")};
  ASSERT_TRUE(Fill().ok());
  const std::string content =
      "42 7 https://cdn/clip.mp4?v=2 h42\n"
      "5 1 https://cdn/five-a.mp4 h5a\n"
      "5 -2 https://cdn/five-b.mp4 h5b\n"
      "42 7 https://cdn/clip.mp4?v=2 h42\n";
  EXPECT_EQ(ReadFile(plans_ + "/600.900.mediaplan"), content);
  EXPECT_EQ(capture_.LinesWithoutTime()[0], "level=DEBUG msg=\"Subplan filled\" path=" + staging_ +
                                                "/600.900 size=" + std::to_string(content.size()));
}

TEST_F(MediaplanFillTest, PlanWithoutEntriesWritesNothing) {
  ASSERT_TRUE(Fill().ok());
  EXPECT_TRUE(PlanFiles().empty());
  EXPECT_EQ(capture_.LinesWithoutTime(),
            std::vector<std::string>{"level=DEBUG msg=\"Mediaplan filled\""});
}

TEST_F(MediaplanFillTest, LaterEntryWithSameStartReplacesEarlier) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), {1}},
                              {Timestamp::LocalFromUnix(2), {2}}};
  state_.adverts.adverts = {MakeAdvert(1, 1, "u1", "h1"), MakeAdvert(2, 2, "u2", "h2")};
  ASSERT_TRUE(Fill().ok());
  EXPECT_EQ(PlanFiles(), std::vector<std::string>{"1.2.mediaplan"});
  EXPECT_EQ(ReadFile(plans_ + "/1.2.mediaplan"), "2 2 u2 h2\n");
}

// Fields that would split or merge lines for the reader give no line.
TEST_F(MediaplanFillTest, SkipsLinesThatWouldBreakTheFormat) {
  const struct {
    std::string url;
    std::string hash;
  } cases[] = {
      {"", "h"},      {"u", ""},     {"https://cdn/a b.mp4", "h"},
      {"u", "h\n"},   {"u\tv", "h"}, {"u", std::string("h\0x", 3)},
      {"u\x7f", "h"}, {"u\r", "h"},
  };
  state_.mediaplan.created = Timestamp::LocalFromUnix(10);
  for (const auto& c : cases) {
    capture_.Clear();
    state_.mediaplan.entries = {{Timestamp::LocalFromUnix(20), {-3, 8}}};
    state_.adverts.adverts = {MakeAdvert(static_cast<std::uint64_t>(-3), 4, c.url, c.hash),
                              MakeAdvert(8, 5, "https://cdn/ok.mp4", "ok")};
    ASSERT_TRUE(Fill().ok());
    EXPECT_EQ(ReadFile(plans_ + "/10.20.mediaplan"), "8 5 https://cdn/ok.mp4 ok\n")
        << "URL " << c.url << " hash " << c.hash;
    const std::vector<std::string> lines = capture_.LinesWithoutTime();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "level=WARN msg=\"Subplan line skipped\" MID=-3 CID=4");
    EXPECT_EQ(lines[1].rfind("level=DEBUG msg=\"Subplan filled\"", 0), 0u);
  }
}

TEST_F(MediaplanFillTest, FailedMoveOfSecondEntryKeepsFirstAndSkipsThird) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(100);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(1), {}},
                              {Timestamp::LocalFromUnix(2), {}},
                              {Timestamp::LocalFromUnix(3), {}}};
  // A non-empty directory under the second final name cannot be replaced.
  ASSERT_TRUE(std::filesystem::create_directory(plans_ + "/100.2.mediaplan"));
  WriteFile(plans_ + "/100.2.mediaplan/x", "x");
  const Status status = Fill();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message(), "open " + plans_ + "/100.2.mediaplan: is a directory");
  EXPECT_TRUE(Exists(plans_ + "/100.1.mediaplan"));
  EXPECT_FALSE(Exists(plans_ + "/100.3.mediaplan"));
  EXPECT_FALSE(Exists(plans_ + "/.100.2.mediaplan.tmp"));
  EXPECT_TRUE(Exists(staging_ + "/100.2"));
  EXPECT_EQ(capture_.LinesWithoutTime().back(),
            "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/100.2 size=0");
}

TEST_F(MediaplanFillTest, StagingPathPlantedByOthersIsAnError) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(7);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(8), {}}};
  WriteFile(dir_.Path("victim"), "victim");
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), (staging_ + "/7.8").c_str()), 0);
  const Status linked = Fill();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            "open " + staging_ + "/7.8: too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir_.Path("victim")), "victim");
  EXPECT_TRUE(PlanFiles().empty());

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::unlink((staging_ + "/7.8").c_str()), 0);
  WriteFile(staging_ + "/7.8", "foreign");
  ASSERT_EQ(::chown((staging_ + "/7.8").c_str(), 65534, 65534), 0);
  const Status foreign = Fill();
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "open " + staging_ + "/7.8: owned by another user");
  EXPECT_EQ(ReadFile(staging_ + "/7.8"), "foreign");
  EXPECT_TRUE(PlanFiles().empty());
}

}  // namespace
}  // namespace agent
