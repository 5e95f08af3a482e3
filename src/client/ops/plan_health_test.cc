#include "client/ops/plan_health.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ops/clock_offset.h"
#include "client/ops/plan_media.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::LogCapture;
using testing::ManualClock;
using testing::TempDir;
using testing::WriteFile;

const std::string kHashA(128, 'a');
const std::string kHashB(128, 'b');
const std::string kHashC(128, 'c');

model::Advert Ad(std::uint64_t id, std::int64_t campaign, const std::string& hash, const std::string& url) {
  model::Advert ad;
  ad.id = id;
  ad.campaign = campaign;
  ad.hash = hash;
  ad.url = url;
  return ad;
}

model::Entry Slot(std::int64_t start, std::vector<std::int64_t> ids) {
  model::Entry entry;
  entry.start = model::Timestamp::LocalFromUnix(start);
  entry.entries = std::move(ids);
  return entry;
}

// Plan 7 of three slots naming media 1 and 2, and 9 that no advert carries.
PlanState TwoMediaPlan() {
  PlanState state;
  state.mediaplan.id = 7;
  state.mediaplan.created = model::Timestamp::LocalFromUnix(600);
  state.mediaplan.entries = {Slot(900, {2, 9}), Slot(960, {1, 2}), Slot(1020, {1, 9})};
  state.adverts.adverts = {Ad(1, 10, kHashA, "https://cdn.test/a.mp4"), Ad(2, 20, kHashB, "https://cdn.test/b.jpg"),
                           Ad(3, 30, kHashC, "https://cdn.test/c.mp4")};
  return state;
}

std::vector<std::string> Names(const PlanMedia& plan) {
  std::vector<std::string> names;
  for (const PlanMediaItem& item : plan.media) names.push_back(item.name);
  return names;
}

TEST(PlanMediaTest, PlanInForceNamesEachMediaOnce) {
  const PlanMedia plan = PlanMediaOf(TwoMediaPlan());
  EXPECT_EQ(plan.plan_id, 7u);
  EXPECT_EQ(plan.slots, 3u);
  EXPECT_EQ(Names(plan), (std::vector<std::string>{kHashB + ".jpg", kHashA + ".mp4"}));
  EXPECT_EQ(plan.media[0].first_start, 900);
  EXPECT_EQ(plan.media[1].first_start, 960);
  EXPECT_EQ(plan.unadvertised, std::vector<std::int64_t>{9});
  EXPECT_EQ(plan.subplans,
            (std::vector<std::string>{"600.900.mediaplan", "600.960.mediaplan", "600.1020.mediaplan"}));
  EXPECT_TRUE(plan.keep.Contains(kHashA + ".mp4"));
  EXPECT_TRUE(plan.keep.Contains(kHashB + ".jpg"));
  EXPECT_FALSE(plan.keep.Contains(kHashC + ".mp4"));  // advertised, not named
}

// Two adverts with one ID: the loader queues the last, so that one is
// checked on disk; the files of both are kept. A hash that cannot name a
// file names none.
TEST(PlanMediaTest, SharedIdKeepsEveryAdvertsFileAndChecksTheQueuedOne) {
  PlanState state;
  state.mediaplan.entries = {Slot(1, {4, 5})};
  state.adverts.adverts = {Ad(4, 1, kHashA, "u/a.mp4"), Ad(4, 2, kHashB, "u/b.mp4"), Ad(5, 3, "../x", "u/c")};
  const PlanMedia plan = PlanMediaOf(state);
  EXPECT_EQ(Names(plan), std::vector<std::string>{kHashB + ".mp4"});
  EXPECT_TRUE(plan.keep.Contains(kHashA + ".mp4"));
  EXPECT_TRUE(plan.keep.Contains(kHashB + ".mp4"));
  EXPECT_EQ(plan.keep.size(), 2u);
  EXPECT_TRUE(plan.unadvertised.empty());
}

TEST(PlanMediaTest, OneMediaInAHundredThousandSlotsIsOneItem) {
  PlanState state;
  state.adverts.adverts = {Ad(1, 10, kHashA, "https://cdn.test/a.mp4")};
  for (int i = 0; i < 100'000; ++i) state.mediaplan.entries.push_back(Slot(100'000 - i, {1}));
  const PlanMedia plan = PlanMediaOf(state);
  ASSERT_EQ(plan.media.size(), 1u);
  EXPECT_EQ(plan.media[0].first_start, 1);
  EXPECT_EQ(plan.subplans.size(), 100'000u);
  EXPECT_EQ(plan.keep.size(), 1u);
}

TEST(PlanMediaTest, LacksAdvertsWhenAnyNamedIdHasNone) {
  PlanState state = TwoMediaPlan();
  EXPECT_TRUE(PlanLacksAdverts(state));
  state.adverts.adverts.push_back(Ad(9, 90, kHashC, "u/z"));
  EXPECT_FALSE(PlanLacksAdverts(state));
}

// Before the first plan, the subplan files of the newest plan on disk say
// what is in force; an older plan's files and other names say nothing.
TEST(PlanMediaTest, SubplanFilesOnDiskNameTheLastPlansMedia) {
  TempDir plans;
  WriteFile(plans.Path("600.900.mediaplan"), "1 10 https://cdn.test/a.mp4 " + kHashA + "\n");
  WriteFile(plans.Path("600.960.mediaplan"),
            "2 20 https://cdn.test/b.jpg?v=1.2 " + kHashB + "\n1 10 https://cdn.test/a.mp4 " + kHashA + "\n");
  WriteFile(plans.Path("600.1020.mediaplan"), "");
  WriteFile(plans.Path("500.900.mediaplan"), "3 30 https://cdn.test/c.mp4 " + kHashC + "\n");
  LogCapture log;
  const PlanMedia plan = PlanMediaOnDisk(plans.path());
  EXPECT_EQ(Names(plan), (std::vector<std::string>{kHashA + ".mp4", kHashB + ".2"}));
  EXPECT_EQ(plan.media[1].advert.url, "https://cdn.test/b.jpg?v=1.2");
  EXPECT_EQ(plan.media[1].advert.campaign, 20);
  EXPECT_EQ(plan.slots, 3u);
  EXPECT_FALSE(plan.keep.Contains(kHashC + ".mp4"));
  EXPECT_TRUE(log.Lines().empty());
}

// A file that cannot be read or parsed names nothing and says so; the
// other files still count.
TEST(PlanMediaTest, UnreadableSubplanFileNamesNothingAndSaysSo) {
  const std::string good = "1 10 https://cdn.test/a.mp4 " + kHashA + "\n";
  const struct {
    const char* title;
    std::string content;
    std::string error;
  } cases[] = {
      {"no line feed at the end", "2 20 u/b.jpg " + kHashB, "line 1: no line feed at its end"},
      {"three fields", "2 20 " + kHashB + "\n", "line 1: fewer than four fields"},
      {"five fields", "2 20 u/b.jpg " + kHashB + " extra\n", "line 1: more than four fields"},
      {"a word for an ID", "two 20 u/b.jpg " + kHashB + "\n", "line 1: an ID or campaign that is not a decimal number"},
      {"an empty field", good + "2  u/b.jpg " + kHashB + "\n", "line 2: an empty field"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    TempDir plans;
    WriteFile(plans.Path("600.900.mediaplan"), good);
    WriteFile(plans.Path("600.960.mediaplan"), c.content);
    LogCapture log;
    const PlanMedia plan = PlanMediaOnDisk(plans.path());
    EXPECT_EQ(Names(plan), std::vector<std::string>{kHashA + ".mp4"});
    const std::string path = plans.Path("600.960.mediaplan");
    EXPECT_EQ(log.LinesWithoutTime(), std::vector<std::string>{"level=WARN msg=\"Subplan file unreadable\" path=" +
                                                               path + " error=\"parse " + path + ": " + c.error + "\""});
  }
  // A file that cannot be opened at all: a directory by that name.
  TempDir plans;
  ASSERT_EQ(::mkdir(plans.Path("600.900.mediaplan").c_str(), 0755), 0);
  LogCapture log;
  EXPECT_EQ(PlanMediaOnDisk(plans.path()).keep.size(), 0u);
  EXPECT_EQ(log.Lines().size(), 1u);
}

// A plan check against a media directory and a plans directory, with the
// loader and subplan writer replaced by records of their calls.
class PlanHealthTest : public ::testing::Test {
 protected:
  PlanHealthTest() {
    EXPECT_EQ(::mkdir(files_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(plans_.c_str(), 0755), 0);
  }

  PlanHealth& Health() {
    if (!health_) {
      health_ = std::make_unique<PlanHealth>(PlanHealthParts{
          clock_, metrics_, [this] { return queued_; }, [this](const PlanState& s) { requeued_.push_back(s); },
          [this] {
            ++subplan_writes_;
            for (const char* name : {"600.900.mediaplan", "600.960.mediaplan", "600.1020.mediaplan"}) {
              WriteFile(plans_ + "/" + name, "");
            }
            return Ok();
          },
          [this] { return window_open_; }});
    }
    return *health_;
  }
  void FileAll() {
    WriteFile(files_ + "/" + kHashA + ".mp4", "a");
    WriteFile(files_ + "/" + kHashB + ".jpg", "b");
  }

  TempDir dir_;
  std::string files_ = dir_.Path("files");
  std::string plans_ = dir_.Path("plans");
  ManualClock clock_;
  metrics::Recorder metrics_{"1.0.2", clock_};
  std::vector<QueuedItemState> queued_;
  std::vector<PlanState> requeued_;
  int subplan_writes_ = 0;
  bool window_open_ = true;
  std::unique_ptr<PlanHealth> health_;
};

TEST_F(PlanHealthTest, AdoptionSaysWhatThePlanNamesAndLacks) {
  WriteFile(files_ + "/" + kHashA + ".mp4", "a");
  LogCapture log(log::Level::kInfo);
  Health().PlanQueued(TwoMediaPlan(), files_);
  EXPECT_EQ(log.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Mediaplan adopted\" ID=7 slots=3 media=2 filed=1 unadvertised=1",
                "level=WARN msg=\"Media has no advert\" ID=7 MID=9"}));
  EXPECT_EQ(metrics_.figures().plan_media, 2u);
  EXPECT_EQ(metrics_.figures().plan_media_missing, 1u);
}

// A media file deleted under the agent, and one replaced by a directory,
// are queued again at the next check, a minute on; the check before that
// minute does nothing.
TEST_F(PlanHealthTest, MissingMediaIsQueuedAgainOnceAMinute) {
  FileAll();
  Health().PlanQueued(TwoMediaPlan(), files_);
  LogCapture log(log::Level::kInfo);
  Health().CheckIfDue(files_, plans_);
  EXPECT_TRUE(log.Lines().empty());
  clock_.Advance(kPlanCheckInterval);
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(log.LinesWithoutTime(), std::vector<std::string>{"level=INFO msg=\"Mediaplan complete\" ID=7 media=2"});
  EXPECT_TRUE(requeued_.empty());

  ASSERT_EQ(::unlink((files_ + "/" + kHashA + ".mp4").c_str()), 0);
  ASSERT_EQ(::unlink((files_ + "/" + kHashB + ".jpg").c_str()), 0);
  ASSERT_EQ(::mkdir((files_ + "/" + kHashB + ".jpg").c_str(), 0755), 0);
  log.Clear();
  clock_.Advance(kPlanCheckInterval - std::chrono::seconds(1));
  Health().CheckIfDue(files_, plans_);
  EXPECT_TRUE(requeued_.empty());
  clock_.Advance(std::chrono::seconds(1));
  Health().CheckIfDue(files_, plans_);
  ASSERT_EQ(requeued_.size(), 1u);
  // Both, in the plan's order, each at its earliest start.
  const PlanState& again = requeued_[0];
  ASSERT_EQ(again.adverts.adverts.size(), 2u);
  EXPECT_EQ(again.adverts.adverts[0].id, 2u);
  EXPECT_EQ(again.adverts.adverts[1].id, 1u);
  ASSERT_EQ(again.mediaplan.entries.size(), 2u);
  EXPECT_EQ(again.mediaplan.entries[0].start.Unix(), 900);
  EXPECT_EQ(again.mediaplan.entries[0].entries, std::vector<std::int64_t>{2});
  // The directory is gone, so the loader can file the media there.
  struct stat st;
  EXPECT_NE(::lstat((files_ + "/" + kHashB + ".jpg").c_str(), &st), 0);
  EXPECT_EQ(log.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Media files missing, queued again\" count=2 MID=2 reason=\"not a regular file\" "
                "files=\"" + kHashB + ".jpg " + kHashA + ".mp4\"",
                "level=INFO msg=\"Mediaplan incomplete\" ID=7 missing=2 media=2 "
                "first=\"2: not a regular file, queued again; 1: lost, queued again\""}));
  EXPECT_EQ(metrics_.figures().media_repairs, 2u);
  EXPECT_EQ(metrics_.figures().plan_media_missing, 2u);
}

// Media still in the loader's queue are missing for a reason the report
// gives, and are not repaired: the loader has them.
TEST_F(PlanHealthTest, QueuedMediaAreReportedWithTheirReasonNotRepaired) {
  Health().PlanQueued(TwoMediaPlan(), files_);
  queued_ = {{1, 3,
              clock_.MonotonicNanos() + std::chrono::nanoseconds(std::chrono::minutes(5)).count() +
                  kPlanCheckInterval.count(),
              "Loading failed: get https://cdn/1.mp4: status 404"},
             {2, 0, 0, ""}};
  LogCapture log(log::Level::kInfo);
  clock_.Advance(kPlanCheckInterval);
  window_open_ = false;
  Health().CheckIfDue(files_, plans_);
  EXPECT_TRUE(requeued_.empty());
  EXPECT_EQ(log.LinesWithoutTime(),
            std::vector<std::string>{"level=INFO msg=\"Mediaplan incomplete\" ID=7 missing=2 media=2 "
                                     "first=\"2: outside the download window; 1: waiting after 3 failures "
                                     "until 2023-11-14T22:19:20Z (last error: Loading failed: get "
                                     "https://cdn/1.mp4: status 404)\""});
  // At most every ten minutes while media are missing; complete once.
  log.Clear();
  for (int i = 0; i < 9; ++i) {
    clock_.Advance(kPlanCheckInterval);
    Health().CheckIfDue(files_, plans_);
  }
  EXPECT_TRUE(log.Lines().empty());
  clock_.Advance(kPlanCheckInterval);
  queued_[0].retry_at = 0;
  window_open_ = true;
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(log.LinesWithoutTime(),
            std::vector<std::string>{"level=INFO msg=\"Mediaplan incomplete\" ID=7 missing=2 media=2 "
                                     "first=\"2: queued; 1: failing, 3 failures in a row (last error: Loading "
                                     "failed: get https://cdn/1.mp4: status 404)\""});
  log.Clear();
  // A download that did not fit: no space is its reason.
  queued_[0].last_error = "No room for media: needed=33554432 free=8388608";
  clock_.Advance(std::chrono::minutes(10));
  Health().CheckIfDue(files_, plans_);
  ASSERT_EQ(log.LinesWithoutTime().size(), 1u);
  EXPECT_NE(log.LinesWithoutTime()[0].find("1: no space, tried again at "), std::string::npos)
      << log.LinesWithoutTime()[0];
  log.Clear();
  queued_.clear();
  FileAll();
  for (int i = 0; i < 2; ++i) {
    clock_.Advance(kPlanCheckInterval);
    Health().CheckIfDue(files_, plans_);
  }
  EXPECT_EQ(log.LinesWithoutTime(), std::vector<std::string>{"level=INFO msg=\"Mediaplan complete\" ID=7 media=2"});
  EXPECT_EQ(metrics_.figures().plan_media_missing, 0u);
}

// A subplan file of the plan in force deleted under the agent is written
// again, once its files were written in this run and while that plan is
// the current one.
TEST_F(PlanHealthTest, MissingSubplanFileIsWrittenAgain) {
  FileAll();
  Health().PlanQueued(TwoMediaPlan(), files_);
  clock_.Advance(kPlanCheckInterval);
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(subplan_writes_, 0);  // not written yet: nothing to repair

  Health().SubplansWritten(true);
  for (const char* name : {"600.900.mediaplan", "600.960.mediaplan", "600.1020.mediaplan"}) {
    WriteFile(plans_ + "/" + name, "");
  }
  clock_.Advance(kPlanCheckInterval);
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(subplan_writes_, 0);

  ASSERT_EQ(::unlink((plans_ + "/600.960.mediaplan").c_str()), 0);
  LogCapture log(log::Level::kInfo);
  clock_.Advance(kPlanCheckInterval);
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(subplan_writes_, 1);
  EXPECT_EQ(log.LinesWithoutTime(), std::vector<std::string>{"level=INFO msg=\"Subplan files missing, written "
                                                             "again\" count=1 file=600.960.mediaplan"});
  EXPECT_EQ(metrics_.figures().subplan_repairs, 1u);

  // A newer plan adopted without its media queued: the old plan's files
  // are not written again under its name.
  Health().PlanAdopted();
  ASSERT_EQ(::unlink((plans_ + "/600.960.mediaplan").c_str()), 0);
  clock_.Advance(kPlanCheckInterval);
  Health().CheckIfDue(files_, plans_);
  EXPECT_EQ(subplan_writes_, 1);
}

// The keep set is the plan in force's once there is one; before, that of
// the subplan files on disk, read anew each time.
TEST_F(PlanHealthTest, KeepSetFollowsThePlanInForce) {
  WriteFile(plans_ + "/500.900.mediaplan", "3 30 https://cdn.test/c.mp4 " + kHashC + "\n");
  EXPECT_TRUE(Health().Keep(plans_).Contains(kHashC + ".mp4"));
  EXPECT_FALSE(Health().Keep(plans_).Contains(kHashA + ".mp4"));
  WriteFile(plans_ + "/500.900.mediaplan", "1 10 https://cdn.test/a.mp4 " + kHashA + "\n");
  EXPECT_TRUE(Health().Keep(plans_).Contains(kHashA + ".mp4"));
  Health().PlanQueued(TwoMediaPlan(), files_);
  const storage::KeepSet& keep = Health().Keep(plans_);
  EXPECT_TRUE(keep.Contains(kHashA + ".mp4"));
  EXPECT_TRUE(keep.Contains(kHashB + ".jpg"));
  EXPECT_FALSE(keep.Contains(kHashC + ".mp4"));
}

// One WARN when the device's clock passes five minutes from the plan
// service's, one INFO when it is back; the metric follows every answer.
TEST(ClockOffsetTest, WarnsOncePastTheBoundAndSaysWhenBack) {
  ManualClock clock;
  metrics::Recorder metrics("1.0.2", clock);
  ClockOffsetWatch watch(metrics);
  const std::int64_t service = 1'700'000'000;
  const std::string date = "Tue, 14 Nov 2023 22:13:20 GMT";
  const std::int64_t second = 1'000'000'000;
  LogCapture log(log::Level::kInfo);
  watch.Answered(date, (service + 300) * second);  // at the bound: fine
  watch.Answered("", (service + 9999) * second);   // no Date: nothing
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(metrics.figures().clock_offset_nanos, 300 * second);
  watch.Answered(date, (service - 301) * second);
  watch.Answered(date, (service - 400) * second);
  EXPECT_EQ(metrics.figures().clock_offset_nanos, -400 * second);
  watch.Answered(date, (service + 2) * second);
  watch.Answered(date, service * second);
  EXPECT_EQ(log.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=WARN msg=\"Device clock differs from plan service\" offset=-5m1s service=\"" + date + "\"",
                "level=INFO msg=\"Device clock agrees with plan service\" offset=2s"}));
}

}  // namespace
}  // namespace agent
