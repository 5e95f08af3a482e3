#include "client/loop/directories.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/scoped_umask.h"
#include "testing/subprocess.h"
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

// Runs PrepareStagingDirectory(path) in a child process whose user and
// group are nobody's, and returns "ok" or its error text.
std::string PrepareStagingAsNobody(const std::string& path) {
  return testing::RunInChild([&]() -> std::string {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return "could not become nobody";
    }
    const Status prepared = PrepareStagingDirectory(path);
    return prepared.ok() ? "ok" : prepared.error().message();
  });
}

// What the staging directory may be at start-up. Accepted: missing (then
// made private), private, or shared with the sticky bit as /tmp is, also
// for an agent that is not root. Refused, with an error that names TMPDIR
// and the path: anything but a directory, a directory of another user, one
// that every user may write to without the sticky bit (others could swap
// the agent's files there), and one the agent cannot write to or create.
TEST(PrepareStagingDirectoryTest, AcceptsOnlyADirectoryOthersCannotTamperWith) {
  enum class Setup { kMissing, kPrivate, kShared, kFile, kLinkToFile, kUnderAFile, kForeign, kOpen, kRootOwned };
  const struct {
    const char* name;
    Setup setup;
    bool as_nobody;  // run as a user that is not root (needs root to arrange)
    std::string reason;  // empty: accepted
  } cases[] = {
      {"missing, made with its parents", Setup::kMissing, false, ""},
      {"private", Setup::kPrivate, false, ""},
      {"shared with the sticky bit", Setup::kShared, false, ""},
      {"shared with the sticky bit, agent not root", Setup::kShared, true, ""},
      {"a regular file", Setup::kFile, false, "not a directory"},
      {"a link to a regular file", Setup::kLinkToFile, false, "not a directory"},
      {"under a regular file", Setup::kUnderAFile, false, "stat <path>: not a directory"},
      {"another user's", Setup::kForeign, false, "owned by user 65534, neither the agent's user nor root"},
      {"open to all without the sticky bit", Setup::kOpen, false,
       "every user may write to it and it has no sticky bit"},
      {"root's, agent not root", Setup::kRootOwned, true, "the agent cannot write to it: permission denied"},
      {"missing, agent not root and may not create it", Setup::kMissing, true,
       "mkdir <path>: permission denied"},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.as_nobody || c.setup == Setup::kForeign) && !root) continue;  // needs root to arrange
    testing::TempDir dir;
    testing::ScopedUmask mask(022);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // reachable for nobody
    std::string path = dir.Path("a/b/staging");
    switch (c.setup) {
      case Setup::kMissing:
        break;
      case Setup::kPrivate:
      case Setup::kShared:
      case Setup::kForeign:
      case Setup::kOpen:
      case Setup::kRootOwned:
        path = dir.Path("staging");
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.setup == Setup::kShared      ? 01777
                                        : c.setup == Setup::kOpen      ? 0777
                                        : c.setup == Setup::kRootOwned ? 0755
                                                                       : 0700),
                  0);
        if (c.setup == Setup::kForeign) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
      case Setup::kFile:
        path = dir.Path("staging");
        testing::WriteFile(path, "x");
        break;
      case Setup::kLinkToFile:
        path = dir.Path("staging");
        testing::WriteFile(dir.Path("file"), "x");
        ASSERT_EQ(::symlink(dir.Path("file").c_str(), path.c_str()), 0);
        break;
      case Setup::kUnderAFile:
        testing::WriteFile(dir.Path("file"), "x");
        path = dir.Path("file/staging");
        break;
    }
    std::string reason = c.reason;
    if (const std::size_t at = reason.find("<path>"); at != std::string::npos) {
      // A failed creation names the first component it could not make.
      reason.replace(at, 6, c.setup == Setup::kMissing ? dir.Path("a") : path);
    }
    const std::string want = reason.empty() ? "ok" : "staging directory " + path + " (TMPDIR): " + reason;
    std::string got;
    if (c.as_nobody) {
      got = PrepareStagingAsNobody(path);
    } else {
      const Status prepared = PrepareStagingDirectory(path);
      got = prepared.ok() ? "ok" : prepared.error().message();
    }
    EXPECT_EQ(got, want);
    if (c.setup == Setup::kMissing && reason.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

}  // namespace
}  // namespace agent::loop
