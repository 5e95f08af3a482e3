/*
 * Exercises the staging-file functions in a fresh temporary directory. It covers creating a file
 * under a set umask, emptying an existing file, and opening read-only while keeping the content.
 * It also checks that CreateUniqueStagingFile gives distinct names, that every kind of object
 * another user could plant at a staging path is rejected, and which directory StagingDirectory
 * picks from a TMPDIR value.
 */
#include "fs/staging_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "base/unique_fd.h"
#include "fs/fs_test.h"
#include "testing/scoped_umask.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

TEST(StagingFileTest, CreatesOrEmptiesOwnRegularFile) {
  TempDir dir;
  // With umask 022 the requested 0666 becomes 0644 (0666 & ~022), which the mode check below
  // expects.
  ScopedUmask mask(022);
  Result<UniqueFd> created = CreateStagingFile(dir.Path("new"), 0666);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(Mode(dir.Path("new")), 0644u);

  WriteFile(dir.Path("old"), "stale content");
  // The file already holds content; creating over it keeps the same file and truncates it to zero
  // length.
  ASSERT_TRUE(CreateStagingFile(dir.Path("old"), 0644).ok());
  EXPECT_EQ(ReadFile(dir.Path("old")), "");

  WriteFile(dir.Path("kept"), "kept");
  // Opening read-only, unlike creating, leaves the content as it was.
  Result<UniqueFd> opened = OpenStagingFile(dir.Path("kept"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(ReadFile(dir.Path("kept")), "kept");
}

// Each staging file gets a new name of its own, <stem>.XXXXXX with six
// random characters, private to this user; a missing directory is named in
// the error as the template.
TEST(StagingFileTest, UniqueStagingFilesGetNamesOfTheirOwn) {
  TempDir dir;
  std::set<std::string> names;
  for (int i = 0; i < 20; ++i) {
    // The stem has dots of its own. The name is the 7-character stem, a dot and six random
    // characters: 14 in all.
    Result<StagingFile> file = CreateUniqueStagingFile(dir.path(), "600.900");
    ASSERT_TRUE(file.ok()) << file.error().message();
    // Drops the directory and the '/' after it.
    const std::string name = file->path.substr(dir.path().size() + 1);
    EXPECT_TRUE(name.starts_with("600.900.") && name.size() == 14) << name;
    EXPECT_EQ(Mode(file->path), 0600u);
    names.insert(name);
  }
  // Twenty calls gave twenty distinct names.
  EXPECT_EQ(names.size(), 20u);
  const Result<StagingFile> missing = CreateUniqueStagingFile(dir.Path("none"), "1.2");
  ASSERT_FALSE(missing.ok());
  // The message shows the template rebuilt from dir and stem, with XXXXXX in place of any
  // characters mkostemp may have written into its copy.
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + "/1.2.XXXXXX: no such file or directory");
}

// What another user of a shared directory can plant at a staging path:
// none of it is accepted, followed or changed. A hard link would pass as a
// regular file of ours, and writing through it would change the file it
// links to.
TEST(StagingFileTest, RejectsWhatOthersCanPlant) {
  enum class Kind { kLinkToFile, kDanglingLink, kFifo, kDirectory, kForeignFile, kHardLink };
  const std::string kLoop = ": too many levels of symbolic links";
  // The two reasons differ only for a directory. CreateStagingFile opens for writing, which the
  // system refuses on a directory before fstat is reached, while the read-only open succeeds and
  // CheckStaging rejects the directory. Both symbolic-link kinds fail in open itself because of
  // O_NOFOLLOW.
  const struct {
    Kind kind;
    std::string create_reason;
    std::string open_reason;
  } cases[] = {
      {Kind::kLinkToFile, kLoop, kLoop},
      {Kind::kDanglingLink, kLoop, kLoop},
      {Kind::kFifo, ": not a regular file", ": not a regular file"},
      {Kind::kDirectory, ": is a directory", ": not a regular file"},
      {Kind::kForeignFile, ": owned by another user", ": owned by another user"},
      {Kind::kHardLink, ": has more than one link", ": has more than one link"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case keeps one case's plant from meeting the next case.
    TempDir dir;
    const std::string path = dir.Path("1.2");
    const std::string target = dir.Path("target");
    switch (c.kind) {
      case Kind::kLinkToFile:
        WriteFile(target, "target");
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case Kind::kDanglingLink:
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        break;
      case Kind::kFifo:
        // A read-only open of a FIFO would wait for a writer; O_NONBLOCK lets open return, so
        // fstat can reject the FIFO.
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        break;
      case Kind::kForeignFile:
        // Without root this case is skipped, so the owner check goes untested in that run.
        if (::geteuid() != 0) continue;  // only root can give a file away
        WriteFile(path, "foreign");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
      case Kind::kHardLink:
        WriteFile(target, "target");
        ASSERT_EQ(::link(target.c_str(), path.c_str()), 0);
        break;
    }
    // Both calls meet the same plant. The failed create must leave it unchanged for the open that
    // follows.
    const Result<UniqueFd> created = CreateStagingFile(path, 0666);
    const Result<UniqueFd> opened = OpenStagingFile(path);
    ASSERT_FALSE(created.ok()) << static_cast<int>(c.kind);
    ASSERT_FALSE(opened.ok()) << static_cast<int>(c.kind);
    EXPECT_EQ(created.error().message(), "open " + path + c.create_reason);
    EXPECT_EQ(opened.error().message(), "open " + path + c.open_reason);
    // The link target keeps its content, because rejection comes before any truncation.
    if (c.kind == Kind::kLinkToFile || c.kind == Kind::kHardLink) {
      EXPECT_EQ(ReadFile(target), "target");
    } else if (c.kind == Kind::kDanglingLink) {
      // O_CREAT did not create the target through the dangling link.
      EXPECT_FALSE(Exists(target));
    } else if (c.kind == Kind::kForeignFile) {
      // The foreign file is rejected before ftruncate, so its content survives.
      EXPECT_EQ(ReadFile(path), "foreign");
    }
  }
}

// A nullptr or empty value falls back to /tmp. Trailing slashes are stripped down to at most one
// character, so "/" stays "/" and "/var/tmp/x//" loses both. A relative value comes back as it is.
TEST(StagingDirectoryTest, TakesTmpdirWhenSetAndNotEmpty) {
  const struct {
    const char* tmpdir;
    std::string dir;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/var/lib/media-plan-agent/tmp", "/var/lib/media-plan-agent/tmp"},
      {"/var/tmp/x//", "/var/tmp/x"},
      {"/", "/"},
      {"relative", "relative"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StagingDirectory(c.tmpdir), c.dir) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

}  // namespace
}  // namespace agent
