#include "client/loop/directories.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace agent::loop {
namespace {

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(PrepareDirectoryTest, CreatesMissingNestedDirectories) {
  testing::TempDir dir;
  const std::string path = dir.Path("a/b//c");
  ASSERT_TRUE(PrepareDirectory(path).ok());
  EXPECT_TRUE(IsDir(dir.Path("a/b/c")));
  // A second run finds it and does nothing.
  EXPECT_TRUE(PrepareDirectory(path).ok());
}

TEST(PrepareDirectoryTest, ModeIs0777LessUmask) {
  testing::TempDir dir;
  const mode_t old = ::umask(022);
  ASSERT_TRUE(PrepareDirectory(dir.Path("m/n")).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path("m/n").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(PrepareDirectoryTest, ExistingRegularFilePasses) {
  testing::TempDir dir;
  testing::WriteFile(dir.Path("plans"), "x");
  EXPECT_TRUE(PrepareDirectory(dir.Path("plans")).ok());
}

TEST(PrepareDirectoryTest, FailuresNameThePath) {
  testing::TempDir dir;
  testing::WriteFile(dir.Path("file"), "x");
  // A regular file as a path component fails the status query itself.
  Status st = PrepareDirectory(dir.Path("file/sub"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "stat " + dir.Path("file/sub") + ": not a directory");
  st = PrepareDirectory("");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "mkdir : no such file or directory");
}

TEST(PrepareDirectoryTest, SymlinkToDirectoryPasses) {
  testing::TempDir dir;
  ASSERT_TRUE(PrepareDirectory(dir.Path("real")).ok());
  ASSERT_EQ(::symlink(dir.Path("real").c_str(), dir.Path("link").c_str()), 0);
  EXPECT_TRUE(PrepareDirectory(dir.Path("link")).ok());
  ASSERT_TRUE(PrepareDirectory(dir.Path("link/inner")).ok());
  EXPECT_TRUE(IsDir(dir.Path("real/inner")));
}

// A reload to new directories creates them; one that cannot be created is
// logged, and an unchanged path is left alone.
TEST(PrepareChangedDirectoriesTest, NewPathsAreCreatedAndFailuresLogged) {
  testing::TempDir dir;
  testing::WriteFile(dir.Path("blocker"), "x");
  testing::LogCapture capture;
  PrepareChangedDirectories(dir.Path("plans"), dir.Path("plans2/deep"), dir.Path("files"),
                            dir.Path("blocker/files"));
  EXPECT_TRUE(IsDir(dir.Path("plans2/deep")));
  EXPECT_EQ(capture.LinesWithoutTime(),
            std::vector<std::string>{"level=ERROR msg=\"Directory preparing failed\" path=" +
                                     dir.Path("blocker/files") + " error=\"stat " + dir.Path("blocker/files") +
                                     ": not a directory\""});
  capture.Clear();
  PrepareChangedDirectories(dir.Path("gone"), dir.Path("gone"), dir.Path("f"), dir.Path("f"));
  EXPECT_FALSE(testing::Exists(dir.Path("gone")));
  EXPECT_TRUE(capture.Lines().empty());
}

}  // namespace
}  // namespace agent::loop
