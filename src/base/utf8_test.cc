/*
 * Tests Decode on valid sequences of each length and on each kind of invalid one, IsSpace and
 * IsPrint at their edges, and Append through a round trip with Decode.
 */
#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace agent::utf8 {
namespace {

TEST(Utf8DecodeTest, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    char32_t rune;
    std::size_t len;
  } cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xc3", kRuneError, 1},              // truncated
      {"\xc0\xaf", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xff", kRuneError, 1},
      {"\xef\xbf\xbd", 0xFFFD, 3},          // a real U+FFFD takes three bytes
  };
  for (const auto& c : cases) {
    std::size_t len = 0;
    // Rune and length are checked apart: an invalid sequence and a real U+FFFD give the same rune,
    // and only the length tells them apart.
    EXPECT_EQ(Decode(c.bytes, 0, &len), c.rune) << c.bytes;
    EXPECT_EQ(len, c.len) << c.bytes;
  }
}

TEST(Utf8ClassTest, SpaceAndPrint) {
  EXPECT_TRUE(IsSpace(0x85));
  EXPECT_TRUE(IsSpace(0xA0));
  EXPECT_TRUE(IsSpace(0x3000));
  EXPECT_FALSE(IsSpace(0x200B));  // zero width space is a format character
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(0xE9));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint(0x7F));
  // U+0085 counts as a space above, yet like any space except U+0020 it is not printable.
  EXPECT_FALSE(IsPrint(0x85));
  EXPECT_FALSE(IsPrint(0xA0));    // a space other than U+0020
  EXPECT_FALSE(IsPrint(0x200B));
  EXPECT_FALSE(IsPrint(0xE000));  // private use
  EXPECT_FALSE(IsPrint(0x378));   // unassigned
}

TEST(Utf8AppendTest, RoundTrips) {
  // One code point for each encoded length, from one byte to four.
  for (char32_t r : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600'}) {
    std::string s;
    Append(s, r);
    std::size_t len = 0;
    EXPECT_EQ(Decode(s, 0, &len), r);
    // A length equal to the whole string shows that Append wrote exactly one sequence.
    EXPECT_EQ(len, s.size());
  }
}

}  // namespace
}  // namespace agent::utf8
