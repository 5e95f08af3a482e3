// The two plan service requests against real HTTPS servers on loopback:
// nginx for ordinary answers, the scripted server for error statuses,
// cut-off bodies, redirect chains and connection counting. Then their
// conditional requests against a plan service in memory: which request
// carries the validators, what a 304 means, and when the validators go.
#include "client/plan/plan_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/curl_client.h"
#include "model/limits.h"
#include "testing/https_servers.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using model::MediaplanAnswer;
using testing::LogCapture;

constexpr char kPlan[] =
    R"({"ID":3,"created":1700000000,"entries":[{"start":1700000600,"entries":[11,12]}]})";
constexpr char kAdverts[] =
    R"({"adverts":[{"ID":11,"campaign":7,"hash":"ab","url":"https://h/a.mp4","media":{"hash":null}},)"
    R"({"ID":12,"campaign":7,"hash":"cd","url":"https://h/b.mp4"}]})";

std::string UrlEncode(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

class PlanServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    for (const char* sub : {"pki", "www", "nginx", "scripted"}) ::mkdir(dir_->Path(sub).c_str(), 0755);
    testing::ClearProxyEnvironment();
    auto pki = testing::MakeTestPki(dir_->Path("pki"));
    ASSERT_TRUE(pki.ok()) << pki.error().message();
    pki_ = new testing::TestPki(*pki);
    ::setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    testing::WriteFile(dir_->Path("www/mediaplan"), kPlan);
    testing::WriteFile(dir_->Path("www/adverts"), kAdverts);
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete pki_;
    delete dir_;
  }
  // The api text that makes the scripted server answer every path with
  // status and body: the request path lands in an ignored query parameter.
  std::string StatusApi(const testing::ScriptedServer& server, int status, std::string_view body) {
    return "127.0.0.1:" + std::to_string(server.https_port()) + "/status/" + std::to_string(status) +
           "?body=" + UrlEncode(body) + "&rest=";
  }
  std::unique_ptr<testing::ScriptedServer> Scripted() {
    auto server = testing::ScriptedServer::Start(*pki_, dir_->Path("scripted"));
    EXPECT_TRUE(server.ok()) << server.error().message();
    return server.ok() ? std::move(server).value() : nullptr;
  }

  static testing::TempDir* dir_;
  static testing::TestPki* pki_;
  http::CurlClient client_{RealClock()};
  PlanValidators validators_;
  testing::ManualClock clock_;
};
testing::TempDir* PlanServiceTest::dir_ = nullptr;
testing::TestPki* PlanServiceTest::pki_ = nullptr;

TEST_F(PlanServiceTest, NewThenUnchangedPlanAndAdvertsFromNginx) {
  auto nginx = testing::NginxServer::Start(*pki_, dir_->Path("www"), dir_->Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string api = "127.0.0.1:" + std::to_string((*nginx)->port());
  LogCapture capture(log::Level::kInfo);
  ::setenv("TZ", "UTC", 1);
  ::tzset();

  model::Mediaplan current;
  MediaplanAnswer first = MediaplanGetGET(current, api, client_, validators_, clock_);
  ASSERT_EQ(first.kind, MediaplanAnswer::Kind::kNew) << first.error.message();
  EXPECT_EQ(first.plan.id, 3u);
  EXPECT_EQ(current.id, 0u);  // adopting is the caller's step
  current = first.plan;
  MediaplanAnswer second = MediaplanGetGET(current, api, client_, validators_, clock_);
  EXPECT_EQ(second.kind, MediaplanAnswer::Kind::kUnchanged);

  model::Adverts adverts;
  ASSERT_TRUE(AdvertsGetGET(adverts, api, client_, validators_.adverts).ok());
  ASSERT_EQ(adverts.adverts.size(), 2u);
  EXPECT_EQ(adverts.adverts[1].hash, "cd");

  const std::string url = "https://" + api;
  EXPECT_EQ(capture.LinesWithoutTime(),
            (std::vector<std::string>{
                "level=INFO msg=\"Request result\" method=GET URL=" + url + "/mediaplan mpTS=2023-11-14T22:13:20Z",
                "level=INFO msg=\"Mediaplan not changed\" ID=3 TS=2023-11-14T22:13:20Z",
                "level=INFO msg=\"Request result\" method=GET URL=" + url + "/adverts count=2",
            }));
  // The fixed header fields reached the server on every request.
  const auto access = (*nginx)->AccessLog(3);
  ASSERT_EQ(access.size(), 3u);
  for (const auto& line : access) EXPECT_NE(line.find("ostrel-planner/1.0.2"), std::string::npos) << line;
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(PlanServiceTest, AnswersWhateverTheStatus) {
  auto server = Scripted();
  ASSERT_TRUE(server);
  LogCapture capture;
  model::Mediaplan current;
  // An acceptable body under an error status is the answer.
  MediaplanAnswer a = MediaplanGetGET(current, StatusApi(*server, 503, kPlan), client_, validators_, clock_);
  EXPECT_EQ(a.kind, MediaplanAnswer::Kind::kNew);
  // A body that is not a plan document is rejected.
  MediaplanAnswer b = MediaplanGetGET(current, StatusApi(*server, 500, "<html>oops</html>"), client_, validators_, clock_);
  EXPECT_EQ(b.kind, MediaplanAnswer::Kind::kFailed);
  // An object without plan keys is the all-defaults plan: unchanged against defaults.
  MediaplanAnswer c = MediaplanGetGET(current, StatusApi(*server, 404, "{\"error\":\"x\"}"), client_, validators_, clock_);
  EXPECT_EQ(c.kind, MediaplanAnswer::Kind::kUnchanged);
  const auto lines = capture.LinesWithoutTime();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("level=ERROR msg=\"Malformed response\" method=GET URL=", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "level=INFO msg=\"Mediaplan not changed\" ID=0 TS=0001-01-01T00:00:00Z");
}

// A refusal that is no plan tells the cycle its status and Retry-After; an
// answer that decodes, whatever its status, and no answer at all tell
// nothing.
TEST_F(PlanServiceTest, RefusalCarriesItsStatusAndRetryAfter) {
  auto server = Scripted();
  ASSERT_TRUE(server);
  LogCapture capture;
  model::Mediaplan current;
  const std::string api = "127.0.0.1:" + std::to_string(server->https_port()) + "/status/503?retry_after=" +
                          UrlEncode("Fri, 17 May 2024 09:31:15 GMT") + "&body=busy&rest=";
  MediaplanAnswer refused = MediaplanGetGET(current, api, client_, validators_, clock_);
  EXPECT_EQ(refused.kind, MediaplanAnswer::Kind::kFailed);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.retry_after, "Fri, 17 May 2024 09:31:15 GMT");
  MediaplanAnswer plain = MediaplanGetGET(current, StatusApi(*server, 429, "slow down"), client_, validators_, clock_);
  EXPECT_EQ(plain.status, 429);
  EXPECT_EQ(plain.retry_after, "");
  MediaplanAnswer none = MediaplanGetGET(current, "", client_, validators_, clock_);  // no host
  EXPECT_EQ(none.kind, MediaplanAnswer::Kind::kFailed);
  EXPECT_EQ(none.status, 0);
}

TEST_F(PlanServiceTest, RejectedAdvertListKeepsThePreviousOne) {
  auto server = Scripted();
  ASSERT_TRUE(server);
  LogCapture capture;
  model::Adverts adverts;
  ASSERT_TRUE(AdvertsGetGET(adverts, StatusApi(*server, 200, kAdverts), client_, validators_.adverts).ok());
  const std::string bad = R"({"adverts":[{"ID":1,"media":{"hash":"x"}}]})";
  EXPECT_FALSE(AdvertsGetGET(adverts, StatusApi(*server, 200, bad), client_, validators_.adverts).ok());
  EXPECT_EQ(adverts.adverts.size(), 2u);
  ASSERT_TRUE(AdvertsGetGET(adverts, StatusApi(*server, 200, "{\"adverts\":null}"), client_, validators_.adverts).ok());
  EXPECT_TRUE(adverts.adverts.empty());
}

// A list at the count bound is taken; one past it is refused like a
// malformed document, with an error naming the bound, and the list in force
// stays.
TEST_F(PlanServiceTest, AdvertListPastItsCountBoundIsMalformed) {
  for (const std::size_t count : {model::kMaxAdverts, model::kMaxAdverts + 1}) {
    std::string body = R"({"adverts":[{"ID":1})";
    for (std::size_t i = 1; i < count; ++i) body += ",{}";
    body += "]}";
    const std::string dir = dir_->Path("www/n" + std::to_string(count));
    ::mkdir(dir.c_str(), 0755);
    testing::WriteFile(dir + "/adverts", body);
  }
  auto nginx = testing::NginxServer::Start(*pki_, dir_->Path("www"), dir_->Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string host = "127.0.0.1:" + std::to_string((*nginx)->port());
  LogCapture capture;
  model::Adverts adverts;
  ASSERT_TRUE(AdvertsGetGET(adverts, host + "/n" + std::to_string(model::kMaxAdverts), client_, validators_.adverts).ok());
  EXPECT_EQ(adverts.adverts.size(), model::kMaxAdverts);
  const std::string past = host + "/n" + std::to_string(model::kMaxAdverts + 1);
  const Status refused = AdvertsGetGET(adverts, past, client_, validators_.adverts);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "json: offset " + std::to_string(18 + 3 * model::kMaxAdverts) +
                                           ": \"adverts\" holds more than the limit of 100000 elements");
  EXPECT_EQ(adverts.adverts.size(), model::kMaxAdverts);
  EXPECT_EQ(adverts.adverts[0].id, 1u);
  EXPECT_EQ(capture.LinesWithoutTime().back(),
            "level=ERROR msg=\"Malformed response\" method=GET URL=https://" + past + "/adverts");
}

TEST_F(PlanServiceTest, CutOffBodyAndRedirectChains) {
  auto server = Scripted();
  ASSERT_TRUE(server);
  LogCapture capture;
  const std::string host = "127.0.0.1:" + std::to_string(server->https_port());
  model::Mediaplan current;
  struct Case {
    std::string api;
    const char* event;
  } cases[] = {
      {host + "/cut/40?rest=", "Malformed response"},       // what arrived is decoded, and fails
      {host + "/redirect/9?rest=", "Malformed response"},   // nine hops followed to "arrived"
      {host + "/redirect/10?rest=", "HTTP request failed"},  // a tenth in a row fails
      {"", "HTTP request failed"},                            // no host at all
  };
  for (const auto& c : cases) {
    capture.Clear();
    MediaplanAnswer answer = MediaplanGetGET(current, c.api, client_, validators_, clock_);
    EXPECT_EQ(answer.kind, MediaplanAnswer::Kind::kFailed) << c.api;
    const auto lines = capture.LinesWithoutTime();
    ASSERT_EQ(lines.size(), 1u) << c.api;
    std::string url;
    log::AppendText(url, "https://" + c.api + "/mediaplan");
    EXPECT_EQ(lines[0], std::string("level=ERROR msg=\"") + c.event + "\" method=GET URL=" + url) << c.api;
  }
}

TEST_F(PlanServiceTest, PollingAnUnchangedPlanReusesOneConnection) {
  auto server = Scripted();
  ASSERT_TRUE(server);
  LogCapture capture(log::Level::kError);
  const std::string api = StatusApi(*server, 200, kPlan);
  model::Mediaplan current = MediaplanGetGET({}, api, client_, validators_, clock_).plan;
  for (int i = 0; i < 99; ++i) {
    ASSERT_EQ(MediaplanGetGET(current, api, client_, validators_, clock_).kind, MediaplanAnswer::Kind::kUnchanged);
  }
  EXPECT_EQ(server->TlsConnections(), 1);
}

TEST_F(PlanServiceTest, PasswordsNeverReachTheLog) {
  LogCapture capture;
  model::Mediaplan current;
  MediaplanGetGET(current, "user:s3cret@127.0.0.1:9", client_, validators_, clock_);
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("s3cret"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("URL=https://user:xxxxx@127.0.0.1:9/mediaplan"), std::string::npos) << lines[0];
}

// Passes requests on, keeping the status and the bytes on the wire of each.
class CountingClient : public http::Client {
 public:
  explicit CountingClient(http::Client& inner) : inner_(inner) {}
  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    http::Request counted = request;
    counted.wire_bytes = &wire_bytes;
    Result<http::Response> response = inner_.Get(counted, sink);
    status = response.ok() ? response->status : 0;
    return response;
  }
  long status = 0;
  std::uint64_t wire_bytes = 0;

 private:
  http::Client& inner_;
};

// A plan of 48 slots of 12 media each, as a real plan service sends.
std::string DayPlan(int id, long created) {
  std::string plan = "{\"ID\":" + std::to_string(id) + ",\"created\":" + std::to_string(created) +
                     ",\"entries\":[";
  for (int slot = 0; slot < 48; ++slot) {
    plan += std::string(slot ? "," : "") + "{\"start\":" + std::to_string(created + 1800 * slot) +
            ",\"entries\":[";
    for (int m = 0; m < 12; ++m) plan += std::string(m ? "," : "") + std::to_string(1000 + slot * 12 + m);
    plan += "]}";
  }
  return plan + "]}";
}

TEST_F(PlanServiceTest, ConditionalPollsAgainstNginx) {
  const std::string dir = dir_->Path("www/cond");
  ::mkdir(dir.c_str(), 0755);
  testing::WriteFile(dir + "/mediaplan", DayPlan(5, 1700000000));
  testing::WriteFile(dir + "/adverts", kAdverts);
  auto nginx = testing::NginxServer::Start(*pki_, dir_->Path("www"), dir_->Path("nginx"));
  ASSERT_TRUE(nginx.ok()) << nginx.error().message();
  const std::string api = "127.0.0.1:" + std::to_string((*nginx)->port()) + "/cond";
  CountingClient client(client_);
  LogCapture capture(log::Level::kInfo);

  model::Mediaplan current = MediaplanGetGET({}, api, client, validators_, clock_).plan;
  ASSERT_EQ(current.id, 5u);
  EXPECT_EQ(client.status, 200);
  // Unchanged: a 304, and the plan in force stays.
  capture.Clear();
  EXPECT_EQ(MediaplanGetGET(current, api, client, validators_, clock_).kind, MediaplanAnswer::Kind::kUnchanged);
  EXPECT_EQ(client.status, 304);
  const std::uint64_t conditional_bytes = client.wire_bytes;
  ASSERT_EQ(capture.LinesWithoutTime().size(), 1u);
  EXPECT_EQ(capture.LinesWithoutTime()[0].rfind("level=INFO msg=\"Mediaplan not changed\" ID=5 ", 0), 0u);
  // The same poll without validators, as after a start: the whole plan.
  PlanValidators fresh;
  EXPECT_EQ(MediaplanGetGET(current, api, client, fresh, clock_).kind, MediaplanAnswer::Kind::kUnchanged);
  EXPECT_EQ(client.status, 200);
  const std::uint64_t unconditional_bytes = client.wire_bytes;
  EXPECT_LT(conditional_bytes * 2, unconditional_bytes);
  std::printf("[ figures  ] unchanged poll of a 48x12 plan: %llu bytes with the condition, %llu without\n",
              static_cast<unsigned long long>(conditional_bytes),
              static_cast<unsigned long long>(unconditional_bytes));
  // An hour on, the poll goes without a condition.
  clock_.Advance(kUnconditionalPlanInterval);
  EXPECT_EQ(MediaplanGetGET(current, api, client, validators_, clock_).kind, MediaplanAnswer::Kind::kUnchanged);
  EXPECT_EQ(client.status, 200);
  EXPECT_EQ(MediaplanGetGET(current, api, client, validators_, clock_).kind, MediaplanAnswer::Kind::kUnchanged);
  EXPECT_EQ(client.status, 304);
  // A changed file (its time moved on, so its validators change whatever
  // the clock's resolution) is a new plan.
  testing::WriteFile(dir + "/mediaplan", DayPlan(6, 1700003600));
  const timespec later[2] = {{1800000000, 0}, {1800000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/mediaplan").c_str(), later, 0), 0);
  MediaplanAnswer changed = MediaplanGetGET(current, api, client, validators_, clock_);
  EXPECT_EQ(client.status, 200);
  ASSERT_EQ(changed.kind, MediaplanAnswer::Kind::kNew);
  EXPECT_EQ(changed.plan.id, 6u);

  // The advert list: a 304 keeps the list in force.
  model::Adverts adverts;
  ASSERT_TRUE(AdvertsGetGET(adverts, api, client, validators_.adverts).ok());
  EXPECT_EQ(client.status, 200);
  capture.Clear();
  ASSERT_TRUE(AdvertsGetGET(adverts, api, client, validators_.adverts).ok());
  EXPECT_EQ(client.status, 304);
  EXPECT_EQ(adverts.adverts.size(), 2u);
  EXPECT_EQ(capture.LinesWithoutTime(),
            std::vector<std::string>{"level=INFO msg=\"Request result\" method=GET URL=https://" + api +
                                     "/adverts count=2"});
}

// Records each request and answers with an empty object.
class RecordingClient : public http::Client {
 public:
  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    requests.push_back(request);
    if (Status st = sink("{}"); !st.ok()) return st.error();
    return http::Response{};
  }
  std::vector<http::Request> requests;
};

TEST(PlanServiceRequestTest, BothDocumentsAreBoundedAsAWhole) {
  LogCapture capture;
  RecordingClient client;
  PlanValidators validators;
  testing::ManualClock clock;
  MediaplanGetGET({}, "plans.example", client, validators, clock);
  model::Adverts adverts;
  ASSERT_TRUE(AdvertsGetGET(adverts, "plans.example", client, validators.adverts).ok());
  ASSERT_EQ(client.requests.size(), 2u);
  for (const http::Request& r : client.requests) EXPECT_TRUE(r.document) << r.url;
}

// Conditional requests against a plan service in memory.

using Kind = MediaplanAnswer::Kind;

const std::string kApi = "plans.example";
const std::string kPlanUrl = "https://" + kApi + "/mediaplan";
const std::string kAdvertsUrl = "https://" + kApi + "/adverts";
const std::string kPlan1 = R"({"ID":1,"created":1700000000})";
const std::string kPlan2 = R"({"ID":2,"created":1700000600})";

std::string HeaderOf(const http::Request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// Holds one document per URL with its validators and status, and answers a
// request whose conditions all match them with 304, as a static file
// server does.
class FakePlanService : public http::Client {
 public:
  struct Document {
    std::string body{};
    std::string etag{};
    std::string last_modified{};
    long status = 200;
  };
  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    requests.push_back(request);
    const Document& d = documents[request.url];
    http::Response response;
    response.head.etag = d.etag;
    response.head.last_modified = d.last_modified;
    const std::string none_match = HeaderOf(request, "If-None-Match");
    const std::string modified_since = HeaderOf(request, "If-Modified-Since");
    const bool asked = !none_match.empty() || !modified_since.empty();
    if (asked && (none_match.empty() || none_match == d.etag) &&
        (modified_since.empty() || modified_since == d.last_modified)) {
      response.status = response.head.status = 304;
      return response;
    }
    response.status = response.head.status = d.status;
    response.body = sink(d.body);
    response.body_bytes = d.body.size();
    return response;
  }
  bool LastWasConditional() const {
    return !requests.empty() && (!HeaderOf(requests.back(), "If-None-Match").empty() ||
                                 !HeaderOf(requests.back(), "If-Modified-Since").empty());
  }

  std::map<std::string, Document> documents;
  std::vector<http::Request> requests;
};

TEST(PlanConditionsTest, WhichPollCarriesTheValidatorsAndWhatItsAnswerMeans) {
  struct Poll {
    std::chrono::minutes after;  // the clock moves this much first
    std::optional<FakePlanService::Document> now_served;  // the service's document from here on
    bool conditional;            // want: the request carried the validators
    Kind kind;                   // want
    bool adopt = true;           // the caller adopts a new plan
  };
  using Doc = FakePlanService::Document;
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  const Case cases[] = {
      {"the first poll has no condition; a 304 to the next is no change",
       {{0min, Doc{kPlan1, "\"a\""}, false, Kind::kNew}, {0min, {}, true, Kind::kUnchanged}}},
      {"a new document under a new ETag is a new plan",
       {{0min, Doc{kPlan1, "\"a\""}, false, Kind::kNew},
        {1min, Doc{kPlan2, "\"b\""}, true, Kind::kNew},
        {1min, {}, true, Kind::kUnchanged}}},
      {"Last-Modified alone is a validator too",
       {{0min, Doc{kPlan1, "", "Tue, 14 Nov 2023 22:13:20 GMT"}, false, Kind::kNew},
        {0min, {}, true, Kind::kUnchanged}}},
      {"without validators every poll is unconditional",
       {{0min, Doc{kPlan1}, false, Kind::kNew}, {0min, {}, false, Kind::kUnchanged}}},
      {"a 304 to a poll without a condition is decoded, and fails",
       {{0min, Doc{"", "\"a\"", "", 304}, false, Kind::kFailed}}},
      {"a document that fails to decode keeps no validator",
       {{0min, Doc{kPlan1, "\"a\""}, false, Kind::kNew},
        {0min, Doc{"<html>", "\"b\""}, true, Kind::kFailed},
        {0min, Doc{kPlan1, "\"c\""}, false, Kind::kUnchanged},
        {0min, {}, true, Kind::kUnchanged}}},
      {"the validators of an error status are not kept",
       {{0min, Doc{kPlan1, "\"a\"", "", 500}, false, Kind::kNew},
        {0min, {}, false, Kind::kUnchanged}}},
      {"a validator that could not be sent back is not kept",
       {{0min, Doc{kPlan1, "\"a\x01\""}, false, Kind::kNew}, {0min, {}, false, Kind::kUnchanged}}},
      {"validators of a plan not adopted are not sent",
       {{0min, Doc{kPlan1, "\"a\""}, false, Kind::kNew, false},
        {0min, {}, false, Kind::kNew}}},
      {"once an hour the poll goes without a condition",
       {{0min, Doc{kPlan1, "\"a\""}, false, Kind::kNew},
        {59min, {}, true, Kind::kUnchanged},
        {1min, {}, false, Kind::kUnchanged},
        {1min, {}, true, Kind::kUnchanged},
        {59min, {}, false, Kind::kUnchanged}}},
      {"a constant ETag holds a changed plan back for an hour at most",
       {{0min, Doc{kPlan1, "\"same\""}, false, Kind::kNew},
        {10min, Doc{kPlan2, "\"same\""}, true, Kind::kUnchanged},
        {49min, {}, true, Kind::kUnchanged},
        {1min, {}, false, Kind::kNew}}},
  };
  for (const Case& c : cases) {
    testing::LogCapture capture;
    FakePlanService service;
    testing::ManualClock clock;
    PlanValidators validators;
    model::Mediaplan current;
    for (size_t i = 0; i < c.polls.size(); ++i) {
      const Poll& p = c.polls[i];
      SCOPED_TRACE(std::string(c.name) + ", poll " + std::to_string(i + 1));
      clock.Advance(p.after);
      if (p.now_served) service.documents[kPlanUrl] = *p.now_served;
      MediaplanAnswer answer = MediaplanGetGET(current, kApi, service, validators, clock);
      EXPECT_EQ(service.LastWasConditional(), p.conditional);
      EXPECT_EQ(answer.kind, p.kind) << answer.error.message();
      if (answer.kind == Kind::kNew && p.adopt) current = answer.plan;
    }
  }
}

TEST(PlanConditionsTest, ConditionsCarryTheValidatorsAsSent) {
  FakePlanService service;
  service.documents[kPlanUrl] = {kPlan1, "W/\"5f-a\"", "Tue, 14 Nov 2023 22:13:20 GMT"};
  testing::ManualClock clock;
  PlanValidators validators;
  testing::LogCapture capture(log::Level::kInfo);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  model::Mediaplan current = MediaplanGetGET({}, kApi, service, validators, clock).plan;
  ASSERT_EQ(current.id, 1u);
  capture.Clear();
  EXPECT_EQ(MediaplanGetGET(current, kApi, service, validators, clock).kind, Kind::kUnchanged);
  ASSERT_EQ(service.requests.size(), 2u);
  EXPECT_EQ(HeaderOf(service.requests[1], "If-None-Match"), "W/\"5f-a\"");
  EXPECT_EQ(HeaderOf(service.requests[1], "If-Modified-Since"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(HeaderOf(service.requests[1], "User-Agent"), "ostrel-planner/1.0.2");
  EXPECT_EQ(capture.LinesWithoutTime(),
            std::vector<std::string>{
                "level=INFO msg=\"Mediaplan not changed\" ID=1 TS=2023-11-14T22:13:20Z"});
  // Validators belong to their URL: another api asks without them.
  service.documents["https://other.example/mediaplan"] = {kPlan1, "W/\"5f-a\""};
  MediaplanGetGET(current, "other.example", service, validators, clock);
  EXPECT_FALSE(service.LastWasConditional());
  ::unsetenv("TZ");
  ::tzset();
}

TEST(PlanConditionsTest, AnUnchangedAdvertListKeepsTheListInForce) {
  const std::string two = R"({"adverts":[{"ID":11,"hash":"ab"},{"ID":12,"hash":"cd"}]})";
  const std::string one = R"({"adverts":[{"ID":13,"hash":"ef"}]})";
  FakePlanService service;
  DocumentValidators validators;
  model::Adverts adverts;
  testing::LogCapture capture(log::Level::kInfo);
  const std::string logged = "level=INFO msg=\"Request result\" method=GET URL=" + kAdvertsUrl;
  struct Step {
    std::optional<FakePlanService::Document> now_served;
    bool conditional;
    bool ok;
    std::uint64_t first_id;  // of the list in force after the step
    std::string line;        // the one log line
  };
  const Step steps[] = {
      {FakePlanService::Document{two, "\"2\""}, false, true, 11, logged + " count=2"},
      {{}, true, true, 11, logged + " count=2"},  // 304: the list in force stays
      {FakePlanService::Document{one, "\"1\""}, true, true, 13, logged + " count=1"},
      {FakePlanService::Document{"nonsense", "\"x\""}, true, false, 13,
       "level=ERROR msg=\"Malformed response\" method=GET URL=" + kAdvertsUrl},
      // The list that failed left no validator.
      {FakePlanService::Document{one, "\"1\""}, false, true, 13, logged + " count=1"},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i + 1));
    if (s.now_served) service.documents[kAdvertsUrl] = *s.now_served;
    capture.Clear();
    EXPECT_EQ(AdvertsGetGET(adverts, kApi, service, validators).ok(), s.ok);
    EXPECT_EQ(service.LastWasConditional(), s.conditional);
    ASSERT_FALSE(adverts.adverts.empty());
    EXPECT_EQ(adverts.adverts[0].id, s.first_id);
    EXPECT_EQ(capture.LinesWithoutTime(), std::vector<std::string>{s.line});
  }
}

// A list changed under the same ETag answers a conditional request with
// 304 for good; asked without a condition it delivers the change, and the
// validators of that answer serve the requests after it.
TEST(PlanConditionsTest, AnUnconditionalAdvertRequestGetsAListChangedUnderTheSameETag) {
  const std::string old_list = R"({"adverts":[{"ID":11,"hash":"ab"}]})";
  const std::string new_list = R"({"adverts":[{"ID":12,"hash":"cd"}]})";
  FakePlanService service;
  DocumentValidators validators;
  model::Adverts adverts;
  testing::LogCapture capture(log::Level::kInfo);
  service.documents[kAdvertsUrl] = FakePlanService::Document{old_list, "\"same\""};
  ASSERT_TRUE(AdvertsGetGET(adverts, kApi, service, validators).ok());
  service.documents[kAdvertsUrl] = FakePlanService::Document{new_list, "\"same\""};
  ASSERT_TRUE(AdvertsGetGET(adverts, kApi, service, validators).ok());
  EXPECT_TRUE(service.LastWasConditional());
  EXPECT_EQ(adverts.adverts.at(0).id, 11u);  // stale

  ASSERT_TRUE(AdvertsGetGET(adverts, kApi, service, validators, nullptr, /*unconditional=*/true).ok());
  EXPECT_FALSE(service.LastWasConditional());
  EXPECT_EQ(adverts.adverts.at(0).id, 12u);
  ASSERT_TRUE(AdvertsGetGET(adverts, kApi, service, validators).ok());
  EXPECT_TRUE(service.LastWasConditional());
  EXPECT_EQ(adverts.adverts.at(0).id, 12u);
}

TEST(PlanConditionsTest, ServerWithAConstantETagStillDeliversAChangeWithinTheHour) {
  // Polls every ten seconds for two hours; the plan changes after ten
  // minutes, its ETag never does.
  FakePlanService service;
  service.documents[kPlanUrl] = {kPlan1, "\"constant\""};
  testing::ManualClock clock;
  PlanValidators validators;
  testing::LogCapture capture(log::Level::kError);
  model::Mediaplan current;
  std::optional<std::chrono::seconds> seen;
  for (auto t = 0s; t <= 2h && !seen; t += 10s) {
    if (t == 10min) service.documents[kPlanUrl].body = kPlan2;
    MediaplanAnswer answer = MediaplanGetGET(current, kApi, service, validators, clock);
    ASSERT_NE(answer.kind, Kind::kFailed) << answer.error.message();
    if (answer.kind == Kind::kNew) {
      current = answer.plan;
      if (current.id == 2) seen = t;
    }
    clock.Advance(10s);
  }
  ASSERT_TRUE(seen.has_value());
  EXPECT_LE(*seen - 10min, kUnconditionalPlanInterval);
  // Most polls were answered with a 304.
  int conditional = 0;
  for (const auto& r : service.requests) conditional += HeaderOf(r, "If-None-Match").empty() ? 0 : 1;
  EXPECT_GT(conditional, static_cast<int>(service.requests.size()) - 3);
}

}  // namespace
}  // namespace agent
