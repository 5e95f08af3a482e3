#include "fs/stream_hasher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/unique_fd.h"
#include "fs/file_work.h"
#include "fs/hash.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

std::string OneShotHex(const std::string& data) {
  Digest d;
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), d.data(), &size, EVP_sha512(), nullptr), 1);
  return HashHex(d);
}

std::string PatternData(std::size_t size, std::uint32_t seed) {
  std::string data(size, '\0');
  std::uint32_t x = seed;
  for (char& c : data) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

// Feeds data in updates of `step` bytes and returns the digest's text.
std::string StreamedHex(StreamHasher& hasher, const std::string& data, std::size_t step) {
  EXPECT_TRUE(hasher.Begin());
  for (std::size_t at = 0; at < data.size(); at += step) {
    hasher.Update(std::string_view(data).substr(at, step));
  }
  const Result<Digest> digest = hasher.Finish("stream");
  EXPECT_TRUE(digest.ok()) << digest.error().message();
  return digest.ok() ? HashHex(*digest) : "";
}

// The digest covers every byte once and in order, however the stream is
// cut into updates and wherever the cuts fall against the pieces.
TEST(StreamHasherTest, MatchesTheOneShotDigest) {
  const struct {
    std::size_t size;
    std::size_t step;
  } cases[] = {
      {0, 1},
      {1, 1},
      {1000, 5},
      {kHashPieceBytes - 1, 4096},
      {kHashPieceBytes, kHashPieceBytes},
      {kHashPieceBytes + 1, kHashPieceBytes},
      {kHashPieceBytes * kHashPieces * 3 + 17, kHashPieceBytes},
      {kHashPieceBytes * kHashPieces * 3 + 17, 3 * kHashPieceBytes + 5},
      {kHashPieceBytes * 2 + 9, 70001},
  };
  StreamHasher hasher;
  std::uint32_t seed = 1;
  for (const auto& c : cases) {
    const std::string data = PatternData(c.size, seed++);
    EXPECT_EQ(StreamedHex(hasher, data, c.step), OneShotHex(data))
        << "size " << c.size << " in steps of " << c.step;
  }
}

// A download that broke off leaves its digest unfinished, whether its
// bytes reached the thread or not.
TEST(StreamHasherTest, UnfinishedDigestIsDroppedByTheNextBegin) {
  StreamHasher hasher;
  for (const std::size_t broken : {std::size_t{100}, kHashPieceBytes * 2 + 3}) {
    ASSERT_TRUE(hasher.Begin());
    hasher.Update(PatternData(broken, 7));
    const std::string data = PatternData(12345, 8);
    EXPECT_EQ(StreamedHex(hasher, data, 1000), OneShotHex(data)) << "after " << broken;
  }
}

TEST(StreamHasherTest, FinishWithoutBeginFails) {
  StreamHasher hasher;
  const Result<Digest> digest = hasher.Finish("/tmp/1.2");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().message(), "hash /tmp/1.2: no digest under way");
}

// Memory stays at kHashPieces pieces however long the stream: with the
// pieces all in use, the next update reuses one instead of adding one.
TEST(StreamHasherTest, HoldsAtMostItsPieces) {
  StreamHasher hasher;
  ASSERT_TRUE(hasher.Begin());
  const std::string piece = PatternData(kHashPieceBytes, 9);
  std::string all;
  for (std::size_t i = 0; i < kHashPieces; ++i) {
    hasher.Update(piece);
    all += piece;
  }
  EXPECT_LE(hasher.pieces(), kHashPieces);
  for (int i = 0; i < 40; ++i) {
    hasher.Update(piece);
    all += piece;
    ASSERT_LE(hasher.pieces(), kHashPieces);
  }
  const Result<Digest> digest = hasher.Finish("stream");
  ASSERT_TRUE(digest.ok());
  EXPECT_EQ(HashHex(*digest), OneShotHex(all));
  EXPECT_LE(hasher.pieces(), kHashPieces);
}

// The read-back of a resumed download: the start of the file on disk goes
// into the digest, followed by the rest as it arrives.
TEST(StreamHasherTest, ReadBackThenRestMatchesTheWholeFile) {
  testing::TempDir dir;
  const std::string path = dir.Path("staging");
  const std::string data = PatternData(kHashPieceBytes * 3 + 11, 21);
  testing::WriteFile(path, data);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  StreamHasher hasher;
  for (const std::size_t start : {std::size_t{0}, std::size_t{5}, kHashPieceBytes, data.size()}) {
    ASSERT_TRUE(hasher.Begin());
    const Status read = hasher.UpdateFromFile(fd.get(), start, path);
    ASSERT_TRUE(read.ok()) << read.error().message();
    hasher.Update(std::string_view(data).substr(start));
    const Result<Digest> digest = hasher.Finish(path);
    ASSERT_TRUE(digest.ok());
    EXPECT_EQ(HashHex(*digest), OneShotHex(data)) << "read back " << start;
  }
  // A file shorter than what is to be read back.
  ASSERT_TRUE(hasher.Begin());
  const Status short_read = hasher.UpdateFromFile(fd.get(), data.size() + 1, path);
  ASSERT_FALSE(short_read.ok());
  EXPECT_EQ(short_read.error().message(), "read " + path + ": input/output error");
}

// A read-back reports progress every kFileProgressBytes, and a stop (here
// asked for by the first report) ends it before the next piece.
TEST(StreamHasherTest, StopEndsTheReadBackWithinOnePiece) {
  testing::TempDir dir;
  const std::string path = dir.Path("staging");
  testing::WriteFile(path, "x");
  const off_t size = 2 * static_cast<off_t>(kFileProgressBytes) + 3;
  ASSERT_EQ(::truncate(path.c_str(), size), 0);  // sparse: light to make, read whole
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  StreamHasher hasher;

  int reports = 0;
  int looks = 0;
  FileWork counting;
  counting.progress = [&] { ++reports; };
  counting.stop = [&] { return ++looks, false; };
  ASSERT_TRUE(hasher.Begin());
  ASSERT_TRUE(hasher.UpdateFromFile(fd.get(), static_cast<std::uint64_t>(size), path, counting).ok());
  EXPECT_EQ(reports, 2);
  EXPECT_GE(looks, static_cast<int>(size / static_cast<off_t>(kFileStopBytes)));
  ASSERT_TRUE(hasher.Finish(path).ok());

  int looks_after_stop = 0;
  FileWork stopping;
  bool stop = false;
  stopping.progress = [&] { stop = true; };
  stopping.stop = [&] { return stop && ++looks_after_stop; };
  ASSERT_TRUE(hasher.Begin());
  const Status read = hasher.UpdateFromFile(fd.get(), static_cast<std::uint64_t>(size), path, stopping);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "read " + path + ": stopped");
  EXPECT_TRUE(IsStopped(read.error()));
  EXPECT_EQ(looks_after_stop, 1);
  // Begin makes the hasher whole again.
  const std::string data = PatternData(1000, 3);
  EXPECT_EQ(StreamedHex(hasher, data, 100), OneShotHex(data));
}

}  // namespace
}  // namespace agent
