/*
 * Runs CleanupMediaplans and CleanupMedia over scratch directories built entry by entry, with a
 * FixedClock pinning the wall time to kNow, and checks both the names left on disk, read with
 * std::filesystem apart from the code under test, and the exact log lines captured around the
 * call. Plan cases are a table of titled Case rows fed through RunPlansCase; media tests cover the
 * 30-day boundary at nanosecond resolution, entry kinds, the keep set, link times, the summary,
 * the real clock and unlistable directories.
 */
#include "storage/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::storage {
namespace {

using agent::testing::LogCapture;
using agent::testing::TempDir;
using agent::testing::WriteFile;

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kHour = 3600 * kSecond;
constexpr std::int64_t kDay = 24 * kHour;
// A wall time with a nanosecond part, so that the age test is exercised
// below whole seconds.
constexpr std::int64_t kNow = 1'700'000'000 * kSecond + 123'456'789;

// Returns the same fixed instant as wall and monotonic time; SleepFor moves both forward.
// CleanupMedia reads only WallNanos, so repeated runs with one clock in a test see one cutoff.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::int64_t now) : now_(now) {}
  std::int64_t WallNanos() override { return now_; }
  std::int64_t MonotonicNanos() override { return now_; }
  void SleepFor(std::chrono::nanoseconds d) override { now_ += d.count(); }

 private:
  std::int64_t now_;
};

// The kinds the cleanups meet: a file, an empty directory that removal deletes, a full one whose
// removal fails with "directory not empty", and a dangling link, described by its own status since
// the link is not followed.
enum class Kind { kFile, kEmptyDir, kFullDir, kDanglingLink };

struct Entry {
  std::string name;
  Kind kind = Kind::kFile;
  // Defaults to kNow itself, split as 1 700 000 000 s and 123 456 789 ns, so an entry given no
  // time is never older than the media limit.
  timespec mtime{kNow / kSecond, kNow % kSecond};
};

// Every caller here leaves t positive, so / and % give a valid nanosecond part; for example Ago(30
// days) is 1 697 408 000 s and 123 456 789 ns, and a negative argument yields a future time.
constexpr timespec Ago(std::int64_t nanos) {
  const std::int64_t t = kNow - nanos;
  return timespec{t / kSecond, t % kSecond};
}

void SetMtime(const std::string& path, timespec mtime) {
  // Access and modification times both get mtime; AT_SYMLINK_NOFOLLOW sets a link's own times,
  // leaving its target alone.
  const timespec times[2] = {mtime, mtime};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Make(const TempDir& dir, const Entry& e) {
  const std::string path = dir.Path(e.name);
  switch (e.kind) {
    case Kind::kFile:
      WriteFile(path, "media");
      break;
    case Kind::kEmptyDir:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      break;
    case Kind::kFullDir:
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
      WriteFile(path + "/inner", "x");
      break;
    case Kind::kDanglingLink:
      ASSERT_EQ(::symlink("no-such-target", path.c_str()), 0) << path;
      break;
  }
  // The time is set last because creating the inner file of a full directory would otherwise move
  // the directory's modification time to the present.
  SetMtime(path, e.mtime);
}

// Names left in dir, sorted; read independently of the code under test.
std::vector<std::string> Remaining(const TempDir& dir) {
  std::vector<std::string> names;
  // directory_iterator skips "." and "..", matching what the listing leaves out.
  for (const auto& de : std::filesystem::directory_iterator(dir.path())) {
    names.push_back(de.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Expected lines name the scratch directory as "$D".
std::vector<std::string> WithDir(std::vector<std::string> lines, const std::string& dir) {
  for (std::string& line : lines) {
    for (std::size_t at; (at = line.find("$D")) != std::string::npos;) line.replace(at, 2, dir);
  }
  return lines;
}

// title labels failures; left holds the expected remaining names, sorted; lines are the expected
// log lines without timestamps, with "$D" standing for the scratch path.
struct Case {
  const char* title;
  std::vector<Entry> entries;
  std::vector<std::string> left;
  std::vector<std::string> lines;
};

const char kPlansStarted[] = "level=DEBUG msg=\"Mediaplans cleanup started\"";
const char kMediaStarted[] = "level=DEBUG msg=\"Media cleanup started\"";

std::string PlansFinished(int skipped, int removed, int failed) {
  return "level=DEBUG msg=\"Mediaplans cleanup finished\" skipped=" + std::to_string(skipped) +
         " removed=" + std::to_string(removed) + " failed=" + std::to_string(failed);
}

std::string MediaFinished(int skipped, int removed, int failed) {
  return "level=DEBUG msg=\"Media cleanup finished\" skipped=" + std::to_string(skipped) +
         " removed=" + std::to_string(removed) + " failed=" + std::to_string(failed);
}

void RunPlansCase(const Case& c) {
  SCOPED_TRACE(c.title);
  TempDir dir;
  for (const Entry& e : c.entries) Make(dir, e);
  // The capture starts only after the entries exist, so the expected lines open with the started
  // event.
  LogCapture log;
  ASSERT_TRUE(CleanupMediaplans(dir.path()).ok());
  EXPECT_EQ(Remaining(dir), c.left);
  EXPECT_EQ(log.LinesWithoutTime(), WithDir(c.lines, dir.path()));
}

TEST(CleanupMediaplansTest, KeepsOnlyTheNewestPlan) {
  // The search already removed "readme" (one part only), but the sweep works from the same
  // snapshot, so its second removal meets ENOENT and is counted failed.
  const std::string gone = " error=\"remove $D/readme: no such file or directory\"";
  // Traces: with 500.900 and 600.x the last name gives prefix 600, so skipped=2 removed=1. "99.1"
  // sorts after "100.1" because '9' > '1', so 99 wins. "60x" fails the integer test, yet "60x.1"
  // starts with "60" and stays. "notes.txt" and "readme" have fewer than three parts and go
  // uncounted, while abc.def stays since no plan was found.
  const Case cases[] = {
      {"two plans",
       {{"500.900.mediaplan"}, {"600.900.mediaplan"}, {"600.960.mediaplan"}},
       {"600.900.mediaplan", "600.960.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=600.960.mediaplan oldest=500.900.mediaplan",
        PlansFinished(2, 1, 0)}},
      {"single plan file",
       {{"600.900.mediaplan"}},
       {"600.900.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=600.900.mediaplan oldest=600.900.mediaplan",
        PlansFinished(1, 0, 0)}},
      {"invalid name removed by the search, then failed by the sweep",
       {{"600.900.mediaplan"}, {"readme"}},
       {"600.900.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=readme oldest=600.900.mediaplan",
        "level=ERROR msg=\"File deleting failed\" path=$D/readme" + gone,
        PlansFinished(1, 0, 1)}},
      {"no valid plan file",
       {{"abc.def.mediaplan"}, {"notes.txt"}, {"readme"}},
       {"abc.def.mediaplan"},
       {kPlansStarted, "level=WARN msg=\"Can't find valid mediaplan file\"",
        PlansFinished(0, 0, 0)}},
      {"byte order, not numeric order",
       {{"100.1.mediaplan"}, {"99.1.mediaplan"}},
       {"99.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=99 newest=99.1.mediaplan oldest=100.1.mediaplan",
        PlansFinished(1, 1, 0)}},
      {"prefix test ignores what follows the prefix",
       {{"59.1.mediaplan"}, {"60.1.mediaplan"}, {"60x.1.mediaplan"}},
       {"60.1.mediaplan", "60x.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=60 newest=60x.1.mediaplan oldest=59.1.mediaplan",
        PlansFinished(2, 1, 0)}},
      {"non-numeric name after the newest plan is swept",
       {{"600.1.mediaplan"}, {"abc.def.mediaplan"}},
       {"600.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=abc.def.mediaplan oldest=600.1.mediaplan",
        PlansFinished(1, 1, 0)}},
      {"interrupted publication twin is swept",
       {{".600.900.mediaplan.tmp"}, {"600.900.mediaplan"}},
       {"600.900.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=600.900.mediaplan "
        "oldest=.600.900.mediaplan.tmp",
        PlansFinished(1, 1, 0)}},
      {"signed prefix kept as written",
       {{"-5.1.mediaplan"}, {"abc.1.mediaplan"}},
       {"-5.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=-5 newest=abc.1.mediaplan oldest=-5.1.mediaplan",
        PlansFinished(1, 1, 0)}},
      {"first part beyond 64 bits is not a plan",
       {{"9223372036854775807.1.mediaplan"}, {"9223372036854775808.1.mediaplan"}},
       {"9223372036854775807.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=9223372036854775807 "
        "newest=9223372036854775808.1.mediaplan oldest=9223372036854775807.1.mediaplan",
        PlansFinished(1, 1, 0)}},
      {"lowest 64-bit value is a plan, one below is not",
       {{"-9223372036854775808.1.mediaplan"}, {"-9223372036854775809.1.mediaplan"}},
       {"-9223372036854775808.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=-9223372036854775808 "
        "newest=-9223372036854775809.1.mediaplan oldest=-9223372036854775808.1.mediaplan",
        PlansFinished(1, 1, 0)}},
      {"sign without digits is not a plan",
       {{"+5.1.mediaplan"}, {"-+5.1.mediaplan"}, {"-.1.mediaplan"}},
       {"+5.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=+5 newest=-.1.mediaplan oldest=+5.1.mediaplan",
        PlansFinished(1, 2, 0)}},
      {"empty directory",
       {},
       {},
       {kPlansStarted, "level=DEBUG msg=\"Directory empty\" path=$D", PlansFinished(0, 0, 0)}},
      {"old empty subdirectory is removed",
       {{"500.1.d", Kind::kEmptyDir}, {"600.1.mediaplan"}},
       {"600.1.mediaplan"},
       {kPlansStarted,
        "level=DEBUG msg=Mediaplan lastTS=600 newest=600.1.mediaplan oldest=500.1.d",
        PlansFinished(1, 1, 0)}},
      {"non-empty subdirectory fails in the search and the sweep",
       {{"600.1.mediaplan"}, {"old", Kind::kFullDir}},
       {"600.1.mediaplan", "old"},
       {kPlansStarted,
        "level=ERROR msg=\"Invalid file deleting failed\" path=$D/old "
        "error=\"remove $D/old: directory not empty\"",
        "level=DEBUG msg=Mediaplan lastTS=600 newest=old oldest=600.1.mediaplan",
        "level=ERROR msg=\"File deleting failed\" path=$D/old "
        "error=\"remove $D/old: directory not empty\"",
        PlansFinished(1, 0, 1)}},
  };
  // In "sign without digits", reverse order meets "-.1" and "-+5.1" first; neither first part
  // parses, so "+5" becomes the prefix and both are swept, removed=2. The full directory "old"
  // fails twice: once as an invalid name in the search, then in the sweep.
  for (const Case& c : cases) RunPlansCase(c);
}

TEST(CleanupMediaTest, RemovesEntriesOlderThanThirtyDays) {
  // The cutoff is kNow minus 2 592 000 s; an entry is removed only when modified strictly before
  // it.
  const std::int64_t kLimit = 30 * kDay;
  // Boundary trace: exactly-30-days equals the cutoff and stays, 30-days-and-1ns is 1 ns before it
  // and goes; epoch goes; future, far-future (13e9 s) and fresh stay, giving skipped=5 removed=3.
  // In the kinds case the empty directory, the dangling link and the dot-named temporary file all
  // go by age alone.
  const Case cases[] = {
      {"age boundary at nanosecond resolution",
       {{"exactly-30-days", Kind::kFile, Ago(kLimit)},
        {"30-days-less-1ns", Kind::kFile, Ago(kLimit - 1)},
        {"30-days-and-1ns", Kind::kFile, Ago(kLimit + 1)},
        {"30-days-and-1s", Kind::kFile, Ago(kLimit + kSecond)},
        {"fresh", Kind::kFile, Ago(0)},
        {"future", Kind::kFile, Ago(-kHour)},
        {"far-future", Kind::kFile, timespec{13'000'000'000, 0}},
        {"epoch", Kind::kFile, timespec{0, 0}}},
       {"30-days-less-1ns", "exactly-30-days", "far-future", "fresh", "future"},
       {kMediaStarted, MediaFinished(5, 3, 0)}},
      {"entries of every kind age alike",
       {{".abc.jpg.tmp", Kind::kFile, Ago(31 * kDay)},
        {"old-empty-dir", Kind::kEmptyDir, Ago(31 * kDay)},
        {"old-link", Kind::kDanglingLink, Ago(31 * kDay)},
        {"fresh-dir", Kind::kFullDir, Ago(kDay)},
        {"fresh-link", Kind::kDanglingLink, Ago(kDay)}},
       {"fresh-dir", "fresh-link"},
       {kMediaStarted, MediaFinished(2, 3, 0)}},
      {"empty directory",
       {},
       {},
       {kMediaStarted, "level=DEBUG msg=\"Directory empty\" path=$D", MediaFinished(0, 0, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir dir;
    for (const Entry& e : c.entries) Make(dir, e);
    FixedClock clock(kNow);
    LogCapture log;
    ASSERT_TRUE(CleanupMedia(dir.path(), clock).ok());
    EXPECT_EQ(Remaining(dir), c.left);
    EXPECT_EQ(log.LinesWithoutTime(), WithDir(c.lines, dir.path()));
  }
}

// The plan in force keeps its media however old their time: a month of the
// same plan, or a clock that jumped ahead, removes nothing that plays.
// Everything else ages as before.
TEST(CleanupMediaTest, KeepSetOutlivesTheAgeRule) {
  TempDir dir;
  Make(dir, {"kept-old.mp4", Kind::kFile, Ago(31 * kDay)});
  Make(dir, {"kept-ancient.jpg", Kind::kFile, timespec{0, 0}});
  Make(dir, {"other-old.mp4", Kind::kFile, Ago(31 * kDay)});
  Make(dir, {"other-fresh.mp4", Kind::kFile, Ago(kDay)});
  // A name that merely begins with a kept one is not kept.
  Make(dir, {"kept-old.mp4.bak", Kind::kFile, Ago(31 * kDay)});
  // Lookup is by exact name: kept-old.mp4.bak shares a prefix yet is removed, not-on-disk.mp4
  // matches nothing, and both kept files survive their age, giving skipped=3 (two kept plus
  // other-fresh) and removed=2.
  KeepSet keep;
  keep.Add("kept-old.mp4");
  keep.Add("kept-ancient.jpg");
  keep.Add("not-on-disk.mp4");
  FixedClock clock(kNow);
  LogCapture log;
  MediaDirSummary summary;
  ASSERT_TRUE(CleanupMedia(dir.path(), clock, &summary, &keep).ok());
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"kept-ancient.jpg", "kept-old.mp4", "other-fresh.mp4"}));
  EXPECT_EQ(log.LinesWithoutTime(), (std::vector<std::string>{kMediaStarted, MediaFinished(3, 2, 0)}));
  // All three survivors are regular files, so the summary counts three.
  EXPECT_EQ(summary.files, 3u);
}

TEST(CleanupMediaTest, LinkAgesByItsOwnTimeNotItsTarget) {
  TempDir dir;
  Make(dir, {"old-target", Kind::kFile, Ago(40 * kDay)});
  // Each link's time is set after its creation and opposite to its target's, so the outcome shows
  // which time the cleanup reads.
  ASSERT_EQ(::symlink("old-target", dir.Path("fresh-link").c_str()), 0);
  SetMtime(dir.Path("fresh-link"), Ago(kDay));
  Make(dir, {"fresh-target", Kind::kFile, Ago(kDay)});
  ASSERT_EQ(::symlink("fresh-target", dir.Path("old-link").c_str()), 0);
  SetMtime(dir.Path("old-link"), Ago(40 * kDay));
  FixedClock clock(kNow);
  LogCapture log;
  ASSERT_TRUE(CleanupMedia(dir.path(), clock).ok());
  // old-target goes by its own age, leaving fresh-link dangling; old-link goes although
  // fresh-target is young.
  EXPECT_EQ(Remaining(dir), (std::vector<std::string>{"fresh-link", "fresh-target"}));
}

TEST(CleanupMediaTest, OldNonEmptyDirectoryFailsOnEveryRun) {
  TempDir dir;
  Make(dir, {"stuck", Kind::kFullDir, Ago(31 * kDay)});
  Make(dir, {"a.jpg", Kind::kFile, Ago(31 * kDay)});
  FixedClock clock(kNow);
  // The first run removes a.jpg and fails on stuck; the second, with only stuck left, repeats the
  // same error with failed=1 and nothing removed, since the clock has not moved and the directory
  // still holds its inner file.
  const std::vector<std::string> first = {
      kMediaStarted,
      "level=ERROR msg=\"File deleting failed\" path=$D/stuck "
      "error=\"remove $D/stuck: directory not empty\"",
      MediaFinished(0, 1, 1)};
  const std::vector<std::string> second = {first[0], first[1], MediaFinished(0, 0, 1)};
  for (const auto& expected : {first, second}) {
    LogCapture log;
    ASSERT_TRUE(CleanupMedia(dir.path(), clock).ok());
    EXPECT_EQ(log.LinesWithoutTime(), WithDir(expected, dir.path()));
    EXPECT_EQ(Remaining(dir), std::vector<std::string>{"stuck"});
  }
}

// The summary counts the regular files left, whatever else the directory
// holds, and what a failed removal leaves stays counted.
TEST(CleanupMediaTest, SummaryOfWhatIsLeft) {
  TempDir dir;
  WriteFile(dir.Path("a.mp4"), std::string(1000, 'a'));
  WriteFile(dir.Path("b.jpg"), std::string(24, 'b'));
  WriteFile(dir.Path("old.mp4"), std::string(500, 'o'));
  SetMtime(dir.Path("old.mp4"), Ago(31 * kDay));
  // The full directory and the link are kept but are not regular files, so only a.mp4 and b.jpg
  // count: 1000 + 24 = 1024 bytes; old.mp4 is removed and not counted.
  Make(dir, {"fresh-dir", Kind::kFullDir, Ago(kDay)});
  ASSERT_EQ(::symlink("a.mp4", dir.Path("link").c_str()), 0);
  FixedClock clock(kNow);
  LogCapture log;
  // Prefilled with 99 so the test sees the summary being overwritten rather than added to.
  MediaDirSummary summary{99, 99};
  ASSERT_TRUE(CleanupMedia(dir.path(), clock, &summary).ok());
  EXPECT_EQ(summary.files, 2u);
  EXPECT_EQ(summary.bytes, 1024u);

  // An unlistable directory leaves the summary as it was.
  ASSERT_FALSE(CleanupMedia(dir.Path("missing"), clock, &summary).ok());
  // The summary is written only after a listing succeeds, so the failed call leaves the earlier 2.
  EXPECT_EQ(summary.files, 2u);
}

TEST(CleanupMediaTest, OnTheRealClockGoesByTheWallTime) {
  TempDir dir;
  WriteFile(dir.Path("fresh"), "x");
  WriteFile(dir.Path("stale"), "x");
  // 31 days before the real wall time lies past the 30-day limit whenever the test runs; fresh
  // carries the time of its creation.
  const std::time_t stale = std::time(nullptr) - 31 * 24 * 3600;
  SetMtime(dir.Path("stale"), timespec{stale, 0});
  LogCapture log;
  ASSERT_TRUE(CleanupMedia(dir.path(), RealClock()).ok());
  EXPECT_EQ(Remaining(dir), std::vector<std::string>{"fresh"});
}

TEST(CleanupTest, UnlistableDirectoryReturnsErrorWithoutFinishing) {
  TempDir dir;
  WriteFile(dir.Path("plain-file"), "x");
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.Path("missing"), "open " + dir.Path("missing") + ": no such file or directory"},
      {dir.Path("plain-file"), "open " + dir.Path("plain-file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    FixedClock clock(kNow);
    LogCapture log;
    const Status media = CleanupMedia(c.path, clock);
    ASSERT_FALSE(media.ok());
    EXPECT_EQ(media.error().message(), c.error);
    const Status plans = CleanupMediaplans(c.path);
    ASSERT_FALSE(plans.ok());
    EXPECT_EQ(plans.error().message(), c.error);
    // Each cleanup logs only its started event before failing at open; no finishing event follows,
    // and plain-file is untouched.
    EXPECT_EQ(log.LinesWithoutTime(), (std::vector<std::string>{kMediaStarted, kPlansStarted}));
  }
  EXPECT_EQ(Remaining(dir), std::vector<std::string>{"plain-file"});
}

}  // namespace
}  // namespace agent::storage
