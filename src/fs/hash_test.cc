/*
 * Checks HashFile, HashFd and HashHex against known digests, against a one-shot in-memory SHA-512,
 * and against the refusal of anything that is not a regular file. Each test writes into its own
 * TempDir. Files larger than the hash buffer are compared with the reference, so a dropped or
 * repeated piece shows. Digests are compared as HashHex text, so HashHex's own test backs every
 * other comparison.
 */
#include "fs/hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "base/unique_fd.h"
#include "fs/fs_test.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::TempDir;
using testing::WriteFile;

constexpr char kEmptySha512[] =
    "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
    "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e";
constexpr char kAbcSha512[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

// A reference digest computed in memory, one shot.
std::string Sha512Hex(const std::string& data) {
  Digest d;
  unsigned int size = 0;
  // One call over the whole string with no buffer, so it cannot share a chunking mistake with
  // HashFd.
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &size, EVP_sha512(), nullptr), 1);
  return HashHex(d);
}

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
  // 3 MiB plus 4097 bytes: with a 1 MiB buffer, that is three full pieces and a short last one of
  // 4097 bytes.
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

  // A directory opens read-only; HashFd's fstat then turns it into EISDIR under "read", not
  // "open".
  const Result<Digest> directory = HashFile(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().message(), "read " + dir.path() + ": is a directory");
}

// What may sit at a media path without being a media file: each is refused
// at once, none is waited on or read without end. A file that reads longer
// than its size (as /proc files do) is hashed up to its size only.
TEST(HashFileTest, HashesOnlyRegularFilesUpToTheirSize) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0644), 0);
  // open follows these links, so HashFd's fstat sees /dev/zero's device and the FIFO themselves.
  ASSERT_EQ(::symlink("/dev/zero", dir.Path("zero").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("fifo").c_str(), dir.Path("to-fifo").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("dir").c_str(), 0755), 0);
  const struct {
    std::string path;
    std::string result;  // the error, or the hash text
  } cases[] = {
      {dir.Path("fifo"), "read " + dir.Path("fifo") + ": not a regular file"},
      {dir.Path("to-fifo"), "read " + dir.Path("to-fifo") + ": not a regular file"},
      {dir.Path("zero"), "read " + dir.Path("zero") + ": not a regular file"},
      {dir.Path("dir"), "read " + dir.Path("dir") + ": is a directory"},
      {"/proc/self/status", kEmptySha512},
  };
  // A FIFO opened to wait for a writer would hang the test: end it instead.
  ::alarm(120);
  // /proc/self/status reports size 0, so HashFd's loop never runs and the digest is that of empty
  // content.
  for (const auto& c : cases) {
    const Result<Digest> digest = HashFile(c.path);
    EXPECT_EQ(digest.ok() ? HashHex(*digest) : digest.error().message(), c.result);
    // O_NONBLOCK lets the FIFO open return without a writer, so HashFd meets the same cases as
    // HashFile.
    const UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(fd.valid()) << c.path;
    const Result<Digest> by_fd = HashFd(fd.get(), c.path);
    EXPECT_EQ(by_fd.ok() ? HashHex(*by_fd) : by_fd.error().message(), c.result);
  }
  ::alarm(0);
}

TEST(HashFileTest, HashFdCoversTheWholeFileWhateverItsPosition) {
  TempDir dir;
  WriteFile(dir.Path("f"), "abc");
  const UniqueFd fd(::open(dir.Path("f").c_str(), O_RDONLY));
  // Position 2 of 3: HashFd reads with pread from offset 0, so the digest is still that of "abc"
  // and the position stays 2.
  ASSERT_EQ(::lseek(fd.get(), 2, SEEK_SET), 2);
  const Result<Digest> digest = HashFd(fd.get(), dir.Path("f"));
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(HashHex(*digest), kAbcSha512);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 2);
}

TEST(HashHexTest, RendersEveryByteAsTwoLowercaseDigits) {
  Digest zero{};
  EXPECT_EQ(HashHex(zero), std::string(128, '0'));
  Digest mixed;
  // 0x0F and 0xAB alternate, testing a leading zero nibble and lowercase letters, high nibble
  // first.
  for (std::size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 2 ? 0xAB : 0x0F;
  std::string expected;
  for (std::size_t i = 0; i < mixed.size(); ++i) expected += i % 2 ? "ab" : "0f";
  EXPECT_EQ(HashHex(mixed), expected);
}

}  // namespace
}  // namespace agent
