#include "fs/publish.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <iostream>

#include <filesystem>
#include <iterator>
#include <string>

#include "base/write_all.h"
#include "fs/fs_test.h"
#include "fs/hash.h"
#include "fs/staging_file.h"
#include "testing/other_fs.h"
#include "testing/scoped_umask.h"
#include "testing/small_fs.h"
#include "testing/subprocess.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::Exists;
using testing::OtherFsDir;
using testing::ReadFile;
using testing::ScopedUmask;
using testing::TempDir;
using testing::WriteFile;

// The two ways a move publishes a file: by linking the source itself into
// place when it lies on the destination's file system, else by a copy to
// the twin.
enum class Route { kLink, kCopy };

class MoveFileTest : public ::testing::TestWithParam<Route> {
 protected:
  void SetUp() override {
    if (GetParam() == Route::kCopy && !other_.ok()) {
      GTEST_SKIP() << "no second file system (/dev/shm) to copy from";
    }
  }
  // A path for a source: beside the destination for a link, on another
  // file system for a copy.
  std::string Src(const std::string& name) const {
    return GetParam() == Route::kLink ? dir_.Path(name) : other_.Path(name);
  }
  std::string Twin(const std::string& name) const { return dir_.Path(TwinName(name)); }

  // Moves src to dst and checks the route it took: a linked file is still
  // the same file, a copy is a new one.
  Status MoveAndCheckRoute(const std::string& src, const std::string& dst) {
    struct stat before;
    EXPECT_EQ(::stat(src.c_str(), &before), 0) << src;
    Status moved = MoveFile(src, dst);
    struct stat after;
    if (moved.ok() && ::stat(dst.c_str(), &after) == 0) {
      const bool same_file = before.st_dev == after.st_dev && before.st_ino == after.st_ino;
      EXPECT_EQ(same_file, GetParam() == Route::kLink) << "route of " << src << " to " << dst;
    }
    return moved;
  }

  TempDir dir_;
  OtherFsDir other_;
};

INSTANTIATE_TEST_SUITE_P(Routes, MoveFileTest, ::testing::Values(Route::kLink, Route::kCopy),
                         [](const ::testing::TestParamInfo<Route>& info) {
                           return info.param == Route::kLink ? "Link" : "Copy";
                         });

TEST_P(MoveFileTest, ReplacesLongerDestinationWithExactlyTheSourceBytes) {
  WriteFile(Src("src"), "new");
  WriteFile(dir_.Path("dst"), "old content that is much longer");
  ASSERT_TRUE(MoveAndCheckRoute(Src("src"), dir_.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "new");
  EXPECT_FALSE(Exists(Src("src")));
  EXPECT_FALSE(Exists(Twin("dst")));
}

TEST_P(MoveFileTest, MovesEmptyAndLargeFiles) {
  for (const std::string& data : {std::string(), PatternData((2 << 20) + 1)}) {
    WriteFile(Src("src"), data);
    const Status moved = MoveAndCheckRoute(Src("src"), dir_.Path("dst"));
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(ReadFile(dir_.Path("dst")), data) << "size " << data.size();
    EXPECT_FALSE(Exists(Src("src")));
    EXPECT_FALSE(Exists(Twin("dst")));
  }
}

// Whatever bits the source had (a media staging file is made 0666 and a
// subplan one 0644, less the umask), a new destination gets what a file
// created by the move would get.
TEST_P(MoveFileTest, NewDestinationGetsDefaultBitsLessUmask) {
  const struct {
    mode_t umask;
    mode_t src_bits;
    mode_t expected;
  } cases[] = {{022, 0600, 0644}, {027, 0600, 0640}, {0, 0644, 0666},
               {077, 0644, 0600}, {022, 0644, 0644}, {002, 0755, 0664}};
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    WriteFile(Src("src"), "x");
    ASSERT_EQ(::chmod(Src("src").c_str(), c.src_bits), 0);
    ::unlink(dir_.Path("dst").c_str());
    ASSERT_TRUE(MoveAndCheckRoute(Src("src"), dir_.Path("dst")).ok());
    EXPECT_EQ(Mode(dir_.Path("dst")), c.expected)
        << "umask " << std::oct << c.umask << ", source " << c.src_bits;
  }
}

TEST_P(MoveFileTest, ExistingDestinationKeepsItsBits) {
  ScopedUmask mask(022);
  WriteFile(dir_.Path("dst"), "old");
  ASSERT_EQ(::chmod(dir_.Path("dst").c_str(), 0604), 0);
  WriteFile(Src("src"), "new");
  ASSERT_EQ(::chmod(Src("src").c_str(), 0755), 0);
  ASSERT_TRUE(MoveAndCheckRoute(Src("src"), dir_.Path("dst")).ok());
  EXPECT_EQ(Mode(dir_.Path("dst")), 0604u);
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "new");
}

// Errors name the final path and the operation that opening it would
// report; the twin's name never shows. Nothing is left behind, and the
// source stays.
TEST_P(MoveFileTest, ErrorsNameTheFinalPath) {
  enum class Setup { kPlansIsAFile, kEmptyDirectory, kFullDirectory, kNoDirectory };
  const struct {
    Setup setup;
    std::string dst;  // under dir_
    std::string reason;
  } cases[] = {
      {Setup::kPlansIsAFile, "plans/600.900.mediaplan", "not a directory"},
      {Setup::kEmptyDirectory, "dst", "is a directory"},
      {Setup::kFullDirectory, "dst", "is a directory"},
      {Setup::kNoDirectory, "nodir/dst", "no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    switch (c.setup) {
      case Setup::kPlansIsAFile:
        WriteFile(dir.Path("plans"), "a regular file");
        break;
      case Setup::kEmptyDirectory:
        ASSERT_EQ(::mkdir(dir.Path("dst").c_str(), 0755), 0);
        break;
      case Setup::kFullDirectory:
        ASSERT_EQ(::mkdir(dir.Path("dst").c_str(), 0755), 0);
        WriteFile(dir.Path("dst/inner"), "keep");
        break;
      case Setup::kNoDirectory:
        break;
    }
    const std::string src = GetParam() == Route::kLink ? dir.Path("src") : other_.Path("src");
    WriteFile(src, "data");
    const Status moved = MoveFile(src, dir.Path(c.dst));
    ASSERT_FALSE(moved.ok()) << c.dst;
    EXPECT_EQ(moved.error().message(), "open " + dir.Path(c.dst) + ": " + c.reason);
    EXPECT_EQ(moved.error().message().find(".tmp"), std::string::npos);
    EXPECT_EQ(ReadFile(src), "data");
    if (c.setup == Setup::kFullDirectory) {
      EXPECT_EQ(ReadFile(dir.Path("dst/inner")), "keep");
    } else if (c.setup == Setup::kEmptyDirectory) {
      EXPECT_TRUE(std::filesystem::is_empty(dir.Path("dst")));
    }
    EXPECT_FALSE(Exists(dir.Path(TwinName("dst"))));
  }
}

TEST_P(MoveFileTest, MoveOpenFileCopiesFromTheStartAndRemovesThePath) {
  Result<UniqueFd> fd = CreateStagingFile(Src("staging"), 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "payload", Src("staging")).ok());
  // The descriptor now sits at the end of what was written.
  ASSERT_TRUE(MoveOpenFile(fd->get(), Src("staging"), dir_.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "payload");
  EXPECT_FALSE(Exists(Src("staging")));
}

// A staging file kept for weeks (a resume, a restart) is filed with the
// time of filing: by its modification time the media cleanup would
// otherwise take it for old media and remove it at once.
TEST_P(MoveFileTest, FiledFileCarriesTheTimeOfTheMove) {
  Result<UniqueFd> fd = CreateStagingFile(Src("staging"), 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "old bytes", Src("staging")).ok());
  const std::time_t forty_days_ago = std::time(nullptr) - 40 * 24 * 3600;
  const timespec old_times[2] = {{forty_days_ago, 0}, {forty_days_ago, 0}};
  ASSERT_EQ(::futimens(fd->get(), old_times), 0);
  timespec before;
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &before), 0);
  ASSERT_TRUE(MoveOpenFile(fd->get(), Src("staging"), dir_.Path("dst")).ok());
  struct stat st;
  ASSERT_EQ(::stat(dir_.Path("dst").c_str(), &st), 0);
  // Whole seconds: some file systems keep coarser times than the clock.
  EXPECT_GE(st.st_mtim.tv_sec, before.tv_sec);
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "old bytes");
}

// What is published is the file that was opened and checked, even when its
// name in a shared staging directory has since come to name another file;
// that other file is not the move's to remove.
TEST_P(MoveFileTest, PublishesTheOpenFileNotWhatItsNameNowHolds) {
  Result<UniqueFd> fd = CreateStagingFile(Src("staging"), 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "checked", Src("staging")).ok());
  ASSERT_EQ(::rename(Src("staging").c_str(), Src("elsewhere").c_str()), 0);
  WriteFile(Src("staging"), "planted");
  ASSERT_TRUE(MoveOpenFile(fd->get(), Src("staging"), dir_.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "checked");
  EXPECT_EQ(ReadFile(Src("staging")), "planted");
  EXPECT_FALSE(Exists(Twin("dst")));
}

TEST(MoveFileSourceTest, MissingSourceCreatesNothing) {
  TempDir dir;
  const Status moved = MoveFile(dir.Path("none"), dir.Path("dst"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "open " + dir.Path("none") + ": no such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(MoveFileSourceTest, MoveOntoItselfIsRefused) {
  TempDir dir;
  WriteFile(dir.Path("same"), "data");
  const Status moved = MoveFile(dir.Path("same"), dir.Path("same"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(),
            "move " + dir.Path("same") + ": source and destination are the same file");
  EXPECT_EQ(ReadFile(dir.Path("same")), "data");
}

// A file with a second name could still change through it after being
// published, so it is copied even on the same file system; the other name
// keeps its file.
TEST(MoveFileLinkTest, FileWithAnotherNameIsCopied) {
  TempDir dir;
  WriteFile(dir.Path("src"), "shared");
  ASSERT_EQ(::link(dir.Path("src").c_str(), dir.Path("other").c_str()), 0);
  ASSERT_TRUE(MoveFile(dir.Path("src"), dir.Path("dst")).ok());
  struct stat dst_st;
  struct stat other_st;
  ASSERT_EQ(::stat(dir.Path("dst").c_str(), &dst_st), 0);
  ASSERT_EQ(::stat(dir.Path("other").c_str(), &other_st), 0);
  EXPECT_NE(dst_st.st_ino, other_st.st_ino);
  EXPECT_EQ(other_st.st_nlink, 1u);
  EXPECT_EQ(ReadFile(dir.Path("dst")), "shared");
  EXPECT_FALSE(Exists(dir.Path("src")));
}

// The twin only exists on the copy route; these cases need a source on
// another file system.
class TwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!other_.ok()) GTEST_SKIP() << "no second file system (/dev/shm) to copy from";
  }
  TempDir dir_;
  OtherFsDir other_;
};

TEST(TwinNameTest, FitsTheNameLimitAndStaysUniquePerName) {
  const std::string at_bound(kMaxTwinNameBytes - 5, 'a');  // ".<name>.tmp" just fits
  EXPECT_EQ(TwinName(at_bound), "." + at_bound + ".tmp");
  EXPECT_EQ(TwinName("600.900.mediaplan"), ".600.900.mediaplan.tmp");

  const std::string hash(128, 'f');
  const struct {
    std::string name;
  } past_bound[] = {
      {at_bound + "a"},
      {hash + "." + std::string(kMaxTwinNameBytes - 129, 'x')},  // a 255-byte media name
      {hash + "." + std::string(kMaxTwinNameBytes - 129 - 1, 'y')},
  };
  std::set<std::string> twins;
  for (const auto& c : past_bound) {
    const std::string twin = TwinName(c.name);
    EXPECT_EQ(twin.size(), kMaxTwinNameBytes) << c.name;
    EXPECT_TRUE(twin.starts_with("." + c.name.substr(0, 100))) << twin;
    EXPECT_TRUE(twin.ends_with(".tmp")) << twin;
    EXPECT_NE(twin.find('~'), std::string::npos) << twin;
    EXPECT_EQ(TwinName(c.name), twin);  // the same every time
    twins.insert(twin);
  }
  EXPECT_EQ(twins.size(), std::size(past_bound));
  // Names that differ only past the kept prefix still get their own twins.
  EXPECT_NE(TwinName(std::string(300, 'n') + "1"), TwinName(std::string(300, 'n') + "2"));
}

TEST(TwinNameTest, ShortenedNameEndsOnACharacterBoundary) {
  // Two-byte characters from the start: the kept prefix must not end
  // inside one.
  std::string name;
  while (name.size() < 260) name += "\xc3\xa9";  // é
  const std::string twin = TwinName(name);
  EXPECT_LE(twin.size(), kMaxTwinNameBytes);
  const std::size_t tilde = twin.rfind('~');
  ASSERT_NE(tilde, std::string::npos);
  EXPECT_EQ((tilde - 1) % 2, 0u) << "prefix of " << tilde - 1 << " bytes";
}

TEST_F(TwinTest, ReusesTwinLeftByACrash) {
  const std::string long_name = std::string(128, 'c') + "." + std::string(126, 'e');
  for (const std::string& name : {std::string("dst"), long_name}) {
    WriteFile(dir_.Path(TwinName(name)), "half-written leftover of an earlier, longer copy");
    WriteFile(other_.Path("src"), "whole");
    const Status moved = MoveFile(other_.Path("src"), dir_.Path(name));
    ASSERT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(ReadFile(dir_.Path(name)), "whole");
    EXPECT_FALSE(Exists(dir_.Path(TwinName(name))));
    EXPECT_FALSE(Exists(other_.Path("src")));
  }
}

// A final name of the longest valid length is filed like any other.
TEST_F(TwinTest, LongestValidNameIsFiled) {
  const std::string name = std::string(128, 'd') + "." + std::string(kMaxTwinNameBytes - 129, 'x');
  ASSERT_EQ(name.size(), kMaxTwinNameBytes);
  WriteFile(other_.Path("src"), "long");
  const Status moved = MoveFile(other_.Path("src"), dir_.Path(name));
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(ReadFile(dir_.Path(name)), "long");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST_F(TwinTest, DoesNotFollowALinkAtTheTwin) {
  WriteFile(dir_.Path("victim"), "victim");
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), dir_.Path(TwinName("dst")).c_str()), 0);
  WriteFile(other_.Path("src"), "data");
  const Status moved = MoveFile(other_.Path("src"), dir_.Path("dst"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(),
            "open " + dir_.Path("dst") + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir_.Path("victim")), "victim");
  EXPECT_EQ(ReadFile(other_.Path("src")), "data");
  EXPECT_FALSE(Exists(dir_.Path("dst")));
}

// A twin left by a run cut short between its link and its rename is
// replaced on the link route too; a directory in its place stops the move.
TEST(MoveFileLinkTest, TwinLeftByACrashIsReplaced) {
  TempDir dir;
  WriteFile(dir.Path(TwinName("dst")), "leftover");
  WriteFile(dir.Path("src"), "whole");
  ASSERT_TRUE(MoveFile(dir.Path("src"), dir.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir.Path("dst")), "whole");
  EXPECT_FALSE(Exists(dir.Path(TwinName("dst"))));
  EXPECT_FALSE(Exists(dir.Path("src")));

  ASSERT_EQ(::mkdir(dir.Path(TwinName("other")).c_str(), 0755), 0);
  WriteFile(dir.Path("src"), "blocked");
  const Status moved = MoveFile(dir.Path("src"), dir.Path("other"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "open " + dir.Path("other") + ": is a directory");
  EXPECT_EQ(ReadFile(dir.Path("src")), "blocked");
  EXPECT_FALSE(Exists(dir.Path("other")));
}

// Another mount of the same file system shares its device number, yet the
// kernel refuses to link or rename across mounts: the move then copies.
TEST(MoveFileMountTest, BindMountOfTheSameFileSystemIsCopied) {
  std::string why;
  if (!testing::MountSmallTmpfsAllowed(&why)) GTEST_SKIP() << "cannot mount a tmpfs here: " << why;
  TempDir dir;
  const std::string fs = dir.Path("fs");
  const std::string bound = dir.Path("bound");
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(bound.c_str(), 0755), 0);
  ASSERT_TRUE(testing::MountSmallTmpfs(fs, 1 << 20).ok());
  ASSERT_EQ(::mkdir((fs + "/b").c_str(), 0755), 0);
  const int bind = ::mount((fs + "/b").c_str(), bound.c_str(), nullptr, MS_BIND, nullptr);
  const int bind_errno = errno;
  if (bind == 0) {
    WriteFile(fs + "/src", "bytes");
    struct stat src_st;
    struct stat dir_st;
    ASSERT_EQ(::stat((fs + "/src").c_str(), &src_st), 0);
    ASSERT_EQ(::stat(bound.c_str(), &dir_st), 0);
    EXPECT_EQ(src_st.st_dev, dir_st.st_dev);
    const Status moved = MoveFile(fs + "/src", bound + "/dst");
    EXPECT_TRUE(moved.ok()) << moved.error().message();
    EXPECT_EQ(ReadFile(bound + "/dst"), "bytes");
    EXPECT_FALSE(Exists(fs + "/src"));
    EXPECT_FALSE(Exists(bound + "/" + TwinName("dst")));
    ::umount2(bound.c_str(), MNT_DETACH);
  }
  ::umount2(fs.c_str(), MNT_DETACH);
  ASSERT_EQ(bind, 0) << "bind mount: " << ErrnoText(bind_errno);
}

// Makes fsync fail with err for the one descriptor number fd, for this
// process and its threads, by a seccomp filter. Only for a child process.
bool FailFsyncOf(int fd, int err) {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      // The low half of the first argument (little-endian).
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(fd), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Moves src to dst in a child process in which flushing the destination's
// directory fails with err; a deferred flush is then asked for at once.
// Returns "ok", the move's or the flush's error text, or what kept the
// child from trying.
std::string MoveWithFailingDirectorySync(const std::string& src, const std::string& dst, int err,
                                         DirectoryFlush flush = DirectoryFlush::kNow) {
  return testing::RunInChild([&]() -> std::string {
    const UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
    // The move opens the directory under the lowest free descriptor; the
    // source's own descriptor is already taken and flushes normally.
    const int next = ::dup(0);
    ::close(next);
    if (!in.valid() || next < 0) return "setup failed";
    if (!FailFsyncOf(next, err)) return "seccomp unavailable";
    std::string text;
    Status moved = MoveOpenFile(in.get(), src, dst, flush);
    if (moved.ok() && flush == DirectoryFlush::kDeferred) {
      text = "moved, ";
      moved = FlushDirectory(DirectoryOf(dst));
    }
    return text + (moved.ok() ? "ok" : moved.error().message());
  });
}

// A file system that cannot flush a directory says so with EINVAL or
// ENOTSUP; the rename it has done stands. A real failure is reported, with
// the file already in place; the source keeps its name until the new one
// is known to last.
TEST(DirectorySyncTest, UnsupportedDirectoryFlushDoesNotFailTheMove) {
  const struct {
    int err;
    std::string result;  // "ok" or the error's reason
  } cases[] = {
      {EINVAL, "ok"},
      {ENOTSUP, "ok"},
      {EIO, "input/output error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.Path("src"), "content");
    const std::string result = MoveWithFailingDirectorySync(dir.Path("src"), dir.Path("dst"), c.err);
    if (result == "seccomp unavailable") GTEST_SKIP() << "no seccomp filters here";
    const std::string want = c.result == "ok" ? "ok" : "fsync " + dir.path() + ": " + c.result;
    EXPECT_EQ(result, want) << ErrnoText(c.err);
    EXPECT_EQ(ReadFile(dir.Path("dst")), "content");
    EXPECT_EQ(Exists(dir.Path("src")), c.result != "ok");
  }
}

// A deferred flush leaves the directory to the caller's FlushDirectory on
// the link route, and a failure shows there.
TEST(DirectorySyncTest, DeferredFlushIsTheCallersOnTheLinkRoute) {
  TempDir dir;
  WriteFile(dir.Path("src"), "renamed");
  const std::string renamed =
      MoveWithFailingDirectorySync(dir.Path("src"), dir.Path("dst"), EIO, DirectoryFlush::kDeferred);
  if (renamed == "seccomp unavailable") GTEST_SKIP() << "no seccomp filters here";
  EXPECT_EQ(renamed, "moved, fsync " + dir.path() + ": input/output error");
  EXPECT_EQ(ReadFile(dir.Path("dst")), "renamed");
  EXPECT_FALSE(Exists(dir.Path("src")));
}

// A stop during the copy of a move ends it at the next piece: the source
// (a staging file, kept for a resume) stays whole where it was, nothing
// appears at the destination and no twin is left. On the link route the
// stop is looked at before anything changes.
TEST_P(MoveFileTest, StopEndsTheMoveAndKeepsTheSource) {
  const std::string src = MakeLargeFile(Src("staging"));
  const std::string dst = dir_.Path("dst");
  for (const int stop_after : {0, 1}) {
    if (stop_after == 1 && GetParam() == Route::kLink) continue;  // a link reports no bytes
    SCOPED_TRACE("stop after " + std::to_string(stop_after) + " reports");
    CountingWork moving(stop_after);
    const Status moved = MoveFile(src, dst, moving.work);
    ASSERT_FALSE(moved.ok());
    EXPECT_TRUE(IsStopped(moved.error())) << moved.error().message();
    EXPECT_EQ(moved.error().message(), (stop_after == 0 ? "move " : "copy ") + dst + ": stopped");
    EXPECT_EQ(moving.looks_after_stop, 1);
    EXPECT_EQ(moving.reports, stop_after);
    struct stat st;
    ASSERT_EQ(::stat(src.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * static_cast<off_t>(kFileProgressBytes) + 5);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_FALSE(Exists(dst));
    EXPECT_FALSE(Exists(Twin("dst")));
  }
  // Not stopped, the same source moves.
  ASSERT_TRUE(MoveFile(src, dst).ok());
  EXPECT_FALSE(Exists(src));
}

// CopyToTwin on its own, as a batch uses it: a stop removes the twin.
TEST_F(TwinTest, StoppedCopyLeavesNoTwin) {
  const std::string src = MakeLargeFile(other_.Path("src"));
  const UniqueFd fd(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  CountingWork copying(1);
  Result<UniqueFd> twin = CopyToTwin(fd.get(), dir_.Path(TwinName("dst")), dir_.Path("dst"), std::nullopt, copying.work);
  ASSERT_FALSE(twin.ok());
  EXPECT_EQ(twin.error().message(), "copy " + dir_.Path("dst") + ": stopped");
  EXPECT_EQ(copying.looks_after_stop, 1);
  EXPECT_FALSE(Exists(dir_.Path(TwinName("dst"))));
}

TEST(DirectoryOfTest, IsThePathUpToItsLastSlash) {
  const struct {
    std::string path;
    std::string dir;
  } cases[] = {{"/var/lib/a/files/x.mp4", "/var/lib/a/files"}, {"/x", "/"}, {"x", "."}, {"a/b", "a"}};
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

// Another user who may write to the staging directory (here: one that
// everybody may write to, without the sticky bit) keeps exchanging the
// staging file with a file of their own, renameat2 with RENAME_EXCHANGE,
// while files are created there, written and published, again and again.
// The bait is a regular file or a FIFO. Whatever the name holds at any
// moment, every published file is the one written through the descriptor,
// owned by this process's user.
TEST(SwapRaceTest, AnotherUsersFileIsNeverPublished) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the swapping helper as nobody";
  constexpr int kPublications = 300;
  constexpr uid_t kNobody = 65534;
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "FIFO as bait" : "regular file as bait");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string staging = dir.Path("staging");
    const std::string files = dir.Path("files");
    ASSERT_EQ(::mkdir(staging.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(files.c_str(), 0755), 0);
    const std::string name = staging + "/7.42";
    const std::string bait = staging + "/bait";

    int stop[2];
    int report[2];
    ASSERT_EQ(::pipe(stop), 0);
    ASSERT_EQ(::pipe(report), 0);
    const pid_t helper = ::fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
      ::close(stop[1]);
      ::close(report[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
          ::setresuid(kNobody, kNobody, kNobody) != 0) {
        ::_exit(2);
      }
      const int made = fifo ? ::mkfifo(bait.c_str(), 0666)
                            : ::close(::open(bait.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
      if (made != 0) ::_exit(3);
      if (!fifo) {
        const int fd = ::open(bait.c_str(), O_WRONLY);
        if (fd < 0 || ::write(fd, "foreign", 7) != 7) ::_exit(4);
        ::close(fd);
      }
      ::fcntl(stop[0], F_SETFL, O_NONBLOCK);
      long exchanges = 0;
      char byte;
      for (long i = 0;; ++i) {
        if (::syscall(SYS_renameat2, AT_FDCWD, bait.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE) == 0) {
          ++exchanges;
        }
        if (i % 64 == 0 && ::read(stop[0], &byte, 1) == 0) break;
      }
      (void)!::write(report[1], &exchanges, sizeof exchanges);
      ::_exit(0);
    }
    ::close(stop[0]);
    ::close(report[1]);

    int published = 0;
    long refused = 0;
    for (int i = 0; i < kPublications && !HasFailure(); ++i) {
      const std::string content = "checked content " + std::to_string(i);
      const std::string dst = files + "/m" + std::to_string(i);
      // The name may hold the other user's file (or a file of ours that
      // they hold a second name of): refused, and tried again.
      Result<UniqueFd> fd = CreateStagingFile(name, 0644);
      for (int tries = 0; !fd.ok() && tries < 100000; ++tries) {
        ++refused;
        // Our own leftovers under the name go, so that it can be ours again.
        struct stat st;
        if (::lstat(name.c_str(), &st) == 0 && st.st_uid == 0) ::unlink(name.c_str());
        fd = CreateStagingFile(name, 0644);
      }
      ASSERT_TRUE(fd.ok()) << fd.error().message();
      ASSERT_TRUE(WriteAll(fd->get(), content, name).ok());
      const Result<Digest> digest = HashFd(fd->get(), name);
      ASSERT_TRUE(digest.ok()) << digest.error().message();
      const Status moved = MoveOpenFile(fd->get(), name, dst);
      ASSERT_TRUE(moved.ok()) << moved.error().message();
      struct stat st;
      ASSERT_EQ(::lstat(dst.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << dst;
      EXPECT_EQ(st.st_uid, 0u) << dst;
      EXPECT_EQ(ReadFile(dst), content) << dst;
      ++published;
    }
    ::close(stop[1]);
    long exchanges = 0;
    EXPECT_EQ(::read(report[0], &exchanges, sizeof exchanges), static_cast<ssize_t>(sizeof exchanges));
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(helper, &status, 0), helper);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "helper status " << status;
    EXPECT_EQ(published, kPublications);
    // The race was on: the helper got its exchanges in throughout.
    EXPECT_GT(exchanges, kPublications);
    std::cout << "published " << published << ", helper exchanges " << exchanges
              << ", staging names refused " << refused << "\n";
  }
}

}  // namespace
}  // namespace agent
