/*
 * Runs MediaplanFill against a temporary directory with separate plans and staging subdirectories.
 * The tests check file names, line content and order, the skipping of fields that would break the
 * reader's format, the size bound, and what is left on disk after a failure. Each test fills
 * state_, calls Fill, then inspects both directories and the log lines LogCapture collected. Cases
 * that need a tmpfs mount or root skip themselves when these are not available.
 */
#include "client/common/subplan_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/small_fs.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using model::Timestamp;
using testing::LogCapture;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

using testing::Exists;

// Only the fields a subplan line uses are set; the rest keep their defaults.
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
  // plans_ and staging_ already name paths inside dir_ here, so each test starts with both
  // directories empty.
  MediaplanFillTest() {
    EXPECT_EQ(::mkdir(plans_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(staging_.c_str(), 0755), 0);
  }
  // max_bytes defaults to the shipped bound, so only the size-bound tests ever reach it.
  Status Fill(std::uint64_t max_bytes = kMaxSubplanBytes) {
    return MediaplanFill(state_, plans_, staging_, &files_written_, max_bytes);
  }
  // Left unsorted: the tests only check that it is empty.
  std::vector<std::string> StagingFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(staging_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
  // Sorted, so that comparisons do not depend on directory iteration order.
  std::vector<std::string> PlanFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(plans_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Declared before plans_ and staging_, so it already exists when their initializers call
  // dir_.Path; moving it below them would break those initializers.
  TempDir dir_;
  std::string plans_ = dir_.Path("plans");
  std::string staging_ = dir_.Path("staging");
  PlanState state_;
  LogCapture capture_;
  // A call that never sets the count leaves 99, which no test expects.
  std::size_t files_written_ = 99;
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
  // Each case starts from an empty plans directory and a cleared log, so files and lines from
  // earlier cases do not leak into its comparison.
  for (const auto& c : cases) {
    std::filesystem::remove_all(plans_);
    ASSERT_TRUE(std::filesystem::create_directory(plans_));
    capture_.Clear();
    state_.mediaplan.created = c.created;
    // An entry that lists no media gives an empty file, hence size=0 in the expected log.
    state_.mediaplan.entries = {{c.start, {}}};
    ASSERT_TRUE(Fill().ok());
    EXPECT_EQ(PlanFiles(), std::vector<std::string>{c.stem + ".mediaplan"});
    // The staging file must be gone once it has been moved to its final name.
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
  // IDs 42, 99, 5, 42: 99 has no advert and gives no line, 5 matches two adverts and gives both in
  // list order, and 42 is listed twice, so its line appears at the start and at the end.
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
  // The logged size is the byte count of the whole file, checked against the expected content.
  EXPECT_EQ(capture_.LinesWithoutTime()[0], "level=DEBUG msg=\"Subplan filled\" path=" + staging_ +
                                                "/600.900 size=" + std::to_string(content.size()));
}

TEST_F(MediaplanFillTest, PlanWithoutEntriesWritesNothing) {
  // A default plan has no entries, so no file is written and only the closing debug line is
  // logged.
  ASSERT_TRUE(Fill().ok());
  EXPECT_TRUE(PlanFiles().empty());
  EXPECT_EQ(capture_.LinesWithoutTime(),
            std::vector<std::string>{"level=DEBUG msg=\"Mediaplan filled\""});
}

TEST_F(MediaplanFillTest, LaterEntryWithSameStartReplacesEarlier) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  // Both entries have stem "1.2", so the second write lands under the same final name; the counter
  // still counts both writes.
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), {1}},
                              {Timestamp::LocalFromUnix(2), {2}}};
  state_.adverts.adverts = {MakeAdvert(1, 1, "u1", "h1"), MakeAdvert(2, 2, "u2", "h2")};
  ASSERT_TRUE(Fill().ok());
  EXPECT_EQ(files_written_, 2u);  // the second replaced the first
  EXPECT_EQ(PlanFiles(), std::vector<std::string>{"1.2.mediaplan"});
  EXPECT_EQ(ReadFile(plans_ + "/1.2.mediaplan"), "2 2 u2 h2\n");
}

// Fields that would split or merge lines for the reader give no line.
TEST_F(MediaplanFillTest, SkipsLinesThatWouldBreakTheFormat) {
  // Each case breaks one field: empty, a space, a line feed, a tab, a NUL byte (built with an
  // explicit length so the string keeps it), DEL, or a carriage return.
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
    // Casting -3 to uint64 gives the advert the signed listed ID -3 matches; the warning shows MID
    // as the listed signed value.
    state_.adverts.adverts = {MakeAdvert(static_cast<std::uint64_t>(-3), 4, c.url, c.hash),
                              MakeAdvert(8, 5, "https://cdn/ok.mp4", "ok")};
    ASSERT_TRUE(Fill().ok());
    EXPECT_EQ(ReadFile(plans_ + "/10.20.mediaplan"), "8 5 https://cdn/ok.mp4 ok\n")
        << "URL " << c.url << " hash " << c.hash;
    const std::vector<std::string> lines = capture_.LinesWithoutTime();
    ASSERT_GE(lines.size(), 2u);
    // The warning comes first because all lines are built before the staging file is created and
    // logged.
    EXPECT_EQ(lines[0], "level=WARN msg=\"Subplan line skipped\" MID=-3 CID=4");
    EXPECT_EQ(lines[1].rfind("level=DEBUG msg=\"Subplan filled\"", 0), 0u);
  }
}

// A hash that holds "/" or is "." or ".." can never name a filed media file
// and would lead a reader joining <files>/<hash><ext> out of the media
// directory: no line. Dots elsewhere are harmless.
TEST_F(MediaplanFillTest, SkipsHashesThatCannotNameAMediaFile) {
  const struct {
    std::string hash;
    bool line;
  } cases[] = {
      {".", false},      {"..", false},  {"/", false},     {"../../etc/passwd", false},
      {"a/b", false},    {"abc/", false}, {"/abc", false},  {"...", true},
      {".hidden", true}, {"a..b", true},  {"..a", true},    {std::string(128, 'f'), true},
  };
  state_.mediaplan.created = Timestamp::LocalFromUnix(10);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(20), {3}}};
  for (const auto& c : cases) {
    capture_.Clear();
    state_.adverts.adverts = {MakeAdvert(3, 4, "https://cdn/x.mp4", c.hash)};
    ASSERT_TRUE(Fill().ok()) << c.hash;
    // The entry still gets a file, which is empty when its only advert was skipped.
    const std::string content = ReadFile(plans_ + "/10.20.mediaplan");
    if (c.line) {
      EXPECT_EQ(content, "3 4 https://cdn/x.mp4 " + c.hash + "\n");
    } else {
      EXPECT_EQ(content, "") << c.hash;
      EXPECT_EQ(capture_.LinesWithoutTime().at(0), "level=WARN msg=\"Subplan line skipped\" MID=3 CID=4")
          << c.hash;
    }
  }
}

// Lines are written each time an ID is listed; a skipped advert is reported
// once per plan, however often it is listed.
TEST_F(MediaplanFillTest, RepeatedListingsRepeatLinesButNotWarnings) {
  // Entry 2 lists 5, 6, 5, 6: each 6 matches the bad advert (skipped) and the good one with
  // campaign 3, so four lines come out; entry 3 adds two more, yet the campaign 2 warning must
  // appear once.
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), {5, 6, 5, 6}},
                              {Timestamp::LocalFromUnix(3), {6, 5}}};
  state_.adverts.adverts = {MakeAdvert(5, 1, "u5", "h5"), MakeAdvert(6, 2, "bad url", "h6"),
                            MakeAdvert(6, 3, "u6", "h6")};
  ASSERT_TRUE(Fill().ok());
  EXPECT_EQ(ReadFile(plans_ + "/1.2.mediaplan"), "5 1 u5 h5\n6 3 u6 h6\n5 1 u5 h5\n6 3 u6 h6\n");
  EXPECT_EQ(ReadFile(plans_ + "/1.3.mediaplan"), "6 3 u6 h6\n5 1 u5 h5\n");
  const std::vector<std::string> lines = capture_.LinesWithoutTime();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "level=WARN msg=\"Subplan line skipped\" MID=6 CID=2"), 1);
  // One file per entry, two entries.
  EXPECT_EQ(files_written_, 2u);
}

// Files far larger than the write buffer, and a field longer than it, come
// out exactly.
TEST_F(MediaplanFillTest, WritesLargeFilesThroughTheBuffer) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  // The URL exceeds twice the write buffer, so one field spans several buffer fills; 20000
  // listings of 7 with an 8 at index 10000 check that order holds across many flushes.
  const std::string long_url = "https://cdn/" + std::string(kSubplanWriteBuffer * 2 + 5, 'x') + ".mp4";
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), std::vector<std::int64_t>(20000, 7)}};
  state_.mediaplan.entries[0].entries[10000] = 8;
  state_.adverts.adverts = {MakeAdvert(7, 1, "https://cdn/seven.mp4", std::string(128, 'a')),
                            MakeAdvert(8, 2, long_url, "h8")};
  ASSERT_TRUE(Fill().ok());
  std::string expected;
  const std::string seven = "7 1 https://cdn/seven.mp4 " + std::string(128, 'a') + "\n";
  // 10000 lines of 7 come before the 8 and 9999 after it, 20000 lines in all.
  for (int i = 0; i < 10000; ++i) expected += seven;
  expected += "8 2 " + long_url + " h8\n";
  for (int i = 0; i < 9999; ++i) expected += seven;
  EXPECT_EQ(ReadFile(plans_ + "/1.2.mediaplan"), expected);
  EXPECT_EQ(capture_.LinesWithoutTime().at(0), "level=DEBUG msg=\"Subplan filled\" path=" + staging_ +
                                                   "/1.2 size=" + std::to_string(expected.size()));
}

// The total size of one plan's files is checked before anything is
// written: at the bound the plan is written, one byte past it nothing is.
TEST_F(MediaplanFillTest, PlanPastTheSizeBoundWritesNothing) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), {4, 4}}, {Timestamp::LocalFromUnix(3), {4}}};
  state_.adverts.adverts = {MakeAdvert(4, 5, "https://cdn/four.mp4", "h4")};
  // Entry 2 lists 4 twice and entry 3 once, so the plan totals three equal lines: a bound of
  // exactly 3 * line passes, 3 * line - 1 is refused.
  const std::uint64_t line = std::string("4 5 https://cdn/four.mp4 h4\n").size();
  ASSERT_TRUE(Fill(3 * line).ok());
  EXPECT_EQ(PlanFiles(), (std::vector<std::string>{"1.2.mediaplan", "1.3.mediaplan"}));

  std::filesystem::remove_all(plans_);
  ASSERT_TRUE(std::filesystem::create_directory(plans_));
  capture_.Clear();
  const Status refused = Fill(3 * line - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "subplan files of the plan would hold more than the limit of " +
                                           std::to_string(3 * line - 1) + " bytes");
  EXPECT_TRUE(PlanFiles().empty());
  EXPECT_TRUE(StagingFiles().empty());
  // Not even a debug line is expected, since the refusal comes before any staging file exists.
  EXPECT_TRUE(capture_.Lines().empty());
  // The refused call still sets the counter, to zero.
  EXPECT_EQ(files_written_, 0u);
}

// The shipped bound: one advert with a 4 KiB URL named just often enough
// to pass 256 MiB is refused at once, without a byte on disk.
TEST_F(MediaplanFillTest, PlanPastTheShippedBoundIsRefused) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  const std::string url = "https://cdn/" + std::string(4096, 'u') + ".mp4";
  state_.adverts.adverts = {MakeAdvert(1, 1, url, std::string(128, 'a'))};
  // The line is "1 1 " (4 bytes), the URL, a space, the 128-byte hash and a line feed.
  const std::uint64_t line = 4 + url.size() + 1 + 128 + 1;
  // The first entry fills the bound with as many whole lines as fit; the second entry's single
  // line takes the plan past it.
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), std::vector<std::int64_t>(kMaxSubplanBytes / line, 1)},
                              {Timestamp::LocalFromUnix(3), {1}}};
  const Status refused = Fill();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "subplan files of the plan would hold more than the limit of 268435456 bytes");
  EXPECT_TRUE(PlanFiles().empty());
  EXPECT_TRUE(StagingFiles().empty());
}

// A full disk under the staging files or under the plans directory ends
// the pass with the error and leaves no partial file: no staging file, no
// twin, nothing under a final name. Each directory gets a small tmpfs of
// its own.
TEST_F(MediaplanFillTest, FullDiskLeavesNoPartialFile) {
  std::string why;
  // Mounting needs privileges the test environment may lack, so the test is skipped rather than
  // failed.
  if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  // 64 KiB per directory: an 8 KiB file fits, a 200 KiB one cannot.
  ASSERT_TRUE(testing::MountSmallTmpfs(staging_, 64 << 10).ok());
  ASSERT_TRUE(testing::MountSmallTmpfs(plans_, 64 << 10).ok());
  const std::string hash(128, 'c');
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  state_.adverts.adverts = {MakeAdvert(9, 1, "https://cdn/nine.mp4", hash)};
  const std::size_t line = std::string("9 1 https://cdn/nine.mp4 \n").size() + hash.size();
  const std::vector<std::int64_t> small(8 * 1024 / line, 9);  // about 8 KiB
  const std::vector<std::int64_t> large(200 * 1024 / line, 9);  // about 200 KiB

  // The staging file system runs full while the second entry is written.
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), small}, {Timestamp::LocalFromUnix(3), large}};
  const Status staging_full = Fill();
  ASSERT_FALSE(staging_full.ok());
  EXPECT_EQ(staging_full.error().message(), "write " + staging_ + "/1.3: no space left on device");
  // The failed entry's staging file must be removed, while the first entry's file stays published.
  EXPECT_TRUE(StagingFiles().empty());
  EXPECT_EQ(PlanFiles(), std::vector<std::string>{"1.2.mediaplan"});
  EXPECT_EQ(files_written_, 1u);

  // The plans file system runs full while the second file is published.
  ::umount(staging_.c_str());
  // Staging is back on the ordinary directory, and created 5 gives new names, so it is the plans
  // tmpfs, already holding 1.2.mediaplan, that runs full on the larger second file.
  state_.mediaplan.created = Timestamp::LocalFromUnix(5);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), small}, {Timestamp::LocalFromUnix(3), large}};
  const Status plans_full = Fill();
  ASSERT_FALSE(plans_full.ok());
  EXPECT_NE(plans_full.error().message().find(plans_ + "/5.3.mediaplan: no space left on device"),
            std::string::npos)
      << plans_full.error().message();
  EXPECT_TRUE(StagingFiles().empty());
  // The first file of each run stays, and nothing appears under 5.3.mediaplan.
  EXPECT_EQ(PlanFiles(), (std::vector<std::string>{"1.2.mediaplan", "5.2.mediaplan"}));
  // The surviving file is whole: exactly one line per listing.
  EXPECT_EQ(ReadFile(plans_ + "/5.2.mediaplan").size(), small.size() * line);

  // Once there is room again the same plan is written whole.
  ASSERT_EQ(::unlink((plans_ + "/1.2.mediaplan").c_str()), 0);
  // With 1.2.mediaplan gone, two small files fit beside 5.2.mediaplan, which is replaced by the
  // rewrite.
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), small}, {Timestamp::LocalFromUnix(3), small}};
  ASSERT_TRUE(Fill().ok());
  EXPECT_EQ(PlanFiles(), (std::vector<std::string>{"5.2.mediaplan", "5.3.mediaplan"}));
  ::umount(plans_.c_str());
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
  // A directory that holds a file cannot be replaced by a rename, so the second entry fails and
  // the third is never reached.
  EXPECT_EQ(status.error().message(), "rename " + plans_ + "/100.2.mediaplan: is a directory");
  EXPECT_TRUE(Exists(plans_ + "/100.1.mediaplan"));
  EXPECT_FALSE(Exists(plans_ + "/100.3.mediaplan"));
  // No hidden temporary twin may remain in the plans directory either.
  EXPECT_FALSE(Exists(plans_ + "/.100.2.mediaplan.tmp"));
  EXPECT_FALSE(Exists(staging_ + "/100.2"));  // never used again, so removed
  // The last log line is the second entry's fill; no "Subplan moved" follows it.
  EXPECT_EQ(capture_.LinesWithoutTime().back(),
            "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/100.2 size=0");
  // Only the first entry was published.
  EXPECT_EQ(files_written_, 1u);
}

TEST_F(MediaplanFillTest, StagingPathPlantedByOthersIsAnError) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(7);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(8), {}}};
  WriteFile(dir_.Path("victim"), "victim");
  // A symlink at the staging name must make the open fail, not write through it into victim.
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), (staging_ + "/7.8").c_str()), 0);
  const Status linked = Fill();
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(),
            "open " + staging_ + "/7.8: too many levels of symbolic links");
  // The link's target keeps its old content.
  EXPECT_EQ(ReadFile(dir_.Path("victim")), "victim");
  EXPECT_TRUE(PlanFiles().empty());

  // Giving the staging file to another owner needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  ASSERT_EQ(::unlink((staging_ + "/7.8").c_str()), 0);
  WriteFile(staging_ + "/7.8", "foreign");
  ASSERT_EQ(::chown((staging_ + "/7.8").c_str(), 65534, 65534), 0);
  const Status foreign = Fill();
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().message(), "open " + staging_ + "/7.8: owned by another user");
  // The foreign file is left as it was, and nothing is published.
  EXPECT_EQ(ReadFile(staging_ + "/7.8"), "foreign");
  EXPECT_TRUE(PlanFiles().empty());
}

}  // namespace
}  // namespace agent
