#include "http/url_reference.h"

#include <gtest/gtest.h>

namespace agent::http {
namespace {

TEST(ResolveReferenceTest, ResolvesAgainstTheBaseAndKeepsDotSegments) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  const Case cases[] = {
      // Absolute: taken as written, dot segments and all.
      {"https://a.example/x/y", "https://b.example/m/./clip.mp4", "https://b.example/m/./clip.mp4"},
      {"https://a.example/x/y", "http://b.example:8080/../z", "http://b.example:8080/../z"},
      {"https://a.example/x/y", "HTTPS://b.example", "HTTPS://b.example"},
      // Network-path: the base's scheme.
      {"https://a.example/x/y", "//b.example/./z", "https://b.example/./z"},
      {"http://a.example/x", "//b.example", "http://b.example"},
      // Absolute path: the base's scheme and authority.
      {"https://u@a.example:8443/x/y?q=1", "/v1/../mediaplan",
       "https://u@a.example:8443/v1/../mediaplan"},
      {"https://a.example", "/z", "https://a.example/z"},
      // Query only: the base's path, the new query.
      {"https://a.example/x/y?old", "?new", "https://a.example/x/y?new"},
      {"https://a.example?old", "?new", "https://a.example?new"},
      // Relative path: merged with the base path's directory, dots kept.
      {"https://a.example/x/y", "z", "https://a.example/x/z"},
      {"https://a.example/x/y/", "../z", "https://a.example/x/y/../z"},
      {"https://a.example/x/y", "./z/./w", "https://a.example/x/./z/./w"},
      {"https://a.example", "z", "https://a.example/z"},
      {"https://a.example?q", "z", "https://a.example/z"},
      {"https://a.example/x/y?q=/p/q", "z", "https://a.example/x/z"},
      {"https://a.example/x", "z?k=v", "https://a.example/z?k=v"},
      // A colon after a slash does not make a scheme.
      {"https://a.example/x/y", "./a:b", "https://a.example/x/./a:b"},
      {"https://a.example/x/y", "1a:b", "https://a.example/x/1a:b"},
      // Fragments are never sent.
      {"https://a.example/x/y#f", "z#g", "https://a.example/x/z"},
      {"https://a.example/x/y?q#f", "#g", "https://a.example/x/y?q"},
      {"https://a.example/x#f", "https://b.example/p#g", "https://b.example/p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveReference(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  }
}

}  // namespace
}  // namespace agent::http
