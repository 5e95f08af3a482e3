// The crash-state model on small hand-made records: a publication done
// right leaves no partial file under the final name in any state, and each
// way of getting it wrong (no flush of the file, a flush before the last
// write, a name that no directory flush covers) shows up in some state.
#include "disk_model.h"

#include <sys/stat.h>
#include <unistd.h>

#include <linux/fs.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "final_names.h"
#include "testing/temp_dir.h"

namespace agent::powercut {
namespace {

// Every id in these tests shares this one device number, so the Record helpers only need an inode
// number to name a file or directory.
constexpr std::uint64_t kDev = 7;
// The root and its two subdirectories take inode numbers 1 to 3; the files the tests create use 10
// and up, so they never collide with these.
constexpr FileId kRoot{kDev, 1};
constexpr FileId kTmp{kDev, 2};
constexpr FileId kFiles{kDev, 3};

// A root holding the directories tmp and files, and whatever files a test
// adds to them.
Snapshot TwoDirectories(const std::map<std::string, std::string>& files_content = {}) {
  // Directories get mode 0755 and empty content; files added below get 0644.
  Snapshot s;
  s.root = kRoot;
  for (const FileId& id : {kRoot, kTmp, kFiles}) s.nodes[id] = Snapshot::Node{true, "", 0755, {}};
  s.dirs[kRoot] = {{"tmp", kTmp}, {"files", kFiles}};
  s.dirs[kTmp] = {};
  s.dirs[kFiles] = {};
  // Added files are numbered from 100 so they stay clear of the directories and of the inode
  // numbers the records use; std::map visits names in sorted order, so "a" would get 100 and "b"
  // 101.
  std::uint64_t ino = 100;
  for (const auto& [name, content] : files_content) {
    const FileId id{kDev, ino++};
    s.nodes[id] = Snapshot::Node{false, content, 0644, {}};
    s.dirs[kFiles][name] = id;
  }
  return s;
}

// Builds a record by hand.
class Record {
 public:
  // Every builder returns *this so a test can chain a whole record in one expression.
  Record& Create(const FileId& dir, const std::string& name, std::uint64_t ino) {
    FsOp op = Op(OpKind::kCreate, ino);
    op.dir = dir;
    op.name = name;
    ops_.push_back(op);
    return *this;
  }
  Record& Tmpfile(std::uint64_t ino) {
    ops_.push_back(Op(OpKind::kTmpfile, ino));
    return *this;
  }
  Record& Write(std::uint64_t ino, std::uint64_t offset, const std::string& data) {
    FsOp op = Op(OpKind::kWrite, ino);
    op.offset = offset;
    op.data = data;
    ops_.push_back(op);
    return *this;
  }
  Record& Truncate(std::uint64_t ino, std::uint64_t size) {
    FsOp op = Op(OpKind::kTruncate, ino);
    op.length = size;
    ops_.push_back(op);
    return *this;
  }
  Record& Fsync(std::uint64_t ino) {
    ops_.push_back(Op(OpKind::kFsync, ino));
    return *this;
  }
  Record& FsyncDir(const FileId& dir) {
    // A directory fsync is an ordinary fsync whose inode is the directory's; Op pairs dir.ino with
    // kDev, which matches the directory's FileId only because every id shares that device.
    ops_.push_back(Op(OpKind::kFsync, dir.ino));
    return *this;
  }
  Record& Syncfs() {
    // The syncfs is recorded against the root inode, so the model sees it as a call that touches
    // the tree.
    ops_.push_back(Op(OpKind::kSyncfs, kRoot.ino));
    return *this;
  }
  Record& Rename(const FileId& from, const std::string& name, const FileId& to, const std::string& name2,
                 std::uint64_t ino, std::uint32_t flags = 0, std::uint64_t ino2 = 0) {
    FsOp op = Op(OpKind::kRename, ino);
    op.dir = from;
    op.name = name;
    op.dir2 = to;
    op.name2 = name2;
    op.flags = flags;
    // An ino2 of 0 leaves inode2 unset, so a plain rename onto a free name records no target
    // inode.
    if (ino2 != 0) op.inode2 = FileId{kDev, ino2};
    ops_.push_back(op);
    return *this;
  }
  Record& Link(const FileId& dir, const std::string& name, std::uint64_t ino) {
    FsOp op = Op(OpKind::kLink, ino);
    op.dir = dir;
    op.name = name;
    ops_.push_back(op);
    return *this;
  }
  Record& Unlink(const FileId& dir, const std::string& name, std::uint64_t ino) {
    FsOp op = Op(OpKind::kUnlink, ino);
    op.dir = dir;
    op.name = name;
    ops_.push_back(op);
    return *this;
  }
  Record& Unsupported(const FileId& dir) {
    FsOp op = Op(OpKind::kUnsupported, 0);
    op.dir = dir;
    op.name2 = "stdio";
    ops_.push_back(op);
    return *this;
  }
  const std::vector<FsOp>& ops() const { return ops_; }

 private:
  // Every op gets mode 0644, so files the model creates from these records carry the same
  // permission bits as the snapshot's files.
  static FsOp Op(OpKind kind, std::uint64_t ino) {
    FsOp op;
    op.kind = kind;
    op.inode = FileId{kDev, ino};
    op.mode = 0644;
    return op;
  }
  std::vector<FsOp> ops_;
};

// Every state at every crash point.
std::vector<CrashState> AllStates(const DiskModel& model) {
  std::vector<CrashState> all;
  // Crash points run from 0, before any call, up to crash_points() - 1, after the last call that
  // touched the tree.
  for (std::size_t p = 0; p < model.crash_points(); ++p) {
    for (CrashState& s : model.StatesAt(p)) all.push_back(std::move(s));
  }
  return all;
}

std::optional<std::string> ContentAt(const DiskModel& model, const CrashState& state, const std::string& path) {
  for (const StateEntry& e : state.entries) {
    // A directory reads as "<dir>" so it can never equal file content, and a path the state lacks
    // yields nullopt.
    if (e.path == path) return e.dir ? std::string("<dir>") : model.Content(e.inode, e.pos);
  }
  return std::nullopt;
}

// The contents that path holds across all states (absence as "<none>").
std::set<std::string> ContentsOf(const DiskModel& model, const std::string& path) {
  std::set<std::string> seen;
  for (const CrashState& s : AllStates(model)) seen.insert(ContentAt(model, s, path).value_or("<none>"));
  return seen;
}

// Twenty bytes, so keeping half of a wholly pending write gives its first 10 bytes.
const std::string kBody = "0123456789abcdefghij";

struct PublicationCase {
  const char* name;
  Record record;
  std::set<std::string> final_contents;  // what files/F may hold across all states
};

TEST(DiskModelTest, OnlyAFlushedFileIsEverSeenUnderItsFinalName) {
  const PublicationCase cases[] = {
      {"written, flushed, renamed, directory flushed",
       Record()
           .Create(kTmp, "s", 10)
           .Write(10, 0, kBody)
           .Fsync(10)
           .Rename(kTmp, "s", kFiles, "F", 10)
           .FsyncDir(kFiles),
       {"<none>", kBody}},
      {"one syncfs before the rename and one after",
       Record().Create(kTmp, "s", 10).Write(10, 0, kBody).Syncfs().Rename(kTmp, "s", kFiles, "F", 10).Syncfs(),
       {"<none>", kBody}},
      {"unnamed file linked into place once flushed",
       Record().Tmpfile(10).Write(10, 0, kBody).Fsync(10).Link(kFiles, "F", 10).FsyncDir(kFiles),
       {"<none>", kBody}},
      {"renamed without a flush of the file: empty or half under the name",
       Record().Create(kTmp, "s", 10).Write(10, 0, kBody).Rename(kTmp, "s", kFiles, "F", 10).FsyncDir(kFiles),
       {"<none>", "", kBody.substr(0, 10), kBody}},
      {"flushed before its last write",
       Record()
           .Create(kTmp, "s", 10)
           .Write(10, 0, kBody.substr(0, 12))
           .Fsync(10)
           .Write(10, 12, kBody.substr(12))
           .Rename(kTmp, "s", kFiles, "F", 10)
           .FsyncDir(kFiles),
       {"<none>", kBody.substr(0, 12), kBody.substr(0, 16), kBody}},
      {"linked before its flush",
       Record().Tmpfile(10).Write(10, 0, kBody).Link(kFiles, "F", 10).Fsync(10).FsyncDir(kFiles),
       {"<none>", "", kBody.substr(0, 10), kBody}},
      {"emptied by a truncate that no flush covers",
       Record()
           .Create(kTmp, "s", 10)
           .Write(10, 0, kBody)
           .Fsync(10)
           .Rename(kTmp, "s", kFiles, "F", 10)
           .FsyncDir(kFiles)
           .Truncate(10, 0)
           .Write(10, 0, "x"),
       {"<none>", kBody, "", "x"}},
  };
  for (const PublicationCase& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskModel model(TwoDirectories(), c.record.ops());
    // The content sets are only meaningful if the model followed every call, so the loop stops on
    // the first error.
    ASSERT_EQ(model.errors(), std::vector<std::string>{});
    // In the unflushed-rename case the rename is durable by the end, but the data may be lost (the
    // empty file), half kept (10 bytes) or kept (20). In the early-flush case 12 bytes are durable
    // and 8 pending, so half gives 12 + 4 = 16. In the truncate case losing both pending ops
    // leaves kBody, keeping them gives "x", and halving keeps the truncate but none of the
    // one-byte write, giving "".
    EXPECT_EQ(ContentsOf(model, "files/F"), c.final_contents);
  }
}

TEST(DiskModelTest, AFlushedFileWhoseNameNoDirectoryFlushCoversMayVanish) {
  Record record;
  record.Create(kFiles, "F", 10).Write(10, 0, kBody).Fsync(10);
  const DiskModel model(TwoDirectories(), record.ops());
  // After the last call: the name may be lost although the bytes are safe.
  const std::vector<CrashState> last = model.StatesAt(model.crash_points() - 1);
  std::set<std::string> seen;
  for (const CrashState& s : last) seen.insert(ContentAt(model, s, "files/F").value_or("<none>"));
  EXPECT_EQ(seen, (std::set<std::string>{"<none>", kBody}));
}

TEST(DiskModelTest, PendingDirectoryOperationsAreKeptInOrder) {
  // a is renamed onto F, then b is removed; neither is flushed. A state may
  // keep the rename and lose the unlink, never the other way round.
  Record record;
  // The tmp directory flush makes both creates durable, so only the rename and the unlink below
  // are pending.
  record.Create(kTmp, "a", 10).Fsync(10).Create(kTmp, "b", 11).Fsync(11).FsyncDir(kTmp);
  record.Rename(kTmp, "a", kFiles, "F", 10).Unlink(kTmp, "b", 11);
  const DiskModel model(TwoDirectories(), record.ops());
  std::set<std::pair<bool, bool>> seen;  // (F present, tmp/b present)
  for (const CrashState& s : model.StatesAt(model.crash_points() - 1)) {
    seen.insert({ContentAt(model, s, "files/F").has_value(), ContentAt(model, s, "tmp/b").has_value()});
  }
  // The pending prefixes are none (F absent, b present), the rename only (both present) and both
  // (F present, b gone); keeping the unlink without the rename would give (false, false), which
  // must not appear.
  EXPECT_EQ(seen, (std::set<std::pair<bool, bool>>{{false, true}, {true, true}, {true, false}}));
}

TEST(DiskModelTest, FlushedOperationsStayWhileEarlierPendingOnesMayGo) {
  // The create in tmp is never flushed; the rename into files is. A state
  // that lost the create still has the file under its final name.
  Record record;
  // The flushed rename is durable, so no state may undo it even though the create it depends on
  // was never flushed itself.
  record.Create(kTmp, "s", 10).Write(10, 0, kBody).Fsync(10).Rename(kTmp, "s", kFiles, "F", 10).FsyncDir(kFiles);
  const DiskModel model(TwoDirectories(), record.ops());
  for (const CrashState& s : model.StatesAt(model.crash_points() - 1)) {
    EXPECT_EQ(ContentAt(model, s, "files/F"), kBody);
    EXPECT_FALSE(ContentAt(model, s, "tmp/s").has_value());
  }
}

TEST(DiskModelTest, ExchangeAndReplacementSwapNames) {
  Record record;
  record.Create(kFiles, "old", 10).Write(10, 0, "old").Fsync(10).FsyncDir(kFiles);
  record.Create(kTmp, "new", 11).Write(11, 0, "new").Fsync(11).FsyncDir(kTmp);
  // With RENAME_EXCHANGE both names must already exist and end up swapped, so ino2 names the file
  // that was under files/old.
  record.Rename(kTmp, "new", kFiles, "old", 11, RENAME_EXCHANGE, 10).FsyncDir(kFiles);
  const DiskModel model(TwoDirectories(), record.ops());
  const CrashState done = model.Complete(model.crash_points() - 1);
  // Complete keeps every pending operation, so this checks only the swap, not durability.
  EXPECT_EQ(ContentAt(model, done, "files/old"), "new");
  EXPECT_EQ(ContentAt(model, done, "tmp/new"), "old");
}

TEST(DiskModelTest, ARenameOntoAnotherNameOfTheSameFileChangesNothing) {
  Record record;
  // Both names point at inode 10, and a rename onto another name of the same file must leave both
  // names as they are.
  record.Create(kFiles, "a", 10).Link(kFiles, "b", 10).Rename(kFiles, "a", kFiles, "b", 10, 0, 10);
  const DiskModel model(TwoDirectories(), record.ops());
  const CrashState done = model.Complete(model.crash_points() - 1);
  EXPECT_TRUE(ContentAt(model, done, "files/a").has_value());
  EXPECT_TRUE(ContentAt(model, done, "files/b").has_value());
}

TEST(DiskModelTest, CallsOutsideTheRootChangeNothingAndMakeNoCrashPoints) {
  const FileId elsewhere{kDev, 50};
  Record record;
  // None of these calls touches the tree: the directory with inode 50 is outside it, so neither
  // the create nor the write or fsync of inode 20 adds a crash point.
  record.Create(elsewhere, "log", 20).Write(20, 0, "outside").Fsync(20);
  record.Create(kFiles, "F", 10).Fsync(10);
  const DiskModel model(TwoDirectories(), record.ops());
  EXPECT_EQ(model.errors(), std::vector<std::string>{});
  // Three points: 0, then one for each of the two calls below the root.
  EXPECT_EQ(model.crash_points(), 3u);  // before anything, after the create, after its fsync
}

TEST(DiskModelTest, WhatTheModelCannotFollowIsAnError) {
  const struct {
    const char* name;
    Record record;
  } cases[] = {
      {"unsupported call below the root", Record().Unsupported(kFiles)},
      {"file of unknown content renamed in", Record().Rename(FileId{kDev, 50}, "x", kFiles, "F", 77)},
      {"file of unknown content linked in", Record().Link(kFiles, "F", 77)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DiskModel model(TwoDirectories(), c.record.ops());
    // Each case must give exactly one error, not one per later call.
    EXPECT_EQ(model.errors().size(), 1u);
  }
  // Outside the root, an unsupported call does not matter.
  const DiskModel outside(TwoDirectories(), Record().Unsupported(FileId{kDev, 50}).ops());
  EXPECT_EQ(outside.errors(), std::vector<std::string>{});
}

TEST(DiskModelTest, InodeNumbersReusedAfterAnUnlinkAreNewFiles) {
  Record record;
  record.Create(kTmp, "a", 10).Write(10, 0, "first").Fsync(10).FsyncDir(kTmp);
  record.Unlink(kTmp, "a", 10).FsyncDir(kTmp);
  // Inode 10 returns after its unlink was flushed; if the model carried the old content over,
  // writing "2" at offset 0 would read as "2irst" rather than "2".
  record.Create(kTmp, "b", 10).Write(10, 0, "2").Fsync(10).FsyncDir(kTmp);
  const DiskModel model(TwoDirectories(), record.ops());
  EXPECT_EQ(ContentAt(model, model.Complete(model.crash_points() - 1), "tmp/b"), "2");
}

TEST(DiskModelTest, MaterializedStateHoldsItsFilesLinksAndTimes) {
  Record record;
  // The link is never flushed, but Complete keeps it, so tmp/s and files/F name the same file in
  // the state materialised below.
  record.Create(kTmp, "s", 10).Write(10, 0, kBody).Fsync(10).Link(kFiles, "F", 10);
  Snapshot snapshot = TwoDirectories({{"stale", "old bytes"}});
  // A time a month back cannot be confused with the time of materialisation, so a match proves the
  // snapshot's mtime was restored.
  const timespec month_ago{::time(nullptr) - 31 * 24 * 3600, 0};
  for (auto& [id, node] : snapshot.nodes) {
    if (!node.dir) node.mtime = month_ago;
  }
  const DiskModel model(snapshot, record.ops());
  const testing::TempDir dir;
  ASSERT_TRUE(model.Materialize(model.Complete(model.crash_points() - 1), dir.path()).ok());
  EXPECT_EQ(testing::ReadFile(dir.Path("files/F")), kBody);
  struct stat st;
  ASSERT_EQ(::stat(dir.Path("tmp/s").c_str(), &st), 0);
  // Two links show the hard link was recreated as a link, not as a second copy.
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat(dir.Path("files/stale").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, month_ago.tv_sec);

  // The materialized tree, read back, is the state it came from.
  const Result<Snapshot> disk = TakeSnapshot(dir.path());
  ASSERT_TRUE(disk.ok());
  EXPECT_EQ(model.Differences(model.Complete(model.crash_points() - 1), *disk), std::vector<std::string>{});
  // At point 0 neither tmp/s nor files/F exists yet, so the tree read back differs from that state
  // by exactly those two paths.
  EXPECT_EQ(model.Differences(model.Complete(0), *disk).size(), 2u);  // tmp/s and files/F
}

TEST(DiskModelTest, RepeatedStatesAreListedOncePerCrashPoint) {
  // A file written without a name: no choice changes anything visible.
  Record record;
  // The file never gets a name, so every lost, kept or half choice leaves the visible tree the
  // same, and each of the four crash points collapses to one state.
  record.Tmpfile(10).Write(10, 0, kBody).Write(10, 20, kBody);
  const DiskModel model(TwoDirectories(), record.ops());
  for (std::size_t p = 0; p < model.crash_points(); ++p) EXPECT_EQ(model.StatesAt(p).size(), 1u);
}

TEST(FinalNamesTest, ChecksOnlyFinalNamesAndWhatTheyHold) {
  const std::string hash = "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                           "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";  // of ""
  // A final media name is the hash, bare or with an extension; the dot-prefixed .tmp name and the
  // name with a suffix after the hash give "".
  EXPECT_EQ(MediaNameHash(hash + ".mp4"), hash);
  EXPECT_EQ(MediaNameHash(hash), hash);
  EXPECT_EQ(MediaNameHash("." + hash + ".mp4.tmp"), "");
  EXPECT_EQ(MediaNameHash(hash + "~x"), "");
  EXPECT_TRUE(IsSubplanName("1700000000.1700000060.mediaplan"));
  // The leading number may be negative, while a dot-prefixed .tmp name or one without the
  // mediaplan suffix is rejected.
  EXPECT_TRUE(IsSubplanName("-60.0.mediaplan"));
  EXPECT_FALSE(IsSubplanName(".1700000000.1700000060.mediaplan.tmp"));
  EXPECT_FALSE(IsSubplanName("1700000000.1700000060.XXXXXX"));

  Record record;
  // The .mp4 file is created and never written, and raises no problem; the .bin file holds one
  // byte, "x", and is reported.
  record.Create(kFiles, hash + ".mp4", 10).Create(kFiles, hash + ".bin", 11).Write(11, 0, "x");
  record.Create(kFiles, "1.2.mediaplan", 12).Write(12, 0, "7 8 u h\n").Create(kFiles, "1.3.mediaplan", 13);
  // A dot-prefixed .tmp name is not a final name, so whatever it holds is not checked.
  record.Create(kFiles, ".twin.tmp", 14).Write(14, 0, "anything");
  const DiskModel model(TwoDirectories(), record.ops());
  // Only 1.2.mediaplan is listed with its content, so 1.3.mediaplan, created empty, is reported as
  // belonging to no plan.
  FinalNames check("files", "files", {{"1.2.mediaplan", "7 8 u h\n"}});
  const std::vector<std::string> problems = check.Check(model, model.Complete(model.crash_points() - 1));
  // Exactly two problems are expected, and the two checks below also pin their order.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("1.3.mediaplan: a subplan file of no plan"), std::string::npos) << problems[0];
  EXPECT_NE(problems[1].find(hash + ".bin: 1 bytes whose SHA-512"), std::string::npos) << problems[1];
}

}  // namespace
}  // namespace agent::powercut
