/*
 * Tests the file helpers against real files in a per-test temporary directory. Hashing is checked
 * against fixed digests and against a one-shot in-memory digest, and moves against the bytes,
 * permission bits and leftovers they produce. Other tests plant links, FIFOs, directories and
 * other users' files at staging paths, and check that nothing is followed or changed. A
 * process-wide progress hook is counted through a sparse file.
 */
#include "client/common/file_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Reference digests that KnownDigests expects for an empty file and for one holding "abc"; fixed
// text, so a change of byte order or hex case fails.
constexpr char kEmptySha512[] =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
constexpr char kAbcSha512[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

using testing::Exists;

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Masks off the file-type bits and keeps permission, setuid, setgid and sticky bits: a regular
  // file at 0100644 gives 0644.
  return st.st_mode & 07777;
}

// A reference digest computed in memory, one shot.
std::string Sha512Hex(const std::string& data) {
  Digest d;
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &size, EVP_sha512(), nullptr), 1);
  return HashHex(d);
}

// Bytes that differ from one 1 MiB block to the next, so a dropped or
// repeated block changes the digest.
std::string PatternData(std::size_t size) {
  std::string data(size, '\0');
  std::uint32_t x = 12345;
  for (char& c : data) {
    // A 32-bit linear congruential step whose overflow wraps modulo 2^32 (defined for unsigned
    // types); each byte takes the state's top 8 bits, so the sequence never repeats block for
    // block.
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Sets the umask for one test and restores it afterwards.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which the destructor puts back; the mask is process-wide,
  // not per thread.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(HashFileTest, KnownDigests) {
  TempDir dir;
  const struct {
    std::string content;
    std::string hex;
  } cases[] = {{"", kEmptySha512}, {"abc", kAbcSha512}};
  for (const auto& c : cases) {
    WriteFile(dir.Path("f"), c.content);
    const Result<Digest> digest = HashFile(dir.Path("f"));
    ASSERT_TRUE(digest.ok()) << digest.error().message();
    EXPECT_EQ(HashHex(*digest), c.hex) << "content: " << c.content;
  }
}

TEST(HashFileTest, StreamsFilesLargerThanItsBuffer) {
  TempDir dir;
  // 3,149,825 bytes, an odd size: no power-of-two buffer divides it, so the last read is always
  // short.
  const std::string data = PatternData((3 << 20) + 4097);
  WriteFile(dir.Path("big"), data);
  const Result<Digest> digest = HashFile(dir.Path("big"));
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  EXPECT_EQ(HashHex(*digest), Sha512Hex(data));
}

TEST(HashFileTest, ReportsUnreadableFiles) {
  TempDir dir;
  const Result<Digest> missing = HashFile(dir.Path("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "open " + dir.Path("none") + ": no such file or directory");

  const Result<Digest> directory = HashFile(dir.path());
  ASSERT_FALSE(directory.ok());
  // A directory opens read-only without error; only the read fails, hence "read" rather than
  // "open" in the message.
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

TEST(HashFileTest, HashFdCoversTheWholeFileWhateverItsPosition) {
  TempDir dir;
  WriteFile(dir.Path("f"), "abc");
  const UniqueFd fd(::open(dir.Path("f").c_str(), O_RDONLY));
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  const Result<Digest> digest = HashFd(fd.get(), dir.Path("f"));
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(HashHex(*digest), kAbcSha512);
  // The position set before hashing is still 2 afterwards, while the digest covers all three
  // bytes.
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
}

TEST(HashHexTest, RendersEveryByteAsTwoLowercaseDigits) {
  Digest zero{};
  EXPECT_EQ(HashHex(zero), std::string(128, '0'));
  Digest mixed;
  // 0x0F checks that a leading zero digit is kept, 0xAB that letters come out lowercase.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 2 ? 0xAB : 0x0F;
  std::string expected;
  for (std::size_t i = 0; i < mixed.size(); ++i) expected += i % 2 ? "ab" : "0f";
  EXPECT_EQ(HashHex(mixed), expected);
}

class MoveFileTest : public ::testing::Test {
 protected:
  // The "<dir>/.<name>.tmp" name the copy is written to before the rename.
  std::string Twin(const std::string& name) { return dir_.Path("." + name + ".tmp"); }
  TempDir dir_;
};

TEST_F(MoveFileTest, ReplacesLongerDestinationWithExactlyTheSourceBytes) {
  WriteFile(dir_.Path("src"), "new");
  WriteFile(dir_.Path("dst"), "old content that is much longer");
  ASSERT_TRUE(MoveFile(dir_.Path("src"), dir_.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "new");
  EXPECT_FALSE(Exists(dir_.Path("src")));
  EXPECT_FALSE(Exists(Twin("dst")));
}

TEST_F(MoveFileTest, MovesEmptyAndLargeFiles) {
  // An empty file and one of 2 MiB plus one byte, so zero-length and multi-block copies both run.
  for (const std::string& data : {std::string(), PatternData((2 << 20) + 1)}) {
    WriteFile(dir_.Path("src"), data);
    ASSERT_TRUE(MoveFile(dir_.Path("src"), dir_.Path("dst")).ok());
    EXPECT_EQ(ReadFile(dir_.Path("dst")), data) << "size " << data.size();
    EXPECT_FALSE(Exists(dir_.Path("src")));
    EXPECT_FALSE(Exists(Twin("dst")));
  }
}

// Staging files live on another file system than the media directory on
// most devices; the copy must not depend on both being the same.
TEST_F(MoveFileTest, MovesAcrossFileSystems) {
  // Skips where /dev/shm is absent; mkstemp gives a unique name there, whose empty file WriteFile
  // then fills.
  if (!Exists("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  char tmpl[] = "/dev/shm/agent-move-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string data = PatternData((1 << 20) + 333);
  WriteFile(tmpl, data);
  const Status moved = MoveFile(tmpl, dir_.Path("dst"));
  // A failed move leaves the source in place, so it is removed here lest it stay in /dev/shm.
  if (!moved.ok()) ::unlink(tmpl);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(ReadFile(dir_.Path("dst")), data);
  EXPECT_FALSE(Exists(tmpl));
}

TEST_F(MoveFileTest, MissingSourceCreatesNothing) {
  const Status moved = MoveFile(dir_.Path("none"), dir_.Path("dst"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "open " + dir_.Path("none") + ": no such file or directory");
  EXPECT_FALSE(Exists(dir_.Path("dst")));
  EXPECT_FALSE(Exists(Twin("dst")));
}

TEST_F(MoveFileTest, MissingDirectoryLeavesSourceInPlace) {
  WriteFile(dir_.Path("src"), "data");
  const std::string dst = dir_.Path("nodir/dst");
  const Status moved = MoveFile(dir_.Path("src"), dst);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "open " + dst + ": no such file or directory");
  EXPECT_EQ(ReadFile(dir_.Path("src")), "data");
}

TEST_F(MoveFileTest, NewDestinationGetsDefaultBitsLessUmask) {
  const struct {
    mode_t umask;
    mode_t expected;
  } cases[] = {{022, 0644}, {027, 0640}, {0, 0666}};
  for (const auto& c : cases) {
    ScopedUmask mask(c.umask);
    WriteFile(dir_.Path("src"), "x");
    // The source's own 0600 must not be carried over to dst.
    ASSERT_EQ(::chmod(dir_.Path("src").c_str(), 0600), 0);
    ::unlink(dir_.Path("dst").c_str());
    ASSERT_TRUE(MoveFile(dir_.Path("src"), dir_.Path("dst")).ok());
    EXPECT_EQ(Mode(dir_.Path("dst")), c.expected) << "umask " << std::oct << c.umask;
  }
}

TEST_F(MoveFileTest, ExistingDestinationKeepsItsBits) {
  ScopedUmask mask(022);
  WriteFile(dir_.Path("dst"), "old");
  ASSERT_EQ(::chmod(dir_.Path("dst").c_str(), 0604), 0);
  WriteFile(dir_.Path("src"), "new");
  ASSERT_EQ(::chmod(dir_.Path("src").c_str(), 0755), 0);
  ASSERT_TRUE(MoveFile(dir_.Path("src"), dir_.Path("dst")).ok());
  // dst keeps 0604 even though the source is 0755 and the umask would give 0644.
  EXPECT_EQ(Mode(dir_.Path("dst")), 0604u);
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "new");
}

TEST_F(MoveFileTest, ReusesTwinLeftByACrash) {
  WriteFile(Twin("dst"), "half-written leftover of an earlier, longer copy");
  WriteFile(dir_.Path("src"), "whole");
  ASSERT_TRUE(MoveFile(dir_.Path("src"), dir_.Path("dst")).ok());
  // The longer stale twin must not leave its tail behind the five new bytes.
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "whole");
  EXPECT_FALSE(Exists(Twin("dst")));
}

TEST_F(MoveFileTest, FailedRenameRemovesTwinAndKeepsSource) {
  // A non-empty directory under the final name cannot be replaced.
  ASSERT_EQ(::mkdir(dir_.Path("dst").c_str(), 0755), 0);
  WriteFile(dir_.Path("dst/inner"), "keep");
  WriteFile(dir_.Path("src"), "data");
  const Status moved = MoveFile(dir_.Path("src"), dir_.Path("dst"));
  ASSERT_FALSE(moved.ok());
  // rename onto a non-empty directory fails with EISDIR, reported under the rename step and dst's
  // name.
  EXPECT_EQ(moved.error().message(), "rename " + dir_.Path("dst") + ": is a directory");
  EXPECT_FALSE(Exists(Twin("dst")));
  EXPECT_EQ(ReadFile(dir_.Path("src")), "data");
  EXPECT_EQ(ReadFile(dir_.Path("dst/inner")), "keep");
}

TEST_F(MoveFileTest, DoesNotFollowALinkAtTheTwin) {
  WriteFile(dir_.Path("victim"), "victim");
  // The twin name is a link to another file; the copy must refuse it rather than write through it.
  ASSERT_EQ(::symlink(dir_.Path("victim").c_str(), Twin("dst").c_str()), 0);
  WriteFile(dir_.Path("src"), "data");
  const Status moved = MoveFile(dir_.Path("src"), dir_.Path("dst"));
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(),
            "open " + dir_.Path("dst") + ": too many levels of symbolic links");
  // The link's target keeps its bytes, and the source stays since the failure came before the
  // rename.
  EXPECT_EQ(ReadFile(dir_.Path("victim")), "victim");
  EXPECT_EQ(ReadFile(dir_.Path("src")), "data");
  EXPECT_FALSE(Exists(dir_.Path("dst")));
}

TEST_F(MoveFileTest, RefusesToMoveAFileOntoItself) {
  WriteFile(dir_.Path("same"), "data");
  // Copying and then removing the source would remove the only copy, so the call must fail and
  // leave the bytes.
  EXPECT_FALSE(MoveFile(dir_.Path("same"), dir_.Path("same")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("same")), "data");
}

TEST_F(MoveFileTest, MoveOpenFileCopiesFromTheStartAndRemovesThePath) {
  Result<UniqueFd> fd = CreateStagingFile(dir_.Path("staging"), 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  ASSERT_TRUE(WriteAll(fd->get(), "payload", dir_.Path("staging")).ok());
  // The descriptor now sits at the end of what was written.
  ASSERT_TRUE(MoveOpenFile(fd->get(), dir_.Path("staging"), dir_.Path("dst")).ok());
  EXPECT_EQ(ReadFile(dir_.Path("dst")), "payload");
  EXPECT_FALSE(Exists(dir_.Path("staging")));
}

// A plain function pointer carries no context, so the hook counts into a global.
int progress_calls = 0;
void CountProgress() { ++progress_calls; }

// Hashing and copying a file of two progress intervals and a bit report
// progress at least once per interval; a sparse file keeps the test light.
TEST(FileProgressTest, HashAndMoveReportEachInterval) {
  TempDir dir;
  const std::string src = dir.Path("big");
  // Two intervals plus 5 bytes: 2 * 64 MiB + 5 = 134,217,733 bytes, so at least two calls are due.
  const off_t size = 2 * static_cast<off_t>(kFileProgressBytes) + 5;
  WriteFile(src, "head");
  // Extending with truncate leaves a hole that reads as zeros, so the file takes almost no disk
  // space.
  ASSERT_EQ(::truncate(src.c_str(), size), 0);
  SetFileProgressHook(&CountProgress);

  progress_calls = 0;
  ASSERT_TRUE(HashFile(src).ok());
  EXPECT_GE(progress_calls, 2);

  progress_calls = 0;
  const Status moved = MoveFile(src, dir.Path("moved"));
  // The hook is cleared right after the move, before the assertion that may end the test.
  SetFileProgressHook(nullptr);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_GE(progress_calls, 2);

  // Small files stay below an interval and report nothing.
  progress_calls = 0;
  WriteFile(src, "abc");
  SetFileProgressHook(&CountProgress);
  ASSERT_TRUE(HashFile(src).ok());
  SetFileProgressHook(nullptr);
  // Three bytes stay far below one interval, so no call is due.
  EXPECT_EQ(progress_calls, 0);
}

TEST(StagingFileTest, CreatesOrEmptiesOwnRegularFile) {
  TempDir dir;
  ScopedUmask mask(022);
  Result<UniqueFd> created = CreateStagingFile(dir.Path("new"), 0666);
  ASSERT_TRUE(created.ok()) << created.error().message();
  // The requested 0666 less umask 022 gives 0644.
  EXPECT_EQ(Mode(dir.Path("new")), 0644u);

  WriteFile(dir.Path("old"), "stale content");
  ASSERT_TRUE(CreateStagingFile(dir.Path("old"), 0644).ok());
  // Reusing an existing staging file empties it.
  EXPECT_EQ(ReadFile(dir.Path("old")), "");

  WriteFile(dir.Path("kept"), "kept");
  Result<UniqueFd> opened = OpenStagingFile(dir.Path("kept"));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  // Opening an existing staging file leaves its content.
  EXPECT_EQ(ReadFile(dir.Path("kept")), "kept");
}

// What another user of a shared directory can plant at a staging path:
// none of it is accepted, followed or changed.
TEST(StagingFileTest, RejectsWhatOthersCanPlant) {
  // One kind per thing another user of a shared directory could leave at the path.
  enum class Kind { kLinkToFile, kDanglingLink, kFifo, kDirectory, kForeignFile };
  const std::string kLoop = ": too many levels of symbolic links";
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
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A name in the "<campaign>.<id>" form that staging files take.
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
        ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
        break;
      case Kind::kDirectory:
        ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
        break;
      case Kind::kForeignFile:
        // chown to another user needs root; elsewhere this case is skipped.
        if (::geteuid() != 0) continue;  // only root can give a file away
        WriteFile(path, "foreign");
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        break;
    }
    const Result<UniqueFd> created = CreateStagingFile(path, 0666);
    const Result<UniqueFd> opened = OpenStagingFile(path);
    ASSERT_FALSE(created.ok()) << static_cast<int>(c.kind);
    ASSERT_FALSE(opened.ok()) << static_cast<int>(c.kind);
    EXPECT_EQ(created.error().message(), "open " + path + c.create_reason);
    EXPECT_EQ(opened.error().message(), "open " + path + c.open_reason);
    if (c.kind == Kind::kLinkToFile) {
      EXPECT_EQ(ReadFile(target), "target");
    } else if (c.kind == Kind::kDanglingLink) {
      // The dangling link must not lead to its target being created.
      EXPECT_FALSE(Exists(target));
    } else if (c.kind == Kind::kForeignFile) {
      // The foreign file must not have been truncated.
      EXPECT_EQ(ReadFile(path), "foreign");
    }
  }
}

}  // namespace
}  // namespace agent
