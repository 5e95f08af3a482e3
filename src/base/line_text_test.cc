/*
 * A table test in which each value is checked against both FitsLine and FitsField. The cases are
 * the empty value, values with and without spaces, each kind of control byte, and high bytes.
 */
#include "base/line_text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(LineTextTest, WhatFitsALineAndWhatFitsAField) {
  using namespace std::string_view_literals;
  const struct {
    std::string_view value;
    bool line;
    bool field;
  } cases[] = {
      {"", false, false},
      {"https://cdn.test/clip.mp4", true, true},
      {"\"etag-1\"", true, true},
      {"Wed, 21 Oct 2015 07:28:00 GMT", true, false},
      {" ", true, false},
      {"a\nb", false, false},
      {"a\rb", false, false},
      {"a\tb", false, false},
      {"a\x1f" "b", false, false},
      {"a\x7f" "b", false, false},
      {"a\0b"sv, false, false},
      {"caf\xc3\xa9", true, true},  // bytes above 0x7f pass as they are
      {"\xff", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FitsLine(c.value), c.line) << '"' << std::string(c.value) << '"';
    EXPECT_EQ(FitsField(c.value), c.field) << '"' << std::string(c.value) << '"';
  }
}

}  // namespace
}  // namespace agent
