// Several clients at once on several threads, as the agent runs them: one
// for the plan service, one for media downloads. Run under ThreadSanitizer
// with the label "threads".
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "http/curl_client.h"
#include "testing/https_servers.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

struct Outcome {
  int whole = 0;
  std::string first_failure;
};

// Fetches url n times with client, counting the answers that arrived whole
// with the expected number of bytes.
Outcome FetchMany(Client& client, const std::string& url, int n, std::uint64_t size,
                  bool document) {
  Outcome out;
  for (int i = 0; i < n; ++i) {
    Request r;
    r.url = url;
    r.document = document;
    std::uint64_t got = 0;
    auto result = client.Get(r, [&got](std::string_view chunk) {
      got += chunk.size();
      return Ok();
    });
    if (result.ok() && result->body.ok() && got == size) {
      ++out.whole;
    } else if (out.first_failure.empty()) {
      out.first_failure = result.ok() ? (result->body.ok() ? "size " + std::to_string(got)
                                                           : result->body.error().message())
                                      : result.error().message();
    }
  }
  return out;
}

TEST(CurlClientThreadsTest, ClientsOnSeveralThreadsAtOnce) {
  agent::testing::ClearProxyEnvironment();
  agent::testing::TempDir dir;
  for (const char* sub : {"pki", "www", "nginx", "scripted"}) {
    ::mkdir(dir.Path(sub).c_str(), 0755);
  }
  auto pki = agent::testing::MakeTestPki(dir.Path("pki"));
  ASSERT_TRUE(pki.ok()) << pki.error().message();
  agent::testing::ScopedEnv roots("SSL_CERT_FILE", pki->ca_file);
  const std::string plan(20000, 'p');
  agent::testing::WriteFile(dir.Path("www/mediaplan"), plan);
  auto nginx = agent::testing::NginxServer::Start(*pki, dir.Path("www"), dir.Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  auto scripted = agent::testing::ScriptedServer::Start(*pki, dir.Path("scripted"));
  ASSERT_TRUE(scripted.ok()) << scripted.error().message();

  // Each thread has a client of its own, made on that thread, and both
  // take turns with a third.
  Outcome plans, media, shared_a, shared_b;
  CurlClient shared(RealClock());
  std::thread plan_thread([&] {
    CurlClient client(RealClock());
    plans = FetchMany(client, (*nginx)->Url("/mediaplan"), 40, plan.size(), true);
    shared_a = FetchMany(shared, (*scripted)->Url("/ok"), 20, 6, true);
  });
  std::thread media_thread([&] {
    CurlClient client(RealClock());
    media = FetchMany(client, (*scripted)->Url("/big/300000"), 20, 300000, false);
    shared_b = FetchMany(shared, (*nginx)->Url("/mediaplan"), 20, plan.size(), false);
  });
  plan_thread.join();
  media_thread.join();
  EXPECT_EQ(plans.whole, 40) << plans.first_failure;
  EXPECT_EQ(media.whole, 20) << media.first_failure;
  EXPECT_EQ(shared_a.whole, 20) << shared_a.first_failure;
  EXPECT_EQ(shared_b.whole, 20) << shared_b.first_failure;
}

}  // namespace
}  // namespace agent::http
