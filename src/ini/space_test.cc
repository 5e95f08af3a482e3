#include "ini/space.h"

#include <gtest/gtest.h>

namespace agent::ini {
namespace {

TEST(SpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in, left, right, both;
  };
  const Case cases[] = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      // U+0085 (next line), U+00A0 (no-break space), U+3000 (ideographic space).
      {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x\xE3\x80\x80", "\xC2\x85\xC2\xA0x", "x"},
      // A lone continuation byte or a cut sequence is not white space.
      {" \xA0 ", "\xA0 ", " \xA0", "\xA0"},
      {"\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2", "\xC2 x \xC2"},
      // U+200B (zero width space) is not white space in Unicode.
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      // A multi-byte character before trailing space stays whole.
      {"\xC3\xA9 ", "\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.in)));
    EXPECT_EQ(TrimLeftSpace(c.in), c.left);
    EXPECT_EQ(TrimRightSpace(c.in), c.right);
    EXPECT_EQ(TrimSpace(c.in), c.both);
  }
}

}  // namespace
}  // namespace agent::ini
