#include <gtest/gtest.h>

#include "http/client.h"

namespace agent::http {
namespace {

TEST(RedactUrlTest, HidesTheSecretsOfTheUserinfo) {
  struct Case {
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"https://user:secret@plans.example/mediaplan", "https://user:xxxxx@plans.example/mediaplan"},
      {"https://user:secret@host:8443", "https://user:xxxxx@host:8443"},
      // Empty password still counts as a password.
      {"https://user:@host/", "https://user:xxxxx@host/"},
      // Password with ":" and an escaped "@": after the first ":", up to the
      // last "@".
      {"https://u:p:a%40ss@host/x", "https://u:xxxxx@host/x"},
      {"https://:pw@host/", "https://:xxxxx@host/"},
      {"HTTP://u:p@h/", "HTTP://u:xxxxx@h/"},
      // A user name alone is often a token: hidden whole.
      {"https://TOKEN@host/mediaplan", "https://xxxxx@host/mediaplan"},
      {"https://user@host:8443?x=1", "https://xxxxx@host:8443?x=1"},
      // An empty userinfo hides nothing.
      {"https://@host/", "https://@host/"},
      // An "@" after the authority belongs to the path, query or fragment.
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"https://host?x=u:p@q", "https://host?x=u:p@q"},
      {"https://host#u:p@f", "https://host#u:p@f"},
      {"https://u:p@host/a@b?c@d", "https://u:xxxxx@host/a@b?c@d"},
      // No userinfo, no authority: unchanged.
      {"https://host/path", "https://host/path"},
      {"mailto:u:p@host", "mailto:u:p@host"},
      {"u:p@host/path", "u:p@host/path"},
      {"", ""},
      // URLs the parser rejects: everything from "//" to the last "@" goes,
      // so a password holding a raw "/", "?", "#" or "@" never shows.
      {"https://u:p/ss@host/mediaplan", "https://xxxxx@host/mediaplan"},
      {"https://u:p?ss@host/mediaplan", "https://xxxxx@host/mediaplan"},
      {"https://u:p#ss@host/mediaplan", "https://xxxxx@host/mediaplan"},
      {"https://u:p@ss@host/x y", "https://xxxxx@host/x y"},
      {"https://us er:p@h/x", "https://xxxxx@h/x"},
      {"ht tp://u:p@h/x", "ht tp://xxxxx@h/x"},
      // Rejected, with an "@" in what would be the path: hidden too rather
      // than risk a secret.
      {"https://u:p/ss@host/a b@c", "https://xxxxx@c"},
      // Rejected without any "@": unchanged.
      {"https://host/a b", "https://host/a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactUrl(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace agent::http
