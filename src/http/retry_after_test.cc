#include "http/retry_after.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace agent::http {
namespace {

using std::chrono::seconds;

// 2024-05-17T09:30:15Z
constexpr std::int64_t kNow = 1715938215;

TEST(ParseRetryAfterTest, Table) {
  struct Case {
    std::string value;
    std::optional<int> wait;  // seconds; nothing: not understood
    bool cut;
  };
  const std::vector<Case> cases = {
      {"30", 30, false},
      {"0", 0, false},
      {"600", 600, false},
      {"601", 600, true},
      {"99999999999999999999999999", 600, true},  // no overflow
      {"-5", std::nullopt, false},
      {"+5", std::nullopt, false},
      {"1.5", std::nullopt, false},
      {"30 ", std::nullopt, false},
      {" 30", std::nullopt, false},
      {"", std::nullopt, false},
      {"soon", std::nullopt, false},
      {"Fri, 17 May 2024 09:31:15 GMT", 60, false},   // IMF-fixdate
      {"Friday, 17-May-24 09:32:15 GMT", 120, false}, // RFC 850
      {"Fri May 17 09:30:45 2024", 30, false},        // asctime
      {"Fri, 17 May 2024 09:30:15 GMT", 0, false},    // now
      {"Thu, 16 May 2024 09:30:15 GMT", 0, false},    // past: no wait
      {"Fri, 17 May 2024 11:30:15 GMT", 600, true},   // two hours ahead
      {"Fri, 31 Dec 9999 23:59:59 GMT", 600, true},
      {"Fri, 17 May 2024 09:31:15 CET", std::nullopt, false},
      {"Fri, 17 Foo 2024 09:31:15 GMT", std::nullopt, false},
      {"Fri, 17 May 2024 09:31:15 GMT trailing", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Retry-After: " + c.value);
    const std::optional<RetryAfter> got = ParseRetryAfter(c.value, kNow);
    ASSERT_EQ(got.has_value(), c.wait.has_value());
    if (!got) continue;
    EXPECT_EQ(got->wait, seconds(*c.wait));
    EXPECT_EQ(got->cut, c.cut);
  }
}

}  // namespace
}  // namespace agent::http
