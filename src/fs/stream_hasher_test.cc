#include "fs/stream_hasher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <string>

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

}  // namespace
}  // namespace agent
