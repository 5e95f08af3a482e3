#include <gtest/gtest.h>

#include "http/client.h"

namespace agent::http {
namespace {

TEST(RedactUrlTest, HidesOnlyThePasswordOfTheUserinfo) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@plans.example/mediaplan", "https://user:xxxxx@plans.example/mediaplan"},
      {"https://user:secret@host:8443", "https://user:xxxxx@host:8443"},
      // Empty password still counts as a password.
      {"https://user:@host/", "https://user:xxxxx@host/"},
      // Password with ":" and "@": after the first ":", up to the last "@".
      {"https://u:p:a@ss@host/x", "https://u:xxxxx@host/x"},
      {"https://:pw@host/", "https://:xxxxx@host/"},
      {"HTTP://u:p@h/", "HTTP://u:xxxxx@h/"},
      // An "@" after the authority belongs to the path, query or fragment.
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host?x=u:p@q", "https://host?x=u:p@q"},
      {"https://host#u:p@f", "https://host#u:p@f"},
      {"https://u:p@host/a@b?c@d", "https://u:xxxxx@host/a@b?c@d"},
      // No password, no userinfo, no authority: unchanged.
      {"https://user@host/", "https://user@host/"},
      {"https://host/path", "https://host/path"},
      {"mailto:u:p@host", "mailto:u:p@host"},
      {"u:p@host/path", "u:p@host/path"},
      {"", ""},
      // Nothing but the password changes, escapes and oddities included.
      {"https://us%20er:p%40ss@h/%zz x", "https://us%20er:xxxxx@h/%zz x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace agent::http
