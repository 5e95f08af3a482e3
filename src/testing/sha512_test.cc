#include "testing/sha512.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/temp_dir.h"

namespace agent::testing {
namespace {

// SHA-512 of "abc", from FIPS 180-2's examples.
const char kAbc[] =
    "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
    "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f";

TEST(Sha512Test, HexOfKnownText) { EXPECT_EQ(Sha512Hex("abc"), kAbc); }

TEST(Sha512Test, FileReadInPiecesHashesAsAWhole) {
  TempDir dir;
  // Past the 1 MiB read size, so the last piece is a short one.
  std::string content((1 << 20) + 3, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4099);
  WriteFile(dir.Path("f"), content);
  WriteFile(dir.Path("abc"), "abc");
  EXPECT_EQ(Sha512OfFile(dir.Path("f")), Sha512Hex(content));
  EXPECT_EQ(Sha512OfFile(dir.Path("abc")), kAbc);
  EXPECT_EQ(Sha512OfFile(dir.Path("missing")), "");
}

}  // namespace
}  // namespace agent::testing
