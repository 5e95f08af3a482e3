// CurlClient and redirects: how many are followed, to which schemes, the
// path and header fields on every hop, a redirect without a target, and the
// bytes every hop costs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/curl_client_test.h"

namespace agent::http {
namespace {



TEST_F(CurlClientTest, NineRedirectsAreFollowedAndATenthFails) {
  CurlClient client(RealClock(), Scaled());
  Fetched nine = Fetch(client, scripted().Url("/redirect/9"));
  ASSERT_TRUE(nine.result.ok()) << nine.result.error().message();
  EXPECT_EQ(nine.result->status, 200);
  EXPECT_EQ(nine.body, "arrived\n");

  const size_t before = scripted().Requests().size();
  Fetched ten = Fetch(client, scripted().Url("/redirect/10"));
  ASSERT_FALSE(ten.result.ok());
  EXPECT_TRUE(Contains(ten.result.error().message(), "stopped after 10 redirects"))
      << ten.result.error().message();
  EXPECT_EQ(ten.body, "");
  // The tenth redirect's target is never asked for.
  EXPECT_EQ(scripted().Requests().size(), before + 10);
}

TEST_F(CurlClientTest, OnlyHttpAndHttpsAreFetched) {
  const std::string secret = dir_->Path("secret.txt");
  agent::testing::WriteFile(secret, "local file\n");
  const std::string cases[] = {
      "file://" + secret,
      "ftp://127.0.0.1:" + std::to_string(scripted().http_port()) + "/x",
      "gopher://127.0.0.1/x",
      "plans.example/mediaplan",
      scripted().Url("/goto?to=" + QueryEscape("file://" + secret)),
      scripted().Url("/goto?to=" + QueryEscape("dict://127.0.0.1:1/x")),
  };
  for (const std::string& url : cases) {
    CurlClient client(RealClock(), Scaled());
    Fetched f = Fetch(client, url);
    EXPECT_FALSE(f.result.ok()) << url;
    EXPECT_EQ(f.body, "") << url;
  }
}

TEST_F(CurlClientTest, HttpsRedirectToPlainHttpIsFollowed) {
  CurlClient client(RealClock(), Scaled());
  Fetched f = Fetch(client, scripted().Url("/goto?to=" + QueryEscape(scripted().HttpUrl("/ok"))));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_EQ(f.body, "hello\n");
  auto requests = scripted().Requests();
  EXPECT_EQ(requests.back().Header("User-Agent"), "agent-test/1.0");
}

TEST_F(CurlClientTest, PathsAreSentAsWrittenOnEveryHop) {
  struct Case {
    std::string url;
    std::vector<std::string> request_lines;  // as the server received them
  };
  const std::string goto_url = "/goto?to=";
  const Case cases[] = {
      {scripted().Url("/ok/./a/../b"), {"GET /ok/./a/../b HTTP/1.1"}},
      {scripted().Url("/ok/../../ok"), {"GET /ok/../../ok HTTP/1.1"}},
      // Absolute Location.
      {scripted().Url(goto_url + QueryEscape(scripted().Url("/ok/./x/../y"))),
       {"GET " + goto_url + QueryEscape(scripted().Url("/ok/./x/../y")) + " HTTP/1.1",
        "GET /ok/./x/../y HTTP/1.1"}},
      // Absolute-path and relative Locations, resolved without removing dots.
      {scripted().Url("/goto?to=/ok/./z"),
       {"GET /goto?to=/ok/./z HTTP/1.1", "GET /ok/./z HTTP/1.1"}},
      {scripted().Url("/goto/deeper?to=../ok/./z"),
       {"GET /goto/deeper?to=../ok/./z HTTP/1.1", "GET /goto/../ok/./z HTTP/1.1"}},
  };
  CurlClient client(RealClock(), Scaled());
  for (const Case& c : cases) {
    const size_t before = scripted().Requests().size();
    Fetched f = Fetch(client, c.url);
    ASSERT_TRUE(f.result.ok()) << c.url << ": " << f.result.error().message();
    EXPECT_EQ(f.body, "hello\n") << c.url;
    auto requests = scripted().Requests();
    ASSERT_EQ(requests.size(), before + c.request_lines.size()) << c.url;
    for (size_t i = 0; i < c.request_lines.size(); ++i) {
      EXPECT_EQ(requests[before + i].request_line, c.request_lines[i]);
    }
  }
  // Over HTTP/2 too: nginx logs the request target as it arrived.
  agent::testing::WriteFile(*root_ + "/dots.txt", "dots\n");
  size_t logged = nginx().AccessLog().size();
  Fetched h2 = Fetch(client, nginx().Url("/sub/../dots.txt"));
  ASSERT_TRUE(h2.result.ok()) << h2.result.error().message();
  EXPECT_EQ(h2.body, "dots\n");
  auto log = nginx().AccessLog(++logged);
  ASSERT_EQ(log.size(), logged);
  EXPECT_TRUE(Contains(log.back(), "HTTP/2.0 200 /sub/../dots.txt ")) << log.back();
}

TEST_F(CurlClientTest, RedirectWithoutATargetIsTheAnswer) {
  CurlClient client(RealClock(), Scaled());
  for (const char* location : {"", "%20%20", "%09"}) {
    const size_t before = scripted().Requests().size();
    const std::string path = "/status/302?body=%7B%22ID%22%3A7%7D&location=";
    Fetched f = Fetch(client, scripted().Url(path + location));
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    EXPECT_EQ(f.result->status, 302);
    EXPECT_TRUE(f.result->body.ok());
    EXPECT_EQ(f.body, "{\"ID\":7}") << "Location \"" << location << "\"";
    EXPECT_EQ(scripted().Requests().size(), before + 1);
  }
  // With a target, the redirect's own body is dropped and the target is the
  // answer.
  Fetched followed = Fetch(client, scripted().Url("/status/302?body=moved&location=/ok"));
  ASSERT_TRUE(followed.result.ok()) << followed.result.error().message();
  EXPECT_EQ(followed.result->status, 200);
  EXPECT_EQ(followed.body, "hello\n");
}

TEST_F(CurlClientTest, WireBytesCountEveryHopAsReceived) {
  CurlClient client(RealClock(), Scaled());
  std::uint64_t reported = 0;
  auto fetch = [&](const std::string& path) {
    Request r = MakeRequest(scripted().Url(path));
    r.wire_bytes = &reported;
    return Fetch(client, r);
  };
  // The gzip body counts as it came: compressed, with the status line and
  // header in front.
  Fetched gz = fetch("/gzip");
  ASSERT_TRUE(gz.result.ok()) << gz.result.error().message();
  ASSERT_TRUE(gz.result->head.content_length.has_value());
  const std::uint64_t compressed = *gz.result->head.content_length;
  EXPECT_EQ(reported, gz.result->wire_bytes);
  EXPECT_GT(gz.result->wire_bytes, compressed + std::string("HTTP/1.1 200 OK\r\n\r\n").size());
  EXPECT_LT(gz.result->wire_bytes, compressed + 1000);
  EXPECT_EQ(gz.result->body_bytes, 3600u);
  // Every hop of a redirect chain counts.
  Fetched direct = fetch("/redirect/0");
  Fetched chain = fetch("/redirect/3");
  ASSERT_TRUE(direct.result.ok() && chain.result.ok());
  EXPECT_GT(chain.result->wire_bytes, 3 * direct.result->wire_bytes);
  // An error still tells what it cost.
  Fetched too_many = fetch("/redirect/10");
  ASSERT_FALSE(too_many.result.ok());
  EXPECT_GT(reported, 9 * direct.result->wire_bytes);
  const std::uint64_t failed = reported;
  // A refused URL costs nothing.
  reported = 12345;
  Fetched refused = fetch("/a b");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(reported, 0u);
  EXPECT_EQ(client.received_bytes(), gz.result->wire_bytes + direct.result->wire_bytes +
                                         chain.result->wire_bytes + failed);
}

}  // namespace
}  // namespace agent::http
