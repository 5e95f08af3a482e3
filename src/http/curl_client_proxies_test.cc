// CurlClient behind a forward proxy: the proxy variables, the hosts that
// bypass it, and a proxy that cannot be reached.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "base/clock.h"
#include "http/curl_client_test.h"
#include "testing/https_servers.h"

namespace agent::http {
namespace {

using agent::testing::ForwardProxy;
using agent::testing::ScopedEnv;

class CurlClientProxyTest : public CurlClientTest {
 protected:
  void SetUp() override {
    CurlClientTest::SetUp();
    if (HasFatalFailure()) return;
    auto proxy = ForwardProxy::Start(MakeDir(*dir_, "proxy"));
    ASSERT_TRUE(proxy.ok()) << proxy.error().message();
    proxy_ = std::move(*proxy);
  }
  void TearDown() override { agent::testing::ClearProxyEnvironment(); }

  std::unique_ptr<ForwardProxy> proxy_;
};

TEST_F(CurlClientProxyTest, HttpsProxyCarriesNamedHosts) {
  const std::string port = std::to_string(scripted().https_port());
  for (const char* var : {"HTTPS_PROXY", "https_proxy"}) {
    agent::testing::ClearProxyEnvironment();
    ScopedEnv env(var, proxy_->Url());
    CurlClient client(RealClock(), Scaled());
    const size_t before = proxy_->Log().size();
    Fetched f = Fetch(client, scripted().Url("/ok", agent::testing::kTestHostName));
    ASSERT_TRUE(f.result.ok()) << var << ": " << f.result.error().message();
    EXPECT_EQ(f.body, "hello\n");
    auto log = proxy_->Log();
    ASSERT_EQ(log.size(), before + 1) << var;
    EXPECT_EQ(log.back(), std::string("CONNECT ") + agent::testing::kTestHostName + ":" + port);
  }
}

TEST_F(CurlClientProxyTest, NoProxyAndLoopbackBypassTheProxy) {
  ScopedEnv env("HTTPS_PROXY", proxy_->Url());
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, scripted().Url("/ok", host));
    ASSERT_TRUE(f.result.ok()) << host << ": " << f.result.error().message();
  }
  // The test name is pinned to 127.0.0.1 so that a direct connection works
  // without asking any resolver.
  CurlClientOptions pinned = Scaled();
  pinned.resolve = {std::string(agent::testing::kTestHostName) + ":" +
                    std::to_string(scripted().https_port()) + ":127.0.0.1"};
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    ScopedEnv no(var, std::string("example.org, ") + agent::testing::kTestHostName);
    CurlClient client(RealClock(), pinned);
    Fetched f = Fetch(client, scripted().Url("/ok", agent::testing::kTestHostName));
    ASSERT_TRUE(f.result.ok()) << var << ": " << f.result.error().message();
    EXPECT_EQ(f.body, "hello\n");
  }
  EXPECT_TRUE(proxy_->Log().empty());
  // Without the exemption the same client goes through the proxy.
  CurlClient client(RealClock(), pinned);
  ASSERT_TRUE(Fetch(client, scripted().Url("/ok", agent::testing::kTestHostName)).result.ok());
  EXPECT_EQ(proxy_->Log().size(), 1u);
}

TEST_F(CurlClientProxyTest, AnUnreachableProxyIsNamedWithoutItsSecrets) {
  // Nothing listens on port 1.
  ScopedEnv env("HTTPS_PROXY", "http://agent:hunter2@127.0.0.1:1");
  CurlClient client(RealClock(), Scaled());
  const std::string url = scripted().Url("/ok", agent::testing::kTestHostName);
  Fetched f = Fetch(client, url);
  ASSERT_FALSE(f.result.ok());
  const std::string& msg = f.result.error().message();
  EXPECT_EQ(msg.rfind("get " + url + ": proxy http://agent:xxxxx@127.0.0.1:1 unreachable: ", 0), 0u)
      << msg;
  EXPECT_FALSE(Contains(msg, "hunter2")) << msg;
  // A proxy that was reached but could not reach the server is not called
  // unreachable.
  ScopedEnv working("HTTPS_PROXY", proxy_->Url());
  Fetched closed = Fetch(client, "https://" + std::string(agent::testing::kTestHostName) + ":1/x");
  ASSERT_FALSE(closed.result.ok());
  EXPECT_FALSE(Contains(closed.result.error().message(), "unreachable"))
      << closed.result.error().message();
  EXPECT_EQ(proxy_->Log().size(), 1u);
}

TEST_F(CurlClientProxyTest, PlainHttpRedirectUsesHttpProxy) {
  ScopedEnv https("HTTPS_PROXY", proxy_->Url());
  ScopedEnv http("HTTP_PROXY", proxy_->Url());
  const std::string target = scripted().HttpUrl("/echo-headers", agent::testing::kTestHostName);
  CurlClient client(RealClock(), Scaled());
  Fetched f = Fetch(client, scripted().Url("/goto?to=" + QueryEscape(target)));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_TRUE(Contains(f.body, "User-Agent: agent-test/1.0")) << f.body;
  auto log = proxy_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "GET http://" + std::string(agent::testing::kTestHostName) + ":" +
                        std::to_string(scripted().http_port()) + "/echo-headers");
}

}  // namespace
}  // namespace agent::http
