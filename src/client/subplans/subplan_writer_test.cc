#include "client/subplans/subplan_writer.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/other_fs.h"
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
  Status Fill(std::uint64_t max_bytes = kMaxSubplanBytes, const FileSyncCalls& calls = FileSyncCalls()) {
    return MediaplanFill(state_, plans_, staging_, &files_written_, max_bytes, calls);
  }
  // Log lines and error texts with the random part of staging names in the
  // staging directory shown as "XXXXXX".
  std::string Masked(const std::string& text) const {
    static const std::regex kRandom("(/[-0-9]+\\.[-0-9]+\\.)[A-Za-z0-9]{6}\\b");
    return text.find(staging_) == std::string::npos ? text : std::regex_replace(text, kRandom, "$1XXXXXX");
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines = capture_.LinesWithoutTime();
    for (std::string& line : lines) line = Masked(line);
    return lines;
  }
  std::vector<std::string> StagingFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(staging_)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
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
  for (const auto& c : cases) {
    std::filesystem::remove_all(plans_);
    ASSERT_TRUE(std::filesystem::create_directory(plans_));
    capture_.Clear();
    state_.mediaplan.created = c.created;
    state_.mediaplan.entries = {{c.start, {}}};
    ASSERT_TRUE(Fill().ok());
    EXPECT_EQ(PlanFiles(), std::vector<std::string>{c.stem + ".mediaplan"});
    EXPECT_TRUE(StagingFiles().empty());
    const std::vector<std::string> expected = {
        "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/" + c.stem + ".XXXXXX size=0",
        "level=DEBUG msg=\"Subplan moved\" path=" + plans_ + "/" + c.stem + ".mediaplan",
        "level=DEBUG msg=\"Mediaplan filled\"",
    };
    EXPECT_EQ(Lines(), expected);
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
  EXPECT_EQ(Lines()[0], "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/600.900.XXXXXX size=" +
                           std::to_string(content.size()));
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
  EXPECT_EQ(files_written_, 2u);  // the second replaced the first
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
  EXPECT_EQ(files_written_, 2u);
}

// Files far larger than the write buffer, and a field longer than it, come
// out exactly.
TEST_F(MediaplanFillTest, WritesLargeFilesThroughTheBuffer) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  const std::string long_url = "https://cdn/" + std::string(kSubplanWriteBuffer * 2 + 5, 'x') + ".mp4";
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), std::vector<std::int64_t>(20000, 7)}};
  state_.mediaplan.entries[0].entries[10000] = 8;
  state_.adverts.adverts = {MakeAdvert(7, 1, "https://cdn/seven.mp4", std::string(128, 'a')),
                            MakeAdvert(8, 2, long_url, "h8")};
  ASSERT_TRUE(Fill().ok());
  std::string expected;
  const std::string seven = "7 1 https://cdn/seven.mp4 " + std::string(128, 'a') + "\n";
  for (int i = 0; i < 10000; ++i) expected += seven;
  expected += "8 2 " + long_url + " h8\n";
  for (int i = 0; i < 9999; ++i) expected += seven;
  EXPECT_EQ(ReadFile(plans_ + "/1.2.mediaplan"), expected);
  EXPECT_EQ(Lines().at(0), "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/1.2.XXXXXX size=" +
                              std::to_string(expected.size()));
}

// The total size of one plan's files is checked before anything is
// written: at the bound the plan is written, one byte past it nothing is.
TEST_F(MediaplanFillTest, PlanPastTheSizeBoundWritesNothing) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), {4, 4}}, {Timestamp::LocalFromUnix(3), {4}}};
  state_.adverts.adverts = {MakeAdvert(4, 5, "https://cdn/four.mp4", "h4")};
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
  EXPECT_TRUE(capture_.Lines().empty());
  EXPECT_EQ(files_written_, 0u);
}

// The shipped bound: one advert with a 4 KiB URL named just often enough
// to pass 256 MiB is refused at once, without a byte on disk.
TEST_F(MediaplanFillTest, PlanPastTheShippedBoundIsRefused) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  const std::string url = "https://cdn/" + std::string(4096, 'u') + ".mp4";
  state_.adverts.adverts = {MakeAdvert(1, 1, url, std::string(128, 'a'))};
  const std::uint64_t line = 4 + url.size() + 1 + 128 + 1;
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
  if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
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
  EXPECT_EQ(Masked(staging_full.error().message()), "write " + staging_ + "/1.3.XXXXXX: no space left on device");
  EXPECT_TRUE(StagingFiles().empty());
  EXPECT_EQ(PlanFiles(), std::vector<std::string>{"1.2.mediaplan"});
  EXPECT_EQ(files_written_, 1u);

  // The plans file system runs full while the second file is published.
  ::umount(staging_.c_str());
  state_.mediaplan.created = Timestamp::LocalFromUnix(5);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(2), small}, {Timestamp::LocalFromUnix(3), large}};
  const Status plans_full = Fill();
  ASSERT_FALSE(plans_full.ok());
  EXPECT_NE(plans_full.error().message().find(plans_ + "/5.3.mediaplan: no space left on device"),
            std::string::npos)
      << plans_full.error().message();
  EXPECT_TRUE(StagingFiles().empty());
  EXPECT_EQ(PlanFiles(), (std::vector<std::string>{"1.2.mediaplan", "5.2.mediaplan"}));
  EXPECT_EQ(ReadFile(plans_ + "/5.2.mediaplan").size(), small.size() * line);

  // Once there is room again the same plan is written whole.
  ASSERT_EQ(::unlink((plans_ + "/1.2.mediaplan").c_str()), 0);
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
  EXPECT_EQ(status.error().message(), "open " + plans_ + "/100.2.mediaplan: is a directory");
  EXPECT_TRUE(Exists(plans_ + "/100.1.mediaplan"));
  EXPECT_FALSE(Exists(plans_ + "/100.3.mediaplan"));
  EXPECT_FALSE(Exists(plans_ + "/.100.2.mediaplan.tmp"));
  EXPECT_TRUE(StagingFiles().empty());  // never used again, so removed
  EXPECT_EQ(Lines().back(), "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/100.2.XXXXXX size=0");
  EXPECT_EQ(files_written_, 1u);
}

int progress_calls = 0;
void CountProgress() { ++progress_calls; }

// Writing the files of a plan of many slots shows a supervisor progress
// file by file, as it did when each file was moved on its own.
TEST_F(MediaplanFillTest, ReportsProgressForEveryFile) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(1);
  for (int i = 0; i < 5; ++i) state_.mediaplan.entries.push_back({Timestamp::LocalFromUnix(10 + i), {}});
  progress_calls = 0;
  SetFileProgressHook(&CountProgress);
  const Status filled = Fill();
  SetFileProgressHook(nullptr);
  ASSERT_TRUE(filled.ok()) << filled.error().message();
  EXPECT_GE(progress_calls, 5);
}

// What another user may have put at the names the subplan files would once
// have been staged under (<created>.<start>) is neither used, followed nor
// changed, and does not keep the subplan file from being written.
TEST_F(MediaplanFillTest, PlantedStagingNamesDoNotBlockTheSubplan) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(7);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(8), {1}}, {Timestamp::LocalFromUnix(9), {1}}};
  state_.adverts.adverts = {MakeAdvert(1, 2, "https://cdn/one.mp4", "h1")};
  WriteFile(dir_.Path("victim"), "victim");
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), (staging_ + "/7.8").c_str()), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    WriteFile(staging_ + "/7.9", "foreign");
    ASSERT_EQ(::chown((staging_ + "/7.9").c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::mkfifo((staging_ + "/7.9").c_str(), 0666), 0);
  }
  ASSERT_TRUE(Fill().ok());
  EXPECT_EQ(ReadFile(plans_ + "/7.8.mediaplan"), "1 2 https://cdn/one.mp4 h1\n");
  EXPECT_EQ(ReadFile(plans_ + "/7.9.mediaplan"), "1 2 https://cdn/one.mp4 h1\n");
  EXPECT_EQ(ReadFile(dir_.Path("victim")), "victim");
  std::vector<std::string> left = StagingFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"7.8", "7.9"}));
  if (root) {
    EXPECT_EQ(ReadFile(staging_ + "/7.9"), "foreign");
  }
}

// Staging files that a run cut short left behind under their random names
// are removed when the same plan is written again; those of other plans,
// names of another form and files of other users stay.
TEST_F(MediaplanFillTest, LeftoversOfTheSamePlanAreRemoved) {
  state_.mediaplan.created = Timestamp::LocalFromUnix(-5);
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(6), {}}};
  const std::vector<std::string> removed = {"-5.6.a1B2c3", "-5.-60.ZZZZZZ", "-5.7.000000"};
  const std::vector<std::string> kept = {"-50.6.a1B2c3", "5.6.a1B2c3", "-5.6.a1B2c", "-5.6.a1B2c3d",
                                         "-5.6", "-5.x.a1B2c3", "-5.6.a1B-c3", "other"};
  for (const std::string& name : removed) WriteFile(staging_ + "/" + name, "left");
  for (const std::string& name : kept) WriteFile(staging_ + "/" + name, "kept");
  ASSERT_EQ(::mkdir((staging_ + "/-5.8.dirdir").c_str(), 0755), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    WriteFile(staging_ + "/-5.6.foreig", "foreign");
    ASSERT_EQ(::chown((staging_ + "/-5.6.foreig").c_str(), 65534, 65534), 0);
  }
  ASSERT_TRUE(Fill().ok());
  std::vector<std::string> want = kept;
  want.push_back("-5.8.dirdir");
  if (root) want.push_back("-5.6.foreig");
  std::sort(want.begin(), want.end());
  std::vector<std::string> left = StagingFiles();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, want);
  EXPECT_EQ(PlanFiles(), std::vector<std::string>{"-5.6.mediaplan"});
}

// The two ways the files of a plan reach the twins beside their final
// names, which one flush of the plans directory's file system then makes
// durable: staged on that file system, linked there; staged on another one,
// copied there.
enum class Staging { kSameFs, kOtherFs };

class BatchTest : public MediaplanFillTest, public ::testing::WithParamInterface<Staging> {
 protected:
  void SetUp() override {
    if (GetParam() == Staging::kOtherFs) {
      if (!other_.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
      staging_ = other_.path();
    }
    state_.mediaplan.created = Timestamp::LocalFromUnix(100);
    state_.adverts.adverts = {MakeAdvert(1, 5, "https://cdn/one.mp4", "h1")};
    // The system calls of the batch, counted, each failing where a case says.
    calls_.syncfs = [this](int fd) {
      ++syncs_;
      if (fail_sync_) return errno = EIO, -1;
      return ::syncfs(fd);
    };
    calls_.rename = [this](const char* from, const char* to) {
      // No file is named before its bytes are durable.
      EXPECT_GT(syncs_, 0) << "rename of " << to << " before any flush";
      if (++renames_ == fail_rename_at_) return errno = EIO, -1;
      return ::rename(from, to);
    };
    calls_.fsync_directory = [this](int fd) {
      ++directory_flushes_;
      if (fail_directory_flush_) return errno = EIO, -1;
      return ::fsync(fd);
    };
  }
  // The events of the entry starting at start.
  std::string Filled(const std::string& start) const {
    return "level=DEBUG msg=\"Subplan filled\" path=" + staging_ + "/100." + start + ".XXXXXX size=27";
  }
  std::string Moved(const std::string& start) const {
    return "level=DEBUG msg=\"Subplan moved\" path=" + plans_ + "/100." + start + ".mediaplan";
  }
  testing::OtherFsDir other_;
  FileSyncCalls calls_;
  int syncs_ = 0;
  int renames_ = 0;
  int directory_flushes_ = 0;
  bool fail_sync_ = false;
  int fail_rename_at_ = 0;
  bool fail_directory_flush_ = false;
};

INSTANTIATE_TEST_SUITE_P(Routes, BatchTest, ::testing::Values(Staging::kSameFs, Staging::kOtherFs),
                         [](const ::testing::TestParamInfo<Staging>& info) {
                           return info.param == Staging::kSameFs ? "SameFs" : "OtherFs";
                         });

// Three entries: one flush of their bytes, three renames, one flush of the
// directory; each failure among them ends the writing as a failed move of
// the entry concerned would, and no staging file or twin is left.
TEST_P(BatchTest, EachFailureLeavesWhatItsEntryWouldHave) {
  enum class Fail { kNothing, kBatchFlush, kSecondRename, kDirectoryFlush };
  const std::string line = "1 5 https://cdn/one.mp4 h1\n";
  const struct {
    const char* name;
    Fail fail;
    std::string error;  // after "<op> <path>: "
    std::vector<std::string> files;
    std::vector<std::string> events;
    int directory_flushes;
  } cases[] = {
      {"nothing fails", Fail::kNothing, "",
       {"100.1.mediaplan", "100.2.mediaplan", "100.3.mediaplan"},
       {Filled("1"), Moved("1"), Filled("2"), Moved("2"), Filled("3"), Moved("3"),
        "level=DEBUG msg=\"Mediaplan filled\""},
       1},
      {"the flush of the batch", Fail::kBatchFlush, "syncfs " + plans_ + ": input/output error", {},
       {Filled("1")}, 0},
      {"the rename of the second file", Fail::kSecondRename,
       "rename " + plans_ + "/100.2.mediaplan: input/output error", {"100.1.mediaplan"},
       {Filled("1"), Moved("1"), Filled("2")}, 1},
      {"the flush of the directory", Fail::kDirectoryFlush, "fsync " + plans_ + ": input/output error",
       {"100.1.mediaplan", "100.2.mediaplan", "100.3.mediaplan"},
       {Filled("1"), Moved("1"), Filled("2"), Moved("2"), Filled("3"), Moved("3")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(plans_);
    ASSERT_TRUE(std::filesystem::create_directory(plans_));
    capture_.Clear();
    syncs_ = renames_ = directory_flushes_ = 0;
    fail_sync_ = c.fail == Fail::kBatchFlush;
    fail_rename_at_ = c.fail == Fail::kSecondRename ? 2 : 0;
    fail_directory_flush_ = c.fail == Fail::kDirectoryFlush;
    state_.mediaplan.entries = {{Timestamp::LocalFromUnix(1), {1}},
                                {Timestamp::LocalFromUnix(2), {1}},
                                {Timestamp::LocalFromUnix(3), {1}}};
    const Status filled = Fill(kMaxSubplanBytes, calls_);
    EXPECT_EQ(filled.ok() ? "" : filled.error().message(), c.error);
    EXPECT_EQ(PlanFiles(), c.files);
    for (const std::string& name : c.files) EXPECT_EQ(ReadFile(plans_ + "/" + name), line) << name;
    EXPECT_EQ(Lines(), c.events);
    EXPECT_TRUE(StagingFiles().empty());
    EXPECT_EQ(files_written_, c.files.size());
    EXPECT_EQ(syncs_, 1);
    EXPECT_EQ(directory_flushes_, c.directory_flushes);
  }
}

// Two entries with the same start: the later one's file replaces the
// earlier one's, as if each had been moved in turn. The twin is the name's
// own, so the earlier file is published (with a flush of its own) before
// the later one takes the twin.
TEST_P(BatchTest, SameStartTwiceEndsWithTheLaterFile) {
  state_.adverts.adverts.push_back(MakeAdvert(2, 6, "https://cdn/two.mp4", "h2"));
  state_.mediaplan.entries = {{Timestamp::LocalFromUnix(1), {1}},
                              {Timestamp::LocalFromUnix(1), {2}},
                              {Timestamp::LocalFromUnix(4), {2, 1}}};
  ASSERT_TRUE(Fill(kMaxSubplanBytes, calls_).ok());
  EXPECT_EQ(PlanFiles(), (std::vector<std::string>{"100.1.mediaplan", "100.4.mediaplan"}));
  EXPECT_EQ(ReadFile(plans_ + "/100.1.mediaplan"), "2 6 https://cdn/two.mp4 h2\n");
  EXPECT_EQ(files_written_, 3u);
  EXPECT_EQ(syncs_, 2);
  EXPECT_EQ(directory_flushes_, 1);
  EXPECT_EQ(renames_, 3);
  EXPECT_TRUE(StagingFiles().empty());
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[1], Moved("1"));
  EXPECT_EQ(lines[3], Moved("1"));
  EXPECT_EQ(lines[5], Moved("4"));
}

}  // namespace
}  // namespace agent
