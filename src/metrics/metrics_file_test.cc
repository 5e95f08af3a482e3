/*
 * Checks WriteAtomically and MetricsWriter in a real temporary directory: file contents, mode,
 * leftover files, exact error messages, and the number of warnings in a captured log.
 */
#include "metrics/metrics_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/scoped_umask.h"
#include "testing/temp_dir.h"

namespace agent::metrics {
namespace {

using testing::LogCapture;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// The names are sorted so that comparisons don't depend on directory order.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask keeps the permission and special bits and drops the file-type bits.
  return st.st_mode & 07777;
}

TEST(WriteAtomicallyTest, ReplacesTheFileReadableByOthersAndLeavesNothingElse) {
  TempDir dir;
  // Under umask 077 a new file would be 0600; expecting 0644 shows that fchmod overrides the
  // umask.
  ScopedUmask mask(077);
  const std::string path = dir.Path("agent.prom");
  WriteFile(path, "old\n");
  // Making the old file 0600 shows that the new mode doesn't come from the file it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteAtomically(path, "new\n").ok());
  EXPECT_EQ(ReadFile(path), "new\n");
  EXPECT_EQ(ModeOf(path), 0644u);
  // Only the target remains, so no temporary file was left behind.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"agent.prom"});

  // A relative path works from the working directory.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  const Status relative = WriteAtomically("rel.prom", "x 1\n");
  // The working directory is restored before any assertion can end the test.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  ASSERT_TRUE(relative.ok()) << relative.error().message();
  EXPECT_EQ(ReadFile(dir.Path("rel.prom")), "x 1\n");
}

TEST(WriteAtomicallyTest, FailuresNameTheirPathAndLeaveNoTemporaryFile) {
  TempDir dir;
  // The directory is made nonempty so that renaming a file onto it fails.
  ASSERT_EQ(::mkdir(dir.Path("adir").c_str(), 0755), 0);
  WriteFile(dir.Path("adir/inside"), "");
  struct Case {
    std::string path;
    std::string want_error;
  } cases[] = {
      {dir.Path("missing/agent.prom"),
       "create " + dir.Path("missing/.agent.prom.XXXXXX") + ": no such file or directory"},
      // rename cannot replace a non-empty directory.
      {dir.Path("adir"), "rename " + dir.Path("adir") + ": is a directory"},
  };
  for (const auto& c : cases) {
    const Status s = WriteAtomically(c.path, "x 1\n");
    ASSERT_FALSE(s.ok()) << c.path;
    EXPECT_EQ(s.error().message(), c.want_error);
  }
  // Neither failure left a temporary file.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"adir"});
}

class MetricsWriterTest : public ::testing::Test {
 protected:
  int Warnings() const {
    int n = 0;
    // Counts the lines holding the warning; other log lines don't count.
    for (const auto& line : log_.Lines()) n += line.find("level=WARN msg=\"Metrics writing failed\"") != std::string::npos;
    return n;
  }
  TempDir dir_;
  LogCapture log_;
  MetricsWriter writer_;
};

TEST_F(MetricsWriterTest, OneWarningUntilAWriteSucceedsOrThePathChanges) {
  const std::string bad = dir_.Path("missing/agent.prom");
  const std::string other_bad = dir_.Path("gone/agent.prom");
  writer_.Publish(bad, "x 1\n");
  // The second and third failures on the same path add no warning.
  writer_.Publish(bad, "x 2\n");
  writer_.Publish(bad, "x 3\n");
  ASSERT_EQ(Warnings(), 1);
  EXPECT_EQ(log_.LinesWithoutTime()[0],
            "level=WARN msg=\"Metrics writing failed\" path=" + bad + " error=\"create " + dir_.Path("missing") +
                "/.agent.prom.XXXXXX: no such file or directory\"");

  writer_.Publish(other_bad, "x 4\n");  // another path: its own warning
  EXPECT_EQ(Warnings(), 2);

  // Creating the directory lets the next write succeed, which clears the remembered path.
  ASSERT_EQ(::mkdir(dir_.Path("missing").c_str(), 0755), 0);
  writer_.Publish(bad, "x 5\n");  // works again
  EXPECT_EQ(ReadFile(bad), "x 5\n");
  EXPECT_EQ(Warnings(), 2);

  // Moving the directory away makes the path fail again, and after the success in between this
  // logs a new warning.
  ASSERT_EQ(::rename(dir_.Path("missing").c_str(), dir_.Path("moved").c_str()), 0);
  writer_.Publish(bad, "x 6\n");  // fails again after working: warned again
  EXPECT_EQ(Warnings(), 3);
}

TEST_F(MetricsWriterTest, AnEmptyPathWritesNothing) {
  // An empty path creates no file and logs nothing.
  writer_.Publish("", "x 1\n");
  EXPECT_TRUE(Names(dir_.path()).empty());
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace agent::metrics
