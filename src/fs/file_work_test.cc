#include "fs/file_work.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/unique_fd.h"
#include "fs/fs_test.h"
#include "fs/hash.h"
#include "fs/publish.h"
#include "testing/other_fs.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::OtherFsDir;
using testing::TempDir;
using testing::WriteFile;

// Hashing and copying report progress once per kFileProgressBytes and
// again when done, and look at the stop request at least once per
// kFileStopBytes. The copy is from another file system, where a move has
// to copy.
TEST(FileWorkTest, HashAndMoveReportEachIntervalAndLookForAStopEachPiece) {
  TempDir dir;
  OtherFsDir other;
  if (!other.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to copy from";
  const std::string src = MakeLargeFile(other.Path("big"));
  const auto pieces = static_cast<int>((2 * kFileProgressBytes + 5 + kFileStopBytes - 1) / kFileStopBytes);

  CountingWork hashing;
  ASSERT_TRUE(HashFile(src, hashing.work).ok());
  EXPECT_EQ(hashing.reports, 3);
  EXPECT_GE(hashing.looks_before_stop, pieces);

  CountingWork moving;
  const Status moved = MoveFile(src, dir.Path("moved"), moving.work);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moving.reports, 3);
  EXPECT_GE(moving.looks_before_stop, pieces);

  // A small file stays below an interval and reports its completion once:
  // a pass over many small files shows progress file by file. A failure is
  // no progress.
  CountingWork small;
  WriteFile(src, "abc");
  ASSERT_TRUE(HashFile(src, small.work).ok());
  EXPECT_EQ(small.reports, 1);
  ASSERT_TRUE(MoveFile(src, dir.Path("small"), small.work).ok());
  EXPECT_EQ(small.reports, 2);
  EXPECT_FALSE(HashFile(dir.Path("missing"), small.work).ok());
  EXPECT_FALSE(MoveFile(dir.Path("missing"), dir.Path("small"), small.work).ok());
  EXPECT_EQ(small.reports, 2);
}

// A stop asked for before or during a hash ends it at the next piece with
// an error of its own; the file is left as it was.
TEST(FileWorkTest, StopEndsAHashWithinOnePiece) {
  TempDir dir;
  const std::string path = MakeLargeFile(dir.Path("big"));
  for (const int stop_after : {0, 1}) {
    SCOPED_TRACE("stop after " + std::to_string(stop_after) + " reports");
    CountingWork hashing(stop_after);
    const Result<Digest> digest = HashFile(path, hashing.work);
    ASSERT_FALSE(digest.ok());
    EXPECT_EQ(digest.error().message(), "hash " + path + ": stopped");
    EXPECT_TRUE(IsStopped(digest.error()));
    EXPECT_EQ(hashing.looks_after_stop, 1);
    EXPECT_EQ(hashing.reports, stop_after);
    // Up to the first report, one piece of kFileStopBytes per look.
    if (stop_after == 1) {
      EXPECT_EQ(hashing.looks_before_stop, static_cast<int>(kFileProgressBytes / kFileStopBytes));
    }
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * static_cast<off_t>(kFileProgressBytes) + 5);
  }
  // A descriptor is hashed the same way.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  CountingWork stopped(0);
  const Result<Digest> by_fd = HashFd(fd.get(), path, stopped.work);
  ASSERT_FALSE(by_fd.ok());
  EXPECT_TRUE(IsStopped(by_fd.error()));
  // Errors of the file system keep their texts.
  EXPECT_FALSE(IsStopped(HashFile(dir.Path("missing"), stopped.work).error()));
}

}  // namespace
}  // namespace agent
