/*
 * Tests SystemError's "op path: reason" text with its lowercased system description, and tests
 * that Result and Status carry either a value or an Error.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace agent {
namespace {

TEST(SystemErrorTest, ComposesOpPathAndLowerCaseReason) {
  struct Case {
    const char* op;
    const char* path;
    int errnum;
    // The wanted texts are the C library's descriptions lowered; a path with a space is joined as
    // it is, unquoted.
    const char* want;
  } cases[] = {
      {"stat", "x", ENOENT, "stat x: no such file or directory"},
      {"open", "/etc/a b", EACCES, "open /etc/a b: permission denied"},
      {"read", "dir", EISDIR, "read dir: is a directory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemError(c.op, c.path, c.errnum).message(), c.want);
  }
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("boom");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "boom");
  // A default-constructed Status means success.
  Status fine;
  EXPECT_TRUE(fine.ok());
  Status failed = Error("no");
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "no");
}

}  // namespace
}  // namespace agent
