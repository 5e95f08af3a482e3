#include "client/loop/directories.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

std::string Verdict(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

// Runs step in a child process whose user and group are nobody's when
// as_nobody, else here, and returns "ok" or its error text.
std::string RunAs(bool as_nobody, const std::function<Status()>& step) {
  if (!as_nobody) return Verdict(step());
  return testing::RunInChild([&]() -> std::string {
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      return "could not become nobody";
    }
    return Verdict(step());
  });
}

// The names under dir, recursively, with their modes: what a check must
// leave as it found it.
std::string Tree(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out += e.path().string() + " " + std::to_string(st.st_mode) + "\n";
  }
  return out;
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
    // The check foretells the verdict and changes nothing.
    const std::string before = Tree(dir.path());
    EXPECT_EQ(RunAs(c.as_nobody, [&] { return CheckStagingDirectory(path); }), want) << "check";
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(RunAs(c.as_nobody, [&] { return PrepareStagingDirectory(path); }), want);
    if (c.setup == Setup::kMissing && reason.empty()) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      ASSERT_EQ(::stat(dir.Path("a/b").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
  }
}

// What --check says of a data directory, against what start-up does with
// it and whether the agent could then use it. The check runs first and
// must leave the tree as it was; start-up then succeeds exactly where the
// check found no fault in the creation.
TEST(CheckDirectoryTest, ForetellsStartUpWithoutChangingAnything) {
  enum class Setup { kMissing, kExisting, kReadOnly, kFile, kUnderAFile, kDanglingLink, kLinkToDir, kEmpty };
  const struct {
    const char* name;
    Setup setup;
    int access;
    bool as_nobody;
    std::string want;         // the check's verdict; <path> and <dir> filled in
    bool prepare_ok;          // what PrepareDirectory then says
  } cases[] = {
      {"missing, made with its parents", Setup::kMissing, R_OK | W_OK | X_OK, false, "ok", true},
      {"an existing directory", Setup::kExisting, R_OK | W_OK | X_OK, false, "ok", true},
      {"a link to a directory", Setup::kLinkToDir, R_OK | W_OK | X_OK, false, "ok", true},
      {"a regular file", Setup::kFile, 0, false, "<path> is not a directory", true},
      {"under a regular file", Setup::kUnderAFile, 0, false, "stat <path>: not a directory", false},
      {"a dangling link", Setup::kDanglingLink, 0, false, "mkdir <path>: file exists", false},
      {"no key", Setup::kEmpty, 0, false, "mkdir : no such file or directory", false},
      {"read-only, agent not root", Setup::kReadOnly, R_OK | W_OK | X_OK, true,
       "access <path> (rwx): permission denied", true},
      {"read-only, only its existence asked", Setup::kReadOnly, 0, true, "ok", true},
      {"missing under a read-only one, agent not root", Setup::kMissing, W_OK, true,
       "mkdir <dir>/a: permission denied", false},
  };
  const bool root = ::geteuid() == 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.as_nobody && !root) continue;  // needs root to arrange
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), c.as_nobody && c.setup == Setup::kMissing ? 0755 : 0777), 0);
    std::string path = dir.Path("a/b");
    switch (c.setup) {
      case Setup::kMissing:
        break;
      case Setup::kExisting:
      case Setup::kReadOnly:
        path = dir.Path("d");
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
      case Setup::kFile:
        path = dir.Path("f");
        testing::WriteFile(path, "x");
        break;
      case Setup::kUnderAFile:
        testing::WriteFile(dir.Path("f"), "x");
        path = dir.Path("f/sub");
        break;
      case Setup::kDanglingLink:
        path = dir.Path("link");
        ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), path.c_str()), 0);
        break;
      case Setup::kLinkToDir:
        ASSERT_EQ(::mkdir(dir.Path("real").c_str(), 0755), 0);
        path = dir.Path("link");
        ASSERT_EQ(::symlink(dir.Path("real").c_str(), path.c_str()), 0);
        break;
      case Setup::kEmpty:
        path = "";
        break;
    }
    std::string want = c.want;
    for (const auto& [mark, text] : {std::pair<std::string, std::string>{"<path>", path}, {"<dir>", dir.path()}}) {
      if (const std::size_t at = want.find(mark); at != std::string::npos) want.replace(at, mark.size(), text);
    }
    const std::string before = Tree(dir.path());
    EXPECT_EQ(RunAs(c.as_nobody, [&] { return CheckDirectory(path, c.access); }), want);
    EXPECT_EQ(Tree(dir.path()), before);
    EXPECT_EQ(RunAs(c.as_nobody, [&] { return PrepareDirectory(path); }) == "ok", c.prepare_ok);
  }
}

TEST(MetricsDirectoryTest, TheTextBeforeTheLastSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"/var/lib/a/metrics/agent.prom", "/var/lib/a/metrics"},
      {"metrics/agent.prom", "metrics"},
      {"/agent.prom", "/"},
      {"agent.prom", ""},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(MetricsDirectory(path), want) << path;
}

// The metrics file's directory is made like the data directories; one
// that cannot be made is a WARN, as the metrics file is optional.
TEST(PrepareMetricsDirectoryTest, CreatesItOrWarns) {
  testing::TempDir dir;
  testing::LogCapture capture;
  EXPECT_TRUE(PrepareMetricsDirectory(dir.Path("m/n/agent.prom")).ok());
  EXPECT_TRUE(IsDir(dir.Path("m/n")));
  EXPECT_FALSE(testing::Exists(dir.Path("m/n/agent.prom")));
  EXPECT_TRUE(PrepareMetricsDirectory("agent.prom").ok());
  EXPECT_TRUE(capture.Lines().empty());

  testing::WriteFile(dir.Path("file"), "x");
  EXPECT_FALSE(PrepareMetricsDirectory(dir.Path("file/sub/agent.prom")).ok());
  EXPECT_EQ(capture.LinesWithoutTime(),
            std::vector<std::string>{"level=WARN msg=\"Directory preparing failed\" path=" + dir.Path("file/sub") +
                                     " error=\"stat " + dir.Path("file/sub") + ": not a directory\""});
}

}  // namespace
}  // namespace agent::loop
