#include "http/proxy_env.h"

#include <gtest/gtest.h>

#include "testing/https_servers.h"

namespace agent::http {
namespace {

TEST(ChooseProxyTest, AppliesSchemeLoopbackAndNoProxyRules) {
  struct Case {
    const char* no_proxy;
    const char* scheme;
    const char* host;
    int port;
    const char* want;
  };
  const ProxyEnv base{"http://tls-proxy:3128", "http://plain-proxy:3128", ""};
  const Case cases[] = {
      {"", "https", "plans.example", 443, "http://tls-proxy:3128"},
      {"", "HTTPS", "plans.example", 443, "http://tls-proxy:3128"},
      {"", "http", "plans.example", 80, "http://plain-proxy:3128"},
      // Loopback never goes through a proxy, whatever NO_PROXY says.
      {"", "https", "localhost", 443, ""},
      {"", "https", "LOCALHOST", 443, ""},
      {"", "https", "127.0.0.1", 443, ""},
      {"", "https", "127.8.9.10", 443, ""},
      {"", "https", "::1", 443, ""},
      {"", "https", "[::1]", 443, ""},
      {"", "https", "::ffff:127.0.0.1", 443, ""},
      {"", "https", "128.0.0.1", 443, "http://tls-proxy:3128"},
      {"", "https", "localhost.example", 443, "http://tls-proxy:3128"},
      // NO_PROXY forms.
      {"*", "https", "plans.example", 443, ""},
      {"plans.example", "https", "plans.example", 443, ""},
      {"plans.example", "https", "cdn.plans.example", 443, ""},
      {"plans.example", "https", "otherplans.example", 443, "http://tls-proxy:3128"},
      {".plans.example", "https", "plans.example", 443, "http://tls-proxy:3128"},
      {".plans.example", "https", "cdn.plans.example", 443, ""},
      {"*.plans.example", "https", "cdn.plans.example", 443, ""},
      {"PLANS.Example", "https", "plans.EXAMPLE", 443, ""},
      {" a.example , plans.example ", "https", "plans.example", 443, ""},
      {"plans.example:8443", "https", "plans.example", 8443, ""},
      {"plans.example:8443", "https", "plans.example", 443, "http://tls-proxy:3128"},
      {"10.1.2.3", "https", "10.1.2.3", 443, ""},
      {"10.0.0.0/8", "https", "10.200.1.1", 443, ""},
      {"10.0.0.0/8", "https", "11.0.0.1", 443, "http://tls-proxy:3128"},
      {"10.0.0.0/8", "https", "ten.example", 443, "http://tls-proxy:3128"},
      {"2001:db8::/32", "https", "2001:db8::5", 443, ""},
      {"[2001:db8::5]:443", "https", "2001:db8::5", 443, ""},
      {"2001:db8::5", "https", "2001:db8::6", 443, "http://tls-proxy:3128"},
  };
  for (const auto& c : cases) {
    ProxyEnv env = base;
    env.no_proxy = c.no_proxy;
    EXPECT_EQ(ChooseProxy(env, c.scheme, c.host, c.port), c.want)
        << "no_proxy=" << c.no_proxy << " " << c.scheme << "://" << c.host << ":" << c.port;
  }
}

TEST(ChooseProxyTest, ProxyValueWithoutSchemeIsHttpAndEmptyMeansDirect) {
  EXPECT_EQ(ChooseProxy(ProxyEnv{"proxy:3128", "", ""}, "https", "a.example", 443),
            "http://proxy:3128");
  EXPECT_EQ(ChooseProxy(ProxyEnv{"", "http://p:1", ""}, "https", "a.example", 443), "");
  EXPECT_EQ(ChooseProxy(ProxyEnv{"http://p:1", "", ""}, "http", "a.example", 80), "");
}

TEST(ProxyEnvTest, UpperCaseWinsAndLowerCaseIsTheFallback) {
  testing::ClearProxyEnvironment();
  {
    testing::ScopedEnv upper("HTTPS_PROXY", "http://upper:1");
    testing::ScopedEnv lower("https_proxy", "http://lower:1");
    testing::ScopedEnv plain("http_proxy", "http://plain:1");
    testing::ScopedEnv no("no_proxy", "a.example");
    ProxyEnv env = ProxyEnv::FromEnvironment();
    EXPECT_EQ(env.https_proxy, "http://upper:1");
    EXPECT_EQ(env.http_proxy, "http://plain:1");
    EXPECT_EQ(env.no_proxy, "a.example");
  }
  {
    testing::ScopedEnv upper("HTTPS_PROXY", "");
    testing::ScopedEnv lower("https_proxy", "http://lower:1");
    EXPECT_EQ(ProxyEnv::FromEnvironment().https_proxy, "http://lower:1");
  }
}

}  // namespace
}  // namespace agent::http
