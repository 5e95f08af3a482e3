#include "http/curl_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>

#include "testing/https_servers.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;
using agent::testing::ForwardProxy;
using agent::testing::ManualClock;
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

Request MakeRequest(const std::string& url, const Headers& headers = kPlanHeaders,
                    bool document = false) {
  Request r;
  r.url = url;
  r.headers = headers;
  r.document = document;
  return r;
}

Fetched Fetch(Client& client, const Request& request) {
  Fetched f;
  f.result = client.Get(request, [&f](std::string_view chunk) {
    f.body.append(chunk);
    return Ok();
  });
  return f;
}

Fetched Fetch(Client& client, const std::string& url, const Headers& headers = kPlanHeaders,
              bool document = false) {
  return Fetch(client, MakeRequest(url, headers, document));
}

// Generous bound on every wait for something another thread or process
// does.
constexpr auto kEventBound = 30s;

// Looks at pred every 5 ms until it holds or kEventBound has passed.
bool Eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + kEventBound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 5);  // between looks at another process's state
  }
  return true;
}

// A Get under way on a thread of its own, so that the test can move the
// clock, or stop the transfer, while the request waits.
class Background {
 public:
  Background(Client& client, Request request)
      : result_(std::async(std::launch::async,
                           [&client, request = std::move(request)] { return Fetch(client, request); })) {}
  // Done within kEventBound; the test fails otherwise (and the destructor
  // still waits, as the transfer refers to the test's objects).
  bool DoneInTime() { return result_.wait_for(kEventBound) == std::future_status::ready; }
  bool Done() { return result_.wait_for(0s) == std::future_status::ready; }
  Fetched Take() { return result_.get(); }

 private:
  std::future<Fetched> result_;
};

// Set once, waited for by another thread.
class Signal {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    cv_.notify_all();
  }
  bool WaitInTime() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kEventBound, [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
};

// Production settings, on a clock the test moves.
CurlClientOptions OnClock(ManualClock& clock) {
  CurlClientOptions o;
  o.clock = &clock;
  return o;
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
  static size_t ScriptedRequests() { return scripted_->Requests().size(); }
  // The scripted server has received more than `before` requests: the
  // client is connected and waits for the answer.
  static bool ServerGot(size_t before) {
    return Eventually([before] { return ScriptedRequests() > before; });
  }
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
  CurlClient client(Scaled());
  Fetched f = Fetch(client, scripted().Url("/gzip"));
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  std::string want;
  for (int i = 0; i < 200; ++i) want += "compressible text ";
  EXPECT_EQ(f.body, want);
}

// The transfer is still under way after the client has read the clock
// three more times. A transfer that ends reads it once more at most, so it
// has checked its bounds at the clock's present time and found them kept.
bool StillRunning(ManualClock& clock, Background& get) {
  const auto seen = clock.readings();
  return Eventually([&] { return get.Done() || clock.readings() >= seen + 3; }) && !get.Done();
}

TEST_F(CurlClientTest, BoundsRunOnTheRealClockByDefault) {
  CurlClient client(Scaled());
  Fetched no_answer = Fetch(client, scripted().Url("/stall-headers"));
  ASSERT_FALSE(no_answer.result.ok());
  EXPECT_TRUE(Contains(no_answer.result.error().message(), "no data received for 1s"))
      << no_answer.result.error().message();
}

TEST_F(CurlClientTest, SilenceFailsTheRequestButSlownessDoesNot) {
  {
    // No answer at all: the request fails just past the bound. (The rate
    // floor, whose window has the same length, is off.)
    ManualClock clock;
    CurlClientOptions o = OnClock(clock);
    o.min_rate_bytes_per_second = 0;
    CurlClient client(o);
    const size_t before = ScriptedRequests();
    Background get(client, MakeRequest(scripted().Url("/stall-headers")));
    ASSERT_TRUE(ServerGot(before));
    clock.Advance(60s);
    EXPECT_TRUE(StillRunning(clock, get));
    clock.Advance(1ms);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(),
              "get " + scripted().Url("/stall-headers") + ": no data received for 60s");
  }
  {
    // Silence within the body: the body breaks off with what arrived. From
    // the answer's head on, each sign of progress moves the clock past the
    // bound, so the silence after the last byte ends the transfer.
    ManualClock clock;
    std::atomic<bool> head_seen{false};
    CurlClientOptions o = OnClock(clock);
    o.progress = [&] {
      if (head_seen) clock.Advance(61s);
    };
    CurlClient client(o);
    Request r = MakeRequest(scripted().Url("/stall-body/5"));
    r.on_head = [&](const ResponseHead&) {
      head_seen = true;
      return Ok();
    };
    Background get(client, r);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_FALSE(f.result->body.ok());
    EXPECT_TRUE(Contains(f.result->body.error().message(), "no data received for 60s"));
    EXPECT_EQ(f.body, "sssss");
  }
  {
    // Six bytes, each 50 s after the one before: five minutes in all, never
    // silent for the bound. (The rate floor and the handshake bound, which
    // the clock's steps would pass too, are off: this is about silence.)
    ManualClock clock;
    CurlClientOptions o = OnClock(clock);
    o.min_rate_bytes_per_second = 0;
    o.handshake_timeout = 1h;
    o.progress = [&] { clock.Advance(50s); };
    CurlClient client(o);
    Fetched slow = Fetch(client, scripted().Url("/drip/6/20"));
    ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
    EXPECT_TRUE(slow.result->body.ok()) << slow.result->body.error().message();
    EXPECT_EQ(slow.body, "dddddd");
    EXPECT_GE(clock.MonotonicNanos(), std::chrono::nanoseconds(5min).count());
  }
}

TEST_F(CurlClientTest, ProgressHookRunsOnlyWhenTheTransferMoves) {
  std::atomic<int> calls{0};
  {
    // Silence after the request: libcurl reports progress about once a
    // second, but only the connection's two steps (TCP connected, TLS done)
    // are progress.
    ManualClock clock;
    CurlClientOptions o = OnClock(clock);
    o.progress = [&calls] { ++calls; };
    CurlClient client(o);
    const size_t before = ScriptedRequests();
    Background get(client, MakeRequest(scripted().Url("/stall-headers")));
    ASSERT_TRUE(ServerGot(before));
    EXPECT_TRUE(StillRunning(clock, get));
    clock.Advance(61s);
    ASSERT_TRUE(get.DoneInTime());
    EXPECT_FALSE(get.Take().result.ok());
    EXPECT_GE(calls.load(), 1);
    EXPECT_LE(calls.load(), 2);
  }
  {
    // A handshake that never ends: the TCP connection is the only step.
    calls = 0;
    ManualClock clock;
    clock.set_step_per_reading(15s);
    CurlClientOptions o = OnClock(clock);
    o.progress = [&calls] { ++calls; };
    CurlClient client(o);
    Fetched handshake =
        Fetch(client, "https://127.0.0.1:" + std::to_string(scripted().mute_port()) + "/ok");
    EXPECT_FALSE(handshake.result.ok());
    EXPECT_EQ(calls.load(), 1);
  }
  {
    // Six bytes 50 ms apart: each one is progress.
    calls = 0;
    CurlClientOptions o = Scaled();
    o.progress = [&calls] { ++calls; };
    CurlClient client(o);
    Fetched slow = Fetch(client, scripted().Url("/drip/6/50"));
    ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
    EXPECT_GE(calls.load(), 6);
  }
}

TEST_F(CurlClientTest, RateFloorEndsADripButNotASlowTransfer) {
  // Each sign of progress moves the clock one second on; the trickle sends
  // one piece per sign, so a piece's size is the rate. The floor has its
  // production value: 1024 bytes/s over any 60 s.
  struct Case {
    const char* path;
    bool whole;
  };
  const Case cases[] = {
      // Three times the floor, for 80 s.
      {"/trickle/3000/80/5", true},
      // Three tenths of the floor; never silent for the silence bound.
      {"/trickle/300/80/5", false},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    CurlClientOptions o = OnClock(clock);
    o.progress = [&clock] { clock.Advance(1s); };
    CurlClient client(o);
    Fetched f = Fetch(client, scripted().Url(c.path));
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(),
                           "less than 1024 bytes/s received over 60s"))
          << f.result->body.error().message();
    }
  }
}

TEST_F(CurlClientTest, DocumentsHaveAWholeRequestBoundAndMediaDoNot) {
  // Each sign of progress moves the clock 30 s on: a trickle of n pieces
  // takes n/2 minutes and more (the connection's steps count too). The rate
  // floor and the handshake bound are off: this is about the whole request.
  struct Case {
    const char* path;
    bool document;
    bool whole;
  };
  const Case cases[] = {
      // Four minutes or so: well within the bound of ten.
      {"/trickle/100/5/5", true, true},
      // Fifteen minutes and more: past it as a document, fine as media.
      {"/trickle/100/30/5", true, false},
      {"/trickle/100/30/5", false, true},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    CurlClientOptions o = OnClock(clock);
    o.min_rate_bytes_per_second = 0;
    o.handshake_timeout = 1h;
    o.progress = [&clock] { clock.Advance(30s); };
    CurlClient client(o);
    Fetched f = Fetch(client, scripted().Url(c.path), kPlanHeaders, c.document);
    ASSERT_TRUE(f.result.ok()) << c.path << ": " << f.result.error().message();
    EXPECT_EQ(f.result->body.ok(), c.whole) << c.path << " document=" << c.document;
    if (!c.whole) {
      EXPECT_TRUE(Contains(f.result->body.error().message(), "request timed out after 600s"))
          << f.result->body.error().message();
    }
  }
  // The bound spans the whole request: a document that gets no answer at
  // all fails at it too, ahead of the silence bound.
  ManualClock clock;
  CurlClient client(OnClock(clock));
  const size_t before = ScriptedRequests();
  Background get(client, MakeRequest(scripted().Url("/stall-headers"), kPlanHeaders, true));
  ASSERT_TRUE(ServerGot(before));
  clock.Advance(11min);
  ASSERT_TRUE(get.DoneInTime());
  Fetched silent = get.Take();
  ASSERT_FALSE(silent.result.ok());
  EXPECT_TRUE(Contains(silent.result.error().message(), "request timed out after 600s"))
      << silent.result.error().message();
}

TEST_F(CurlClientTest, ConnectAndHandshakeHaveTheirOwnBounds) {
  // libcurl reads the clock on its own schedule while a connection is set
  // up; each reading moves it 15 s on. The bounds have their production
  // values: 30 s to connect, 10 s for the handshake.
  struct Case {
    int port;
    const char* error;
  };
  const Case cases[] = {
      {scripted().mute_port(), "tls handshake timed out after 10s"},
      {scripted().blackhole_port(), "connect timed out after 30s"},
  };
  for (const Case& c : cases) {
    ManualClock clock;
    clock.set_step_per_reading(15s);
    CurlClient client(OnClock(clock));
    Fetched f = Fetch(client, "https://127.0.0.1:" + std::to_string(c.port) + "/ok");
    ASSERT_FALSE(f.result.ok());
    EXPECT_TRUE(Contains(f.result.error().message(), c.error)) << f.result.error().message();
  }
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

// Closing the pool costs the next request one new connection, and nothing
// else: the client's settings (the trusted roots among them) still hold.
TEST_F(CurlClientTest, ClosedConnectionsAreOpenedAgainForTheNextRequest) {
  CurlClient client(Scaled());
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
  for (const Fetched* f : {&untrusted, &refused}) {
    EXPECT_FALSE(Contains(f->result.error().message(), "\n")) << f->result.error().message();
  }
}

TEST_F(CurlClientTest, CertificateFailuresNameTheTrustedRoots) {
  auto other = agent::testing::MakeTestPki(MakeDir(*dir_, "stranger-pki"));
  ASSERT_TRUE(other.ok()) << other.error().message();
  const std::string dirs = MakeDir(*dir_, "stranger-roots") + ":/nonexistent";
  struct Case {
    std::optional<std::string> file, dir;
    std::string names;  // what the text says of the roots
  };
  const Case cases[] = {
      {other->ca_file, std::nullopt, "file " + other->ca_file + " (from SSL_CERT_FILE) and directory "},
      {std::nullopt, dirs, " (system default) and directories " + dirs + " (from SSL_CERT_DIR)"},
      {std::nullopt, std::nullopt, " (system default) and directory "},
      {"/nonexistent/ca.pem", std::nullopt, "file /nonexistent/ca.pem (from SSL_CERT_FILE)"},
  };
  for (const Case& c : cases) {
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dir("SSL_CERT_DIR", c.dir);
    CurlClient client(Scaled());
    Fetched f = Fetch(client, scripted().Url("/ok", "localhost"));
    ASSERT_FALSE(f.result.ok()) << c.names;
    const std::string& msg = f.result.error().message();
    EXPECT_TRUE(Contains(msg, "; trusted roots: ")) << msg;
    EXPECT_TRUE(Contains(msg, c.names)) << msg;
    EXPECT_FALSE(Contains(msg, "\n")) << msg;
  }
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
  CurlClient client(Scaled());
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
  CurlClient client(Scaled());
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

TEST_F(CurlClientTest, CancelStopsTheTransferWhereverItIs) {
  // Set before the call: nothing is sent.
  {
    CurlClient client(Scaled());
    std::atomic<bool> cancel{true};
    Request r = MakeRequest(scripted().Url("/ok"));
    r.cancel = &cancel;
    const size_t before = ScriptedRequests();
    Fetched f = Fetch(client, r);
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(), "get " + scripted().Url("/ok") + ": stopped");
    EXPECT_EQ(ScriptedRequests(), before);
  }
  // While waiting for the answer: Get fails.
  {
    CurlClientOptions o;  // production bounds: only the stop ends this
    CurlClient client(o);
    std::atomic<bool> cancel{false};
    Request r = MakeRequest(scripted().Url("/stall-headers"));
    r.cancel = &cancel;
    const size_t before = ScriptedRequests();
    Background get(client, r);
    ASSERT_TRUE(ServerGot(before));
    cancel = true;
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_FALSE(f.result.ok());
    EXPECT_EQ(f.result.error().message(), "get " + scripted().Url("/stall-headers") + ": stopped");
  }
  // During the body: the body breaks off with what arrived.
  {
    CurlClient client;
    std::atomic<bool> cancel{false};
    Request r = MakeRequest(scripted().Url("/stall-body/5"));
    r.cancel = &cancel;
    r.on_head = [&cancel](const ResponseHead&) {
      cancel = true;
      return Ok();
    };
    Background get(client, r);
    ASSERT_TRUE(get.DoneInTime());
    Fetched f = get.Take();
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    ASSERT_FALSE(f.result->body.ok());
    EXPECT_EQ(f.result->body.error().message(),
              "get " + scripted().Url("/stall-body/5") + ": stopped");
    EXPECT_EQ(f.body, "sssss");
  }
}

TEST_F(CurlClientTest, WireBytesCountEveryHopAsReceived) {
  CurlClient client(Scaled());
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

TEST_F(CurlClientTest, ReceiveCapIsNotTakenForASlowServer) {
  // A floor above the cap: without allowing for the cap, the floor would
  // end the capped transfer after a second.
  CurlClientOptions o = Scaled();
  o.min_rate_bytes_per_second = 64 << 10;
  o.rate_window = 1s;
  CurlClient client(o);
  Request capped = MakeRequest(scripted().Url("/big/98304"));
  capped.max_bytes_per_second = 32 << 10;
  const auto start = std::chrono::steady_clock::now();
  Fetched slow = Fetch(client, capped);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow.result.ok()) << slow.result.error().message();
  EXPECT_TRUE(slow.result->body.ok()) << slow.result->body.error().message();
  EXPECT_EQ(slow.body.size(), 98304u);
  // 80 KiB beyond the first read's 16 KiB at 32 KiB/s: the cap held it back.
  EXPECT_GE(took, 1s);
  // The next request of the same client has no cap: were it still in
  // force, the floor would end this one.
  Fetched free = Fetch(client, scripted().Url("/big/98304"));
  ASSERT_TRUE(free.result.ok()) << free.result.error().message();
  EXPECT_TRUE(free.result->body.ok()) << free.result->body.error().message();
  EXPECT_EQ(free.body.size(), 98304u);
}

// The scripted server's media route: what it sends shows in the head, and a
// cut body can be resumed with a Range request.
class RangeRouteTest : public CurlClientTest {
 protected:
  static constexpr size_t kSize = 100000;
  void SetUp() override {
    CurlClientTest::SetUp();
    if (HasFatalFailure()) return;
    data_.clear();
    for (size_t i = 0; i < kSize; ++i) data_.push_back(static_cast<char>((i * 7 + i / 256) & 0xff));
  }
  // A document of its own per test, so that the byte counter starts at 0.
  std::string Name(const std::string& suffix = "") const {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + suffix +
           ".bin";
  }
  Fetched Get(Client& client, const std::string& query, const Headers& extra = {},
              const std::string& suffix = "") {
    Headers headers = kPlanHeaders;
    headers.insert(headers.end(), extra.begin(), extra.end());
    return Fetch(client, scripted().Url("/r/" + Name(suffix) + query), headers);
  }
  std::string data_;
};

TEST_F(RangeRouteTest, RangesAreHonouredWithTheirHead) {
  scripted().WriteDocument(Name(), data_);
  CurlClient client(Scaled());
  Fetched whole = Get(client, "");
  ASSERT_TRUE(whole.result.ok()) << whole.result.error().message();
  const ResponseHead& w = whole.result->head;
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(whole.body == data_);
  EXPECT_TRUE(w.accept_ranges);
  EXPECT_EQ(w.content_length, kSize);
  EXPECT_EQ(w.etag.front(), '"');
  EXPECT_EQ(w.content_range, "");

  Fetched rest = Get(client, "", {{"Range", "bytes=1000-"}, {"If-Range", w.etag}});
  ASSERT_TRUE(rest.result.ok()) << rest.result.error().message();
  const ResponseHead& r = rest.result->head;
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.content_range, "bytes 1000-99999/100000");
  EXPECT_EQ(r.content_length, kSize - 1000);
  EXPECT_EQ(r.etag, w.etag);
  EXPECT_TRUE(rest.body == data_.substr(1000));

  Fetched middle = Get(client, "", {{"Range", "bytes=10-19"}});
  ASSERT_TRUE(middle.result.ok());
  EXPECT_EQ(middle.result->head.content_range, "bytes 10-19/100000");
  EXPECT_EQ(middle.body, data_.substr(10, 10));

  Fetched past = Get(client, "", {{"Range", "bytes=100000-"}});
  ASSERT_TRUE(past.result.ok());
  EXPECT_EQ(past.result->head.status, 416);
  EXPECT_EQ(past.result->head.content_range, "bytes */100000");
  EXPECT_EQ(scripted().BodyBytesSent(Name()), kSize + (kSize - 1000) + 10);
}

TEST_F(RangeRouteTest, ACutBodyIsResumedFromWhereItBroke) {
  scripted().WriteDocument(Name(), data_);
  CurlClient client(Scaled());
  std::string got;
  std::string etag;
  int attempts = 0;
  while (got.size() < kSize && attempts < 10) {
    ++attempts;
    Headers extra;
    if (!got.empty()) extra = {{"Range", "bytes=" + std::to_string(got.size()) + "-"}, {"If-Range", etag}};
    Fetched f = Get(client, "?cut=30000", extra);
    ASSERT_TRUE(f.result.ok()) << f.result.error().message();
    const ResponseHead& h = f.result->head;
    if (got.empty()) {
      EXPECT_EQ(h.status, 200);
      etag = h.etag;
    } else {
      EXPECT_EQ(h.status, 206);
      EXPECT_EQ(h.content_range,
                "bytes " + std::to_string(got.size()) + "-99999/100000");
    }
    // Every connection breaks after 30 000 body bytes, the last one ends
    // with the body.
    EXPECT_EQ(f.result->body.ok(), got.size() + f.body.size() == kSize) << attempts;
    got += f.body;
  }
  EXPECT_EQ(attempts, 4);
  EXPECT_TRUE(got == data_);
  // Each byte went out once.
  EXPECT_EQ(scripted().BodyBytesSent(Name()), kSize);
}

TEST_F(RangeRouteTest, EachMisbehaviourShowsInTheHead) {
  scripted().WriteDocument(Name(), data_);
  const Headers from_1000 = {{"Range", "bytes=1000-"}};
  struct Case {
    std::string query;
    Headers extra;
    long status;
    std::string content_range;
    size_t body_bytes;
  };
  const Case cases[] = {
      {"?fault=ignore-range", from_1000, 200, "", kSize},
      {"?fault=other-start", from_1000, 206, "bytes 999-99999/100000", kSize - 999},
      {"?fault=other-total", from_1000, 206, "bytes 1000-99999/100001", kSize - 1000},
      {"?fault=416", from_1000, 416, "bytes */100000", 0},
      {"?fault=bad-range", from_1000, 206, "bytes 1000-99999 of 100000", kSize - 1000},
      // Announces 49 500 bytes, sends 99 000.
      {"?fault=long", from_1000, 206, "bytes 1000-50499/100000", kSize - 1000},
      // Faults touch only requests for a range.
      {"?fault=416", {}, 200, "", kSize},
      // A validator other than the current one: the whole body.
      {"", {{"Range", "bytes=1000-"}, {"If-Range", "\"stale\""}}, 200, "", kSize},
      {"", {{"Range", "bytes=1000-"}, {"If-Range", "W/\"weak\""}}, 200, "", kSize},
  };
  CurlClient client(Scaled());
  for (const Case& c : cases) {
    Fetched f = Get(client, c.query, c.extra);
    ASSERT_TRUE(f.result.ok()) << c.query << ": " << f.result.error().message();
    EXPECT_EQ(f.result->head.status, c.status) << c.query;
    EXPECT_EQ(f.result->head.content_range, c.content_range) << c.query;
    EXPECT_EQ(f.body.size(), c.body_bytes) << c.query;
  }
}

TEST_F(RangeRouteTest, ValidatorsVersionsAndEncoding) {
  scripted().WriteDocument(Name(), data_);
  CurlClient client(Scaled());
  Fetched modified = Get(client, "?validator=last-modified");
  ASSERT_TRUE(modified.result.ok());
  EXPECT_EQ(modified.result->head.etag, "");
  EXPECT_NE(modified.result->head.last_modified, "");
  // If-Range with that date resumes.
  Fetched by_date = Get(client, "?validator=last-modified",
                        {{"Range", "bytes=5-"}, {"If-Range", modified.result->head.last_modified}});
  ASSERT_TRUE(by_date.result.ok());
  EXPECT_EQ(by_date.result->head.status, 206);

  Fetched bare = Get(client, "?validator=none&accept-ranges=0");
  ASSERT_TRUE(bare.result.ok());
  EXPECT_EQ(bare.result->head.etag, "");
  EXPECT_EQ(bare.result->head.last_modified, "");
  EXPECT_FALSE(bare.result->head.accept_ranges);

  // A new version after the first request for the document: the old ETag
  // no longer resumes.
  scripted().WriteDocument(Name("-changing"), data_);
  const std::string changing = "?etag-changes=1";
  Fetched first = Get(client, changing, {}, "-changing");
  const Headers resume = {{"Range", "bytes=5-"}, {"If-Range", first.result->head.etag}};
  Fetched second = Get(client, changing, resume, "-changing");
  ASSERT_TRUE(first.result.ok() && second.result.ok());
  EXPECT_NE(second.result->head.etag, first.result->head.etag);
  EXPECT_EQ(second.result->head.status, 200);
  EXPECT_TRUE(second.body == data_);

  Fetched packed = Get(client, "?gzip=1");
  ASSERT_TRUE(packed.result.ok());
  EXPECT_EQ(packed.result->head.content_encoding, "gzip");
  EXPECT_TRUE(packed.body == data_);
  ASSERT_TRUE(packed.result->head.content_length.has_value());
  EXPECT_LT(*packed.result->head.content_length, kSize);
}

TEST_F(RangeRouteTest, PacedBodyTakesItsTime) {
  scripted().WriteDocument(Name(), data_.substr(0, 20000));
  CurlClient client(Scaled());
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Get(client, "?rate=40000");
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_EQ(f.body.size(), 20000u);
  // At most a twentieth of a second goes out ahead of the pace.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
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

TEST_F(CurlClientProxyTest, AnUnreachableProxyIsNamedWithoutItsSecrets) {
  // Nothing listens on port 1.
  ScopedEnv env("HTTPS_PROXY", "http://agent:hunter2@127.0.0.1:1");
  CurlClient client(Scaled());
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
