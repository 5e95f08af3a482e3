#include "http/curl_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/curl_client_test.h"
#include "testing/https_servers.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::ScopedEnv;

TEST_F(CurlClientTest, DefaultOptionsAreTheProductionSettings) {
  const CurlClient client(RealClock());
  const CurlClientOptions& o = client.options();
  EXPECT_EQ(o.connect_timeout, 30s);
  EXPECT_EQ(o.handshake_timeout, 10s);
  EXPECT_EQ(o.keepalive_interval, 30s);
  EXPECT_EQ(o.idle_timeout, 90s);
  EXPECT_EQ(o.max_idle_connections, 100);
  EXPECT_EQ(o.max_redirects, 9);
  EXPECT_EQ(o.silence_timeout, 60s);
  EXPECT_EQ(o.min_rate_bytes_per_second, 1024u);
  EXPECT_EQ(o.rate_window, 60s);
  EXPECT_EQ(o.document_timeout, 10min);
}

TEST_F(CurlClientTest, NginxServesOverHttp2WithGzipUndone) {
  std::string doc = "{\"entries\":[";
  for (int i = 0; i < 500; ++i) doc += "{\"start\":" + std::to_string(i) + "},";
  doc += "{}]}";
  agent::testing::WriteFile(*root_ + "/plan.json", doc);
  size_t logged = nginx().AccessLog().size();
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    CurlClient client(RealClock());
    Fetched f = Fetch(client, nginx().Url("/plan.json", host));
    ASSERT_TRUE(f.result.ok()) << host << ": " << f.result.error().message();
    EXPECT_EQ(f.result->status, 200);
    EXPECT_TRUE(f.result->body.ok());
    EXPECT_EQ(f.body, doc) << host;
    EXPECT_EQ(f.result->body_bytes, doc.size());
    auto log = nginx().AccessLog(++logged);
    ASSERT_EQ(log.size(), logged);
    // Protocol, status, path, gzip ratio (a number when compressed), agent.
    std::istringstream line(log.back());
    std::string protocol, status, uri, ratio, agent;
    line >> protocol >> status >> uri >> ratio >> agent;
    EXPECT_EQ(protocol, "HTTP/2.0") << host;
    EXPECT_EQ(uri, "/plan.json");
    EXPECT_NE(ratio, "-") << "body went uncompressed: " << log.back();
    EXPECT_EQ(agent, "agent-test/1.0");
  }
}

TEST_F(CurlClientTest, HeaderFieldsReplaceDefaultsOnEveryHop) {
  CurlClient client(RealClock(), Scaled());
  const size_t before = scripted().Requests().size();
  Fetched f = Fetch(client, scripted().Url("/redirect/3"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_EQ(f.body, "arrived\n");
  auto requests = scripted().Requests();
  ASSERT_EQ(requests.size(), before + 4);
  for (size_t i = before; i < requests.size(); ++i) {
    const auto& r = requests[i];
    SCOPED_TRACE(r.request_line);
    EXPECT_EQ(r.request_line.substr(0, 4), "GET ");
    EXPECT_EQ(r.Count("User-Agent"), 1);
    EXPECT_EQ(r.Header("User-Agent"), "agent-test/1.0");
    EXPECT_EQ(r.Count("Content-Type"), 1);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
    EXPECT_EQ(r.Count("Cookie"), 0);
  }
}

TEST_F(CurlClientTest, UrlsThatCannotFormARequestFailBeforeSending) {
  const std::string base = scripted().Url("/ok");
  const std::string cases[] = {
      base + " x", base + "\x01",        base + "\x7f", base + "%zz", base + "%4",
      base + "%",  "https:///mediaplan", "https://",    "",
  };
  const size_t before = scripted().Requests().size();
  for (const std::string& url : cases) {
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, url);
    EXPECT_FALSE(f.result.ok()) << url;
  }
  EXPECT_EQ(scripted().Requests().size(), before);
}

TEST_F(CurlClientTest, HeaderFieldsThatWouldSplitTheRequestAreRefused) {
  const Headers cases[] = {
      {{"User-Agent", "a\r\nX-Injected: 1"}},
      {{"Bad Name", "v"}},
      {{"", "v"}},
      {{"X:Y", "v"}},
  };
  const size_t before = scripted().Requests().size();
  for (const Headers& headers : cases) {
    CurlClient client(RealClock(), Scaled());
    EXPECT_FALSE(Fetch(client, scripted().Url("/ok"), headers).result.ok());
  }
  EXPECT_EQ(scripted().Requests().size(), before);
}

TEST_F(CurlClientTest, ErrorStatusesDeliverTheirBodies) {
  struct Case {
    int status;
    const char* body;
  };
  const Case cases[] = {{404, "null"}, {500, "%7B%22ID%22%3A7%7D"}, {503, ""}, {204, ""}};
  const char* decoded[] = {"null", "{\"ID\":7}", "", ""};
  CurlClient client(RealClock(), Scaled());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Fetched f =
        Fetch(client, scripted().Url("/status/" + std::to_string(c.status) + "?body=" + c.body));
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    EXPECT_EQ(f.result->status, c.status);
    EXPECT_TRUE(f.result->body.ok());
    EXPECT_EQ(f.body, decoded[i]);
  }
}

TEST_F(CurlClientTest, CutOffBodyIsReportedWithWhatArrived) {
  struct Case {
    const char* path;
    size_t arrived;
  };
  const Case cases[] = {{"/cut/100", 100}, {"/cut-chunked/50", 50}};
  for (const Case& c : cases) {
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, scripted().Url(c.path));
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->status, 200);
    EXPECT_FALSE(f.result->body.ok()) << c.path;
    EXPECT_EQ(f.body.size(), c.arrived) << c.path;
    EXPECT_EQ(f.result->body_bytes, c.arrived);
  }
}

TEST_F(CurlClientTest, SinkErrorEndsTheTransferAndIsReported) {
  CurlClient client(RealClock(), Scaled());
  std::uint64_t taken = 0;
  auto result = client.Get(MakeRequest(scripted().Url("/big/1000000")),
                           [&taken](std::string_view chunk) -> Status {
                             if (taken > 0) return Error("write /tmp/x: no space left on device");
                             taken += chunk.size();
                             return Ok();
                           });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->body.error().message(), "write /tmp/x: no space left on device");
  EXPECT_EQ(result->body_bytes, taken);
  EXPECT_LT(taken, 1000000u);
}

TEST_F(CurlClientTest, GzipBodiesAreUndone) {
  CurlClient client(RealClock(), Scaled());
  Fetched f = Fetch(client, scripted().Url("/gzip"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  std::string want;
  for (int i = 0; i < 200; ++i) want += "compressible text ";
  EXPECT_EQ(f.body, want);
}

TEST_F(CurlClientTest, OneConnectionServesAHundredRequests) {
  CurlClient client(RealClock(), Scaled());
  const int before = scripted().TlsConnections();
  for (int i = 0; i < 100; ++i) {
    Fetched f = Fetch(client, scripted().Url("/ok"));
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_EQ(f.body, "hello\n");
  }
  EXPECT_EQ(scripted().TlsConnections() - before, 1);
}

// Closing the pool costs the next request one new connection, and nothing
// else: the client's settings (the trusted roots among them) still hold.
TEST_F(CurlClientTest, ClosedConnectionsAreOpenedAgainForTheNextRequest) {
  CurlClient client(RealClock(), Scaled());
  const int before = scripted().TlsConnections();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 2; ++i) {
      Fetched f = Fetch(client, scripted().Url("/ok"));
      ASSERT_TRUE(f.result.ok()) << f.result.error().message();
      ASSERT_EQ(f.body, "hello\n");
    }
    client.CloseConnections();
  }
  EXPECT_EQ(scripted().TlsConnections() - before, 3);
}

TEST_F(CurlClientTest, PoolKeepsConnectionsToSeveralHostsUpToItsLimit) {
  agent::testing::WriteFile(*root_ + "/small.txt", "small\n");
  struct Case {
    long limit;
    int want_connections;
  };
  for (const Case c : {Case{100, 1}, Case{1, 2}}) {
    CurlClientOptions options = Scaled();
    options.max_idle_connections = c.limit;
    CurlClient client(RealClock(), options);
    const int before = scripted().TlsConnections();
    ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
    ASSERT_TRUE(Fetch(client, nginx().Url("/small.txt")).result.ok());
    ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
    EXPECT_EQ(scripted().TlsConnections() - before, c.want_connections) << "limit " << c.limit;
  }
}

TEST_F(CurlClientTest, NoCookiesAreKept) {
  CurlClient client(RealClock(), Scaled());
  ASSERT_TRUE(Fetch(client, scripted().Url("/set-cookie")).result.ok());
  Fetched after = Fetch(client, scripted().Url("/echo-headers"));
  ASSERT_TRUE(after.result.ok());
  EXPECT_FALSE(Contains(after.body, "Cookie")) << after.body;
  Fetched redirected = Fetch(client, scripted().Url("/cookie-redirect"));
  ASSERT_TRUE(redirected.result.ok());
  EXPECT_TRUE(Contains(redirected.body, "User-Agent: agent-test/1.0")) << redirected.body;
  EXPECT_FALSE(Contains(redirected.body, "Cookie")) << redirected.body;
}

// The kernel's keep-alive timer of the pooled connection to port, in
// hundredths of a second, read from /proc/net/tcp; -1 when not found.
long KeepaliveTimerTicks(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer;
    fields >> sl >> local >> remote >> state >> queues >> timer;
    if (remote.size() >= 5 && remote.substr(remote.size() - 5) == want && state == "01" &&
        timer.substr(0, 3) == "02:") {
      return std::strtol(timer.substr(3).c_str(), nullptr, 16);
    }
  }
  return -1;
}

TEST_F(CurlClientTest, PooledConnectionsSendKeepAliveProbes) {
  CurlClientOptions options = Scaled();
  options.keepalive_interval = 7s;
  CurlClient client(RealClock(), options);
  ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
  long ticks = KeepaliveTimerTicks(scripted().https_port());
  EXPECT_GT(ticks, 0);
  EXPECT_LE(ticks, 700);
}

TEST_F(CurlClientTest, SecretsNeverAppearInErrors) {
  struct Case {
    std::string url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://agent:hunter2@127.0.0.1:1/mediaplan", "agent:xxxxx@127.0.0.1"},
      {"ftp://agent:hunter2@127.0.0.1/x", "agent:xxxxx@127.0.0.1"},
      {"https://agent:hunter2@127.0.0.1:" + std::to_string(scripted().mute_port()) + "/x",
       "agent:xxxxx@127.0.0.1"},
      {"https://hunter2@127.0.0.1:1/mediaplan", "https://xxxxx@127.0.0.1:1/mediaplan"},
      // Rejected URLs: the whole userinfo goes.
      {"https://agent:hunter2@127.0.0.1:1/a b", "https://xxxxx@127.0.0.1:1/a b"},
      {"https://agent:hun/ter2@127.0.0.1:1/x", "https://xxxxx@127.0.0.1:1/x"},
      {"https://agent:hun?ter2@127.0.0.1:1/x", "https://xxxxx@127.0.0.1:1/x"},
  };
  for (const Case& c : cases) {
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, c.url);
    ASSERT_FALSE(f.result.ok()) << c.url;
    const std::string& msg = f.result.error().message();
    EXPECT_FALSE(Contains(msg, "hunter2")) << msg;
    EXPECT_FALSE(Contains(msg, "ter2")) << msg;
    EXPECT_TRUE(Contains(msg, c.shown)) << msg;
  }
}

TEST_F(CurlClientTest, ErrorTextsKeepAcronymsAndLowerOtherWords) {
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "untrusted-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  ScopedEnv file("SSL_CERT_FILE", other->ca_file);
  CurlClient client(RealClock(), Scaled());
  Fetched untrusted = Fetch(client, scripted().Url("/ok"));
  ASSERT_FALSE(untrusted.result.ok());
  EXPECT_TRUE(Contains(untrusted.result.error().message(),
                       ": SSL peer certificate or SSH remote key was not OK"))
      << untrusted.result.error().message();
  Fetched refused = Fetch(client, "https://127.0.0.1:1/x");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_TRUE(Contains(refused.result.error().message(), ": couldn't connect to server"))
      << refused.result.error().message();
  for (const Fetched* f : {&untrusted, &refused}) {
    EXPECT_FALSE(Contains(f->result.error().message(), "\n")) << f->result.error().message();
  }
}

TEST_F(CurlClientTest, HeadOfTheAnswerComesOnceBeforeItsBody) {
  // nginx sends validators for static files; a body below its gzip
  // threshold goes as it is, a larger one compressed (with a weak ETag).
  agent::testing::WriteFile(*root_ + "/tiny.txt", "tiny text\n");
  std::string text;
  for (int i = 0; i < 100; ++i) text += "compress me ";
  agent::testing::WriteFile(*root_ + "/text.txt", text);
  struct Case {
    std::string url;
    long status;
    std::optional<std::uint64_t> length;
    const char* encoding;
    bool ranges;
    const char* etag_start;  // "" when no ETag
    bool last_modified;
  };
  const Case cases[] = {
      {nginx().Url("/tiny.txt"), 200, 10, "", true, "\"", true},
      {nginx().Url("/text.txt"), 200, std::nullopt, "gzip", false, "W/\"", true},
      // The head of the answer, not of the redirects before it.
      {scripted().Url("/redirect/2"), 200, 8, "", false, "", false},
      {scripted().Url("/status/404?body=gone"), 404, 4, "", false, "", false},
  };
  CurlClient client(RealClock(), Scaled());
  for (const Case& c : cases) {
    std::vector<std::string> events;
    ResponseHead seen;
    Request r = MakeRequest(c.url);
    r.on_head = [&](const ResponseHead& head) {
      events.push_back("head");
      seen = head;
      return Ok();
    };
    auto result = client.Get(r, [&](std::string_view) {
      events.push_back("body");
      return Ok();
    });
    ASSERT_TRUE(result.ok()) << c.url << ": " << result.error().message();
    ASSERT_FALSE(events.empty()) << c.url;
    EXPECT_EQ(events.front(), "head") << c.url;
    EXPECT_EQ(std::count(events.begin(), events.end(), "head"), 1) << c.url;
    const ResponseHead& h = result->head;
    EXPECT_EQ(h.status, c.status) << c.url;
    EXPECT_EQ(result->status, c.status);
    EXPECT_EQ(h.content_length, c.length) << c.url;
    EXPECT_EQ(h.content_encoding, c.encoding) << c.url;
    EXPECT_EQ(h.accept_ranges, c.ranges) << c.url;
    EXPECT_EQ(h.etag.rfind(c.etag_start, 0), 0u) << c.url << ": " << h.etag;
    EXPECT_EQ(h.etag.empty(), std::string(c.etag_start).empty()) << c.url;
    EXPECT_EQ(h.last_modified.empty(), !c.last_modified) << c.url;
    EXPECT_EQ(seen.etag, h.etag);
    EXPECT_EQ(seen.status, h.status);
  }
}

TEST_F(CurlClientTest, RefusedHeadEndsTheTransferBeforeTheBody) {
  CurlClient client(RealClock(), Scaled());
  size_t sunk = 0;
  Request r = MakeRequest(scripted().Url("/big/100000"));
  r.on_head = [](const ResponseHead& head) -> Status {
    return Error("status " + std::to_string(head.status) + " refused");
  };
  auto result = client.Get(r, [&](std::string_view chunk) {
    sunk += chunk.size();
    return Ok();
  });
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->head.content_length, 100000u);
  ASSERT_FALSE(result->body.ok());
  EXPECT_EQ(result->body.error().message(), "status 200 refused");
  EXPECT_EQ(sunk, 0u);
  EXPECT_EQ(result->body_bytes, 0u);
  // The client goes on working.
  EXPECT_EQ(Fetch(client, scripted().Url("/ok")).body, "hello\n");
}

}  // namespace
}  // namespace agent::http
