#include "http/curl_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/https_servers.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::ForwardProxy;
using agent::testing::NginxServer;
using agent::testing::ScopedEnv;
using agent::testing::ScriptedServer;
using agent::testing::TempDir;
using agent::testing::TestPki;
using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kPlanHeaders = {{"User-Agent", "agent-test/1.0"},
                              {"Content-Type", "application/json"}};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Percent-encodes a URL for use as a query value.
std::string QueryEscape(const std::string& url) {
  std::string out;
  for (char c : url) {
    if (c == ':') {
      out += "%3A";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

struct Fetched {
  Result<Response> result = Error("not sent");
  std::string body;
};

Fetched Fetch(Client& client, const std::string& url, const Headers& headers = kPlanHeaders,
              bool document = false) {
  Fetched f;
  f.result = client.Get(Request{url, headers, document}, [&f](std::string_view chunk) {
    f.body.append(chunk);
    return Ok();
  });
  return f;
}

// Small bounds so that the failure paths run in about a second.
CurlClientOptions Scaled() {
  CurlClientOptions o;
  o.connect_timeout = 1s;
  o.handshake_timeout = 1s;
  o.silence_timeout = 1s;
  return o;
}

std::string MakeDir(const TempDir& base, const std::string& name) {
  std::string path = base.Path(name);
  mkdir(path.c_str(), 0755);
  return path;
}

// One CA, one scripted server and one nginx for the whole suite; each test
// makes its own client, so no connection carries over between tests.
class CurlClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    agent::testing::ClearProxyEnvironment();
    unsetenv("SSL_CERT_DIR");
    dir_ = new TempDir();
    auto pki = agent::testing::MakeTestPki(MakeDir(*dir_, "pki"));
    if (!pki.ok()) return Fail(pki.error());
    pki_ = new TestPki(*pki);
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    auto scripted = ScriptedServer::Start(*pki_, MakeDir(*dir_, "scripted"));
    if (!scripted.ok()) return Fail(scripted.error());
    scripted_ = scripted->release();
    root_ = new std::string(MakeDir(*dir_, "root"));
    auto nginx = NginxServer::Start(*pki_, *root_, MakeDir(*dir_, "nginx"));
    if (!nginx.ok()) return Fail(nginx.error());
    nginx_ = nginx->release();
  }

  static void TearDownTestSuite() {
    delete nginx_;
    delete scripted_;
    delete root_;
    delete pki_;
    delete dir_;
    nginx_ = nullptr;
    scripted_ = nullptr;
    unsetenv("SSL_CERT_FILE");
  }

  static void Fail(const Error& e) { *setup_error_ = e.message(); }

  void SetUp() override { ASSERT_TRUE(nginx_ != nullptr) << *setup_error_; }

  static ScriptedServer& scripted() { return *scripted_; }
  static NginxServer& nginx() { return *nginx_; }

  static inline TempDir* dir_ = nullptr;
  static inline TestPki* pki_ = nullptr;
  static inline std::string* root_ = nullptr;
  static inline ScriptedServer* scripted_ = nullptr;
  static inline NginxServer* nginx_ = nullptr;
  static inline std::string* setup_error_ = new std::string("server setup did not run");
};

TEST_F(CurlClientTest, DefaultClientHasTheProductionSettings) {
  const CurlClientOptions& o = DefaultClient().options();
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
  EXPECT_EQ(&DefaultClient(), &DefaultClient());
}

TEST_F(CurlClientTest, NginxServesOverHttp2WithGzipUndone) {
  std::string doc = "{\"entries\":[";
  for (int i = 0; i < 500; ++i) doc += "{\"start\":" + std::to_string(i) + "},";
  doc += "{}]}";
  agent::testing::WriteFile(*root_ + "/plan.json", doc);
  size_t logged = nginx().AccessLog().size();
  for (const char* host : {"localhost", "127.0.0.1", "[::1]"}) {
    CurlClient client;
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
  CurlClient client(Scaled());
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

TEST_F(CurlClientTest, NineRedirectsAreFollowedAndATenthFails) {
  CurlClient client(Scaled());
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
    CurlClient client(Scaled());
    Fetched f = Fetch(client, url);
    EXPECT_FALSE(f.result.ok()) << url;
    EXPECT_EQ(f.body, "") << url;
  }
}

TEST_F(CurlClientTest, HttpsRedirectToPlainHttpIsFollowed) {
  CurlClient client(Scaled());
  Fetched f = Fetch(client, scripted().Url("/goto?to=" + QueryEscape(scripted().HttpUrl("/ok"))));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_EQ(f.body, "hello\n");
  auto requests = scripted().Requests();
  EXPECT_EQ(requests.back().Header("User-Agent"), "agent-test/1.0");
}

TEST_F(CurlClientTest, UrlsThatCannotFormARequestFailBeforeSending) {
  const std::string base = scripted().Url("/ok");
  const std::string cases[] = {
      base + " x", base + "\x01",        base + "\x7f", base + "%zz", base + "%4",
      base + "%",  "https:///mediaplan", "https://",    "",
  };
  const size_t before = scripted().Requests().size();
  for (const std::string& url : cases) {
    CurlClient client(Scaled());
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
    CurlClient client(Scaled());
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
  CurlClient client(Scaled());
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
    CurlClient client(Scaled());
    Fetched f = Fetch(client, scripted().Url(c.path));
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->status, 200);
    EXPECT_FALSE(f.result->body.ok()) << c.path;
    EXPECT_EQ(f.body.size(), c.arrived) << c.path;
    EXPECT_EQ(f.result->body_bytes, c.arrived);
  }
}

TEST_F(CurlClientTest, SinkErrorEndsTheTransferAndIsReported) {
  CurlClient client(Scaled());
  std::uint64_t taken = 0;
  auto result = client.Get(Request{scripted().Url("/big/1000000"), kPlanHeaders},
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
  CurlClient client(Scaled());
  Fetched f = Fetch(client, scripted().Url("/gzip"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  std::string want;
  for (int i = 0; i < 200; ++i) want += "compressible text ";
  EXPECT_EQ(f.body, want);
}

TEST_F(CurlClientTest, SilenceFailsTheRequestButSlownessDoesNot) {
  CurlClient client(Scaled());
  Fetched no_answer = Fetch(client, scripted().Url("/stall-headers"));
  ASSERT_FALSE(no_answer.result.ok());
  EXPECT_TRUE(Contains(no_answer.result.error().message(), "no data received for 1s"))
      << no_answer.result.error().message();

  Fetched stalled = Fetch(client, scripted().Url("/stall-body/5"));
  ASSERT_TRUE(stalled.result.ok()) << stalled.result.error().message();
  ASSERT_FALSE(stalled.result->body.ok());
  EXPECT_TRUE(Contains(stalled.result->body.error().message(), "no data received for 1s"));
  EXPECT_EQ(stalled.body, "sssss");

  // Six bytes 300 ms apart: longer than the bound in all, never silent for it.
  Fetched slow = Fetch(client, scripted().Url("/drip/6/300"));
  ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
  EXPECT_TRUE(slow.result->body.ok()) << slow.result->body.error().message();
  EXPECT_EQ(slow.body, "dddddd");
}

TEST_F(CurlClientTest, ProgressHookRunsOnlyWhenTheTransferMoves) {
  std::atomic<int> calls{0};
  CurlClientOptions options = Scaled();
  options.silence_timeout = 2s;
  options.progress = [&calls] { ++calls; };
  CurlClient client(options);
  // Silence after the request: libcurl polls about once a second, but only
  // the connection's two steps (TCP connected, TLS done) count as progress.
  Fetched stalled = Fetch(client, scripted().Url("/stall-headers"));
  EXPECT_FALSE(stalled.result.ok());
  EXPECT_GE(calls.load(), 1);
  EXPECT_LE(calls.load(), 2);
  // A handshake that never ends: the TCP connection is the only step.
  calls = 0;
  Fetched handshake =
      Fetch(client, "https://127.0.0.1:" + std::to_string(scripted().mute_port()) + "/ok");
  EXPECT_FALSE(handshake.result.ok());
  EXPECT_EQ(calls.load(), 1);
  // Six bytes 300 ms apart: each one is progress.
  calls = 0;
  Fetched slow = Fetch(client, scripted().Url("/drip/6/300"));
  ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
  EXPECT_GE(calls.load(), 6);
}

TEST_F(CurlClientTest, RateFloorEndsADripButNotASlowTransfer) {
  CurlClientOptions options = Scaled();
  options.silence_timeout = 5s;
  options.min_rate_bytes_per_second = 1000;
  options.rate_window = 1s;
  CurlClient client(options);
  struct Case {
    const char* path;
    bool whole;
  };
  const Case cases[] = {
      // Three times the floor, for two windows.
      {"/trickle/600/10/200", true},
      // Three quarters of the floor; never silent for the silence bound.
      {"/trickle/150/20/200", false},
      // A byte every 100 ms, the status line and header at once.
      {"/drip/40/100", false},
  };
  for (const Case& c : cases) {
    Fetched f = Fetch(client, scripted().Url(c.path));
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(),
                           "less than 1000 bytes/s received over 1s"))
          << f.result->body.error().message();
    }
  }
}

TEST_F(CurlClientTest, DocumentsHaveAWholeRequestBoundAndMediaDoNot) {
  CurlClientOptions options = Scaled();
  options.document_timeout = 1500ms;
  options.min_rate_bytes_per_second = 100;
  CurlClient client(options);
  struct Case {
    const char* path;
    bool document;
    bool whole;
  };
  const Case cases[] = {
      // 0.6 s: well within the bound.
      {"/trickle/100/3/200", true, true},
      // 3 s: past it as a document, fine as media.
      {"/trickle/100/15/200", true, false},
      {"/trickle/100/15/200", false, true},
  };
  for (const Case& c : cases) {
    Fetched f = Fetch(client, scripted().Url(c.path), kPlanHeaders, c.document);
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path << " document=" << c.document;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(), "request timed out after 1.5s"))
          << f.result->body.error().message();
    }
  }
  // The bound spans the whole request: a document that gets no answer at
  // all fails at it too, before the silence bound.
  options.silence_timeout = 10s;
  CurlClient patient(options);
  Fetched silent = Fetch(patient, scripted().Url("/stall-headers"), kPlanHeaders, true);
  ASSERT_FALSE(silent.result.ok());
  EXPECT_TRUE(Contains(silent.result.error().message(), "request timed out after 1.5s"))
      << silent.result.error().message();
}

TEST_F(CurlClientTest, ConnectAndHandshakeHaveTheirOwnBounds) {
  CurlClient client(Scaled());
  Fetched handshake =
      Fetch(client, "https://127.0.0.1:" + std::to_string(scripted().mute_port()) + "/ok");
  ASSERT_FALSE(handshake.result.ok());
  EXPECT_TRUE(Contains(handshake.result.error().message(), "tls handshake timed out after 1s"))
      << handshake.result.error().message();

  Fetched connect =
      Fetch(client, "https://127.0.0.1:" + std::to_string(scripted().blackhole_port()) + "/ok");
  ASSERT_FALSE(connect.result.ok());
  EXPECT_TRUE(Contains(connect.result.error().message(), "connect timed out after 1s"))
      << connect.result.error().message();
}

TEST_F(CurlClientTest, OneConnectionServesAHundredRequests) {
  CurlClient client(Scaled());
  const int before = scripted().TlsConnections();
  for (int i = 0; i < 100; ++i) {
    Fetched f = Fetch(client, scripted().Url("/ok"));
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_EQ(f.body, "hello\n");
  }
  EXPECT_EQ(scripted().TlsConnections() - before, 1);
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
    CurlClient client(options);
    const int before = scripted().TlsConnections();
    ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
    ASSERT_TRUE(Fetch(client, nginx().Url("/small.txt")).result.ok());
    ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
    EXPECT_EQ(scripted().TlsConnections() - before, c.want_connections) << "limit " << c.limit;
  }
}

TEST_F(CurlClientTest, NoCookiesAreKept) {
  CurlClient client(Scaled());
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
  CurlClient client(options);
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
    CurlClient client(Scaled());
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
  CurlClient client(Scaled());
  Fetched untrusted = Fetch(client, scripted().Url("/ok"));
  ASSERT_FALSE(untrusted.result.ok());
  EXPECT_TRUE(Contains(untrusted.result.error().message(),
                       ": SSL peer certificate or SSH remote key was not OK"))
      << untrusted.result.error().message();
  Fetched refused = Fetch(client, "https://127.0.0.1:1/x");
  ASSERT_FALSE(refused.result.ok());
  EXPECT_TRUE(Contains(refused.result.error().message(), ": couldn't connect to server"))
      << refused.result.error().message();
}

TEST_F(CurlClientTest, TrustedRootsComeFromSslCertFileAndSslCertDir) {
  // A second, unrelated CA and a directory holding the test CA under a name
  // that is not a hash.
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "other-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string roots = MakeDir(*dir_, "roots");
  const std::string empty = MakeDir(*dir_, "empty-roots");
  agent::testing::WriteFile(roots + "/README", "not a certificate\n");
  agent::testing::WriteFile(roots + "/test-ca.crt", agent::testing::ReadFile(pki_->ca_file));
  struct Case {
    const char* name;
    std::optional<std::string> cert_file, cert_dir;
    bool trusted;
  };
  const Case cases[] = {
      {"file", pki_->ca_file, std::nullopt, true},
      {"other ca file", other->ca_file, std::nullopt, false},
      {"system roots only", std::nullopt, std::nullopt, false},
      {"dir", std::nullopt, roots, true},
      {"dir list", std::nullopt, "/nonexistent:" + empty + ":" + roots, true},
      {"empty dir", std::nullopt, empty, false},
      {"other file, dir", other->ca_file, roots, true},
  };
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.cert_file);
    ScopedEnv dir("SSL_CERT_DIR", c.cert_dir);
    CurlClient client(Scaled());
    Fetched f = Fetch(client, scripted().Url("/ok", "localhost"));
    EXPECT_EQ(f.result.ok(), c.trusted)
        << c.name << ": " << (f.result.ok() ? "trusted" : f.result.error().message());
  }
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
  CurlClient client(Scaled());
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
  CurlClient client(Scaled());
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

TEST_F(CurlClientTest, TrustedRootsFollowTheEnvironmentBetweenRequests) {
  // The client keeps its trust settings on the handle between requests; a
  // changed SSL_CERT_FILE must still reach the next connection.
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "later-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  CurlClient client(Scaled());
  ASSERT_TRUE(Fetch(client, scripted().Url("/ok")).result.ok());
  {
    ScopedEnv file("SSL_CERT_FILE", other->ca_file);
    Fetched untrusted = Fetch(client, scripted().Url("/ok"));
    ASSERT_FALSE(untrusted.result.ok());
    EXPECT_TRUE(Contains(untrusted.result.error().message(), "SSL peer certificate"))
        << untrusted.result.error().message();
  }
  Fetched again = Fetch(client, scripted().Url("/ok"));
  ASSERT_TRUE(again.result.ok()) << again.result.error().message();
  EXPECT_EQ(again.body, "hello\n");
}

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
    CurlClient client(Scaled());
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
    CurlClient client(Scaled());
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
    CurlClient client(pinned);
    Fetched f = Fetch(client, scripted().Url("/ok", agent::testing::kTestHostName));
    ASSERT_TRUE(f.result.ok()) << var << ": " << f.result.error().message();
    EXPECT_EQ(f.body, "hello\n");
  }
  EXPECT_TRUE(proxy_->Log().empty());
  // Without the exemption the same client goes through the proxy.
  CurlClient client(pinned);
  ASSERT_TRUE(Fetch(client, scripted().Url("/ok", agent::testing::kTestHostName)).result.ok());
  EXPECT_EQ(proxy_->Log().size(), 1u);
}

TEST_F(CurlClientProxyTest, PlainHttpRedirectUsesHttpProxy) {
  ScopedEnv https("HTTPS_PROXY", proxy_->Url());
  ScopedEnv http("HTTP_PROXY", proxy_->Url());
  const std::string target = scripted().HttpUrl("/echo-headers", agent::testing::kTestHostName);
  CurlClient client(Scaled());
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
