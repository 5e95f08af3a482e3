#include "fs/publish_batch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/file_work.h"
#include "fs/publish.h"
#include "testing/other_fs.h"
#include "testing/scoped_umask.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::Exists;
using testing::OtherFsDir;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// Where the staging files lie: on the directory's file system (their bytes
// are linked into place) or on another one (copied).
enum class Staging { kSameFs, kOtherFs };

class PublishBatchTest : public ::testing::TestWithParam<Staging> {
 protected:
  PublishBatchTest() {
    EXPECT_EQ(::mkdir(dir_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(same_fs_staging_.c_str(), 0755), 0);
    work_.progress = [this] { ++reports_; };
    work_.stop = [this] { return stop_; };
  }
  void SetUp() override {
    if (GetParam() == Staging::kOtherFs && !other_.ok()) {
      GTEST_SKIP() << "no second file system (/dev/shm) to stage on";
    }
  }

  std::string StagingPath(const std::string& name) const {
    return GetParam() == Staging::kSameFs ? same_fs_staging_ + "/" + name : other_.Path(name);
  }
  // Writes a staging file and returns it opened, as a writer hands it over.
  UniqueFd Stage(const std::string& name, const std::string& content) {
    WriteFile(StagingPath(name), content);
    return UniqueFd(::open(StagingPath(name).c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::string Final(const std::string& name) const { return dir_ + "/" + name; }
  std::string Twin(const std::string& name) const { return dir_ + "/" + TwinName(name); }
  std::vector<std::string> DirNames() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  OtherFsDir other_;
  std::string dir_ = tmp_.Path("plans");
  std::string same_fs_staging_ = tmp_.Path("staging");
  FileSyncCalls calls_;
  FileWork work_;
  int reports_ = 0;
  bool stop_ = false;
};

INSTANTIATE_TEST_SUITE_P(Routes, PublishBatchTest, ::testing::Values(Staging::kSameFs, Staging::kOtherFs),
                         [](const ::testing::TestParamInfo<Staging>& info) {
                           return info.param == Staging::kSameFs ? "SameFs" : "OtherFs";
                         });

// The main path: files added wait under their twins, with no final name and
// no staging file; once flushed they are named in the order added, a file
// already there is replaced and keeps its bits, a new one gets 0666 less
// the umask; each file added and named is progress.
TEST_P(PublishBatchTest, PublishesFilesInOrderAfterTheFlush) {
  const ScopedUmask umask(027);
  WriteFile(Final("b"), "an older, longer b");
  ASSERT_EQ(::chmod(Final("b").c_str(), 0600), 0);
  {
    PublishBatch batch(dir_, calls_, work_);
    for (const std::string name : {"a", "b", "c"}) {
      ASSERT_TRUE(batch.Accepts(name));
      const Status added = batch.Add(Stage(name, "content of " + name), StagingPath(name), name);
      ASSERT_TRUE(added.ok()) << added.error().message();
      EXPECT_FALSE(Exists(StagingPath(name)));
      EXPECT_FALSE(batch.Accepts(name));
    }
    EXPECT_EQ(reports_, 3);
    EXPECT_EQ(batch.waiting(), 3u);
    EXPECT_EQ(DirNames(), (std::vector<std::string>{".a.tmp", ".b.tmp", ".c.tmp", "b"}));
    EXPECT_EQ(ReadFile(Final("b")), "an older, longer b");

    ASSERT_TRUE(batch.Flush().ok());
    std::vector<std::string> named;
    while (batch.waiting() > 0) {
      named.push_back(batch.next_final());
      ASSERT_TRUE(batch.PublishNext().ok());
    }
    EXPECT_EQ(named, (std::vector<std::string>{Final("a"), Final("b"), Final("c")}));
    ASSERT_TRUE(batch.FlushDirectory().ok());
    EXPECT_TRUE(batch.Accepts("a"));
  }
  EXPECT_EQ(reports_, 6);
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"a", "b", "c"}));
  for (const std::string name : {"a", "b", "c"}) EXPECT_EQ(ReadFile(Final(name)), "content of " + name);
  struct stat st;
  ASSERT_EQ(::stat(Final("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat(Final("b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A name that is waiting already is refused (its twin is taken); the
// staging file goes either way and the waiting file is untouched.
TEST_P(PublishBatchTest, NameWaitingAlreadyIsRefused) {
  PublishBatch batch(dir_, calls_, work_);
  ASSERT_TRUE(batch.Add(Stage("first", "first"), StagingPath("first"), "x").ok());
  const Status second = batch.Add(Stage("second", "second"), StagingPath("second"), "x");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "open " + Final("x") + ": waiting to be published already");
  EXPECT_FALSE(Exists(StagingPath("second")));
  ASSERT_TRUE(batch.Flush().ok());
  ASSERT_TRUE(batch.PublishNext().ok());
  EXPECT_EQ(ReadFile(Final("x")), "first");
}

// Each failure names the final path (or the directory, for the flush of
// the batch) and leaves neither the staging file nor a twin behind. A
// failed rename loses only its own file; the others are still named.
TEST_P(PublishBatchTest, FailuresNameTheFinalPathAndLeaveNothingBehind) {
  ASSERT_TRUE(std::filesystem::create_directory(Final("dir")));
  {
    PublishBatch batch(dir_, calls_, work_);
    const Status onto_dir = batch.Add(Stage("s", "s"), StagingPath("s"), "dir");
    ASSERT_FALSE(onto_dir.ok());
    EXPECT_EQ(onto_dir.error().message(), "open " + Final("dir") + ": is a directory");
    EXPECT_FALSE(Exists(StagingPath("s")));
    EXPECT_FALSE(Exists(Twin("dir")));
    EXPECT_EQ(batch.waiting(), 0u);
  }
  {
    PublishBatch batch(tmp_.Path("missing"), calls_, work_);
    const Status no_dir = batch.Add(Stage("s", "s"), StagingPath("s"), "f");
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().message(), "open " + tmp_.Path("missing") + "/f: no such file or directory");
    EXPECT_FALSE(Exists(StagingPath("s")));
  }
  FileSyncCalls failing;
  failing.syncfs = [](int) { return errno = EIO, -1; };
  failing.rename = [](const char* from, const char* to) {
    if (std::string(to).ends_with("/bad")) return errno = EACCES, -1;
    return ::rename(from, to);
  };
  {
    PublishBatch batch(dir_, failing, work_);
    ASSERT_TRUE(batch.Add(Stage("s", "s"), StagingPath("s"), "f").ok());
    const Status flushed = batch.Flush();
    ASSERT_FALSE(flushed.ok());
    EXPECT_EQ(flushed.error().message(), "syncfs " + dir_ + ": input/output error");
    EXPECT_FALSE(Exists(Final("f")));
  }
  EXPECT_FALSE(Exists(Twin("f"))) << "the destructor removes the twins still waiting";
  failing.syncfs = ::syncfs;
  PublishBatch batch(dir_, failing, work_);
  for (const std::string name : {"good1", "bad", "good2"}) {
    ASSERT_TRUE(batch.Add(Stage(name, name), StagingPath(name), name).ok());
  }
  ASSERT_TRUE(batch.Flush().ok());
  ASSERT_TRUE(batch.PublishNext().ok());
  const Status renamed = batch.PublishNext();
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().message(), "rename " + Final("bad") + ": permission denied");
  EXPECT_FALSE(Exists(Twin("bad")));
  ASSERT_TRUE(batch.PublishNext().ok());
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"dir", "good1", "good2"}));
}

// Discard and the destructor remove the twins of the files still waiting,
// so a failure part way leaves nothing half-published.
TEST_P(PublishBatchTest, DiscardRemovesTheWaitingTwins) {
  PublishBatch batch(dir_, calls_, work_);
  ASSERT_TRUE(batch.Add(Stage("s1", "1"), StagingPath("s1"), "one").ok());
  ASSERT_TRUE(batch.Add(Stage("s2", "2"), StagingPath("s2"), "two").ok());
  ASSERT_TRUE(batch.Flush().ok());
  ASSERT_TRUE(batch.PublishNext().ok());
  batch.Discard();
  EXPECT_EQ(batch.waiting(), 0u);
  EXPECT_EQ(DirNames(), (std::vector<std::string>{"one"}));
}

// A stop is looked at before each file is added, before the flush and
// before each file is named: nothing more happens once it is seen. The
// named files stay; the waiting ones keep their twins, which are neither
// named nor removed (there may be very many), and a later batch replaces
// them.
TEST_P(PublishBatchTest, StopEndsTheBatchAtTheNextFile) {
  enum class At { kAdd, kFlush, kPublish };
  for (const At at : {At::kAdd, At::kFlush, At::kPublish}) {
    SCOPED_TRACE(static_cast<int>(at));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    stop_ = false;
    {
      PublishBatch batch(dir_, calls_, work_);
      ASSERT_TRUE(batch.Add(Stage("s1", "1"), StagingPath("s1"), "one").ok());
      ASSERT_TRUE(batch.Add(Stage("s2", "2"), StagingPath("s2"), "two").ok());
      if (at == At::kAdd) {
        stop_ = true;
        const Status added = batch.Add(Stage("s3", "3"), StagingPath("s3"), "three");
        ASSERT_FALSE(added.ok());
        EXPECT_EQ(added.error().message(), "open " + Final("three") + ": stopped");
        EXPECT_FALSE(Exists(StagingPath("s3")));
      } else {
        if (at == At::kFlush) stop_ = true;
        const Status flushed = batch.Flush();
        EXPECT_EQ(flushed.ok(), at != At::kFlush);
        if (!flushed.ok()) {
          EXPECT_EQ(flushed.error().message(), "syncfs " + dir_ + ": stopped");
        }
        if (at == At::kPublish) {
          ASSERT_TRUE(batch.PublishNext().ok());
          stop_ = true;
        }
      }
      const std::size_t waiting = batch.waiting();
      const Status published = batch.PublishNext();
      ASSERT_FALSE(published.ok());
      EXPECT_TRUE(IsStopped(published.error())) << published.error().message();
      EXPECT_EQ(batch.waiting(), waiting) << "a stopped file stays waiting";
      batch.Discard();
    }
    const std::vector<std::string> expected =
        at == At::kPublish ? std::vector<std::string>{".two.tmp", "one"}
                           : std::vector<std::string>{".one.tmp", ".two.tmp"};
    EXPECT_EQ(DirNames(), expected);
    // The next batch for the same names takes over the twins left.
    stop_ = false;
    PublishBatch again(dir_, calls_, work_);
    ASSERT_TRUE(again.Add(Stage("s1", "new 1"), StagingPath("s1"), "one").ok());
    ASSERT_TRUE(again.Add(Stage("s2", "new 2"), StagingPath("s2"), "two").ok());
    ASSERT_TRUE(again.Flush().ok());
    while (again.waiting() > 0) ASSERT_TRUE(again.PublishNext().ok());
    EXPECT_EQ(DirNames(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(ReadFile(Final("two")), "new 2");
  }
}

}  // namespace
}  // namespace agent
