// The recorder, preloaded into a probe that makes every kind of call the
// agent may make: the model built from its record must hold exactly what
// the probe left on disk, calls on pipes and standard output must be absent,
// and a write the record cannot describe must be reported.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "disk_model.h"
#include "record.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

struct ProbeRun {
  Snapshot before;
  std::vector<FsOp> ops;
  Snapshot after;
};

ProbeRun RunProbe(const testing::TempDir& dir, const std::string& mode) {
  ProbeRun run;
  const std::string root = dir.Path("root");
  EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
  Result<Snapshot> before = TakeSnapshot(root);
  EXPECT_TRUE(before.ok());
  testing::Subprocess probe({POWERCUT_PROBE, root, mode}, RecorderEnvironment(POWERCUT_RECORDER, dir.Path("record")));
  EXPECT_EQ(probe.Wait(), 0) << probe.Stderr();
  EXPECT_EQ(probe.Stdout(), "stdout-data\n");
  Result<std::vector<FsOp>> ops = ReadRecord(dir.Path("record"));
  EXPECT_TRUE(ops.ok()) << (ops.ok() ? "" : ops.error().message());
  Result<Snapshot> after = TakeSnapshot(root);
  EXPECT_TRUE(after.ok());
  if (before.ok()) run.before = std::move(*before);
  if (ops.ok()) run.ops = std::move(*ops);
  if (after.ok()) run.after = std::move(*after);
  return run;
}

TEST(CallRecorderTest, TheModelOfTheRecordIsWhatTheCallsLeftOnDisk) {
  const testing::TempDir dir;
  const ProbeRun run = RunProbe(dir, "");
  ASSERT_FALSE(::testing::Test::HasFailure());

  std::set<OpKind> kinds;
  for (const FsOp& op : run.ops) {
    kinds.insert(op.kind);
    EXPECT_EQ(op.data.find("pipe-data"), std::string::npos);
    EXPECT_EQ(op.data.find("stdout-data"), std::string::npos);
  }
  for (const OpKind kind :
       {OpKind::kRunStart, OpKind::kCreate, OpKind::kTmpfile, OpKind::kMkdir, OpKind::kLink, OpKind::kRename,
        OpKind::kUnlink, OpKind::kWrite, OpKind::kTruncate, OpKind::kFallocate, OpKind::kFsync, OpKind::kSyncfs,
        OpKind::kSync, OpKind::kMode, OpKind::kTimes}) {
    EXPECT_EQ(kinds.count(kind), 1u) << KindName(kind);
  }
  EXPECT_EQ(kinds.count(OpKind::kUnsupported), 0u);
  // One global order, numbered without gaps.
  for (std::size_t i = 0; i < run.ops.size(); ++i) EXPECT_EQ(run.ops[i].seq, i);

  const DiskModel model(run.before, run.ops);
  EXPECT_EQ(model.errors(), std::vector<std::string>{});
  EXPECT_EQ(model.Differences(model.Complete(model.crash_points() - 1), run.after), std::vector<std::string>{});
  // The sync at the end made everything durable: the last crash point has
  // one state only, the disk as it is.
  EXPECT_EQ(model.StatesAt(model.crash_points() - 1).size(), 1u);
}

// While the agent runs, the test counts the entries so far; the last one
// may still be half written.
TEST(CallRecorderTest, ACountWhileRecordingLeavesOutAnEntryStillBeingWritten) {
  const testing::TempDir dir;
  const ProbeRun run = RunProbe(dir, "");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const std::string record = dir.Path("record");
  ASSERT_EQ(CountEntries(record), run.ops.size());
  const std::string whole = testing::ReadFile(record);
  // A write of 64 bytes whose head is out and whose data is not yet.
  RecordHead head;
  head.kind = OpKind::kWrite;
  head.data_len = 64;
  const std::string torn(reinterpret_cast<const char*>(&head), sizeof head);
  for (const std::string& tail : {torn.substr(0, sizeof head / 2), torn, torn + std::string(63, 'x')}) {
    SCOPED_TRACE(tail.size());
    testing::WriteFile(record, whole + tail);
    EXPECT_EQ(CountEntries(record), run.ops.size());
    EXPECT_FALSE(ReadRecord(record).ok());
  }
}

TEST(CallRecorderTest, AWriteThroughStdioIsReportedAsUnsupported) {
  const testing::TempDir dir;
  const ProbeRun run = RunProbe(dir, "stdio");
  ASSERT_FALSE(::testing::Test::HasFailure());
  const DiskModel model(run.before, run.ops);
  ASSERT_EQ(model.errors().size(), 1u);
  EXPECT_NE(model.errors()[0].find("stdio"), std::string::npos) << model.errors()[0];
}

}  // namespace
}  // namespace agent::powercut
