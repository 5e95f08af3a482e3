// Conditional requests of the plan and the advert list against a plan
// service in memory: which request carries the validators, what a 304
// means, and when the validators go.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "client/plan/plan_service.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace agent {
namespace {

using namespace std::chrono_literals;
using Kind = MediaplanAnswer::Kind;

const std::string kApi = "plans.example";
const std::string kPlanUrl = "https://" + kApi + "/mediaplan";
const std::string kAdvertsUrl = "https://" + kApi + "/adverts";
// The two plans differ in both ID and created, so the second is never mistaken for the first.
const std::string kPlan1 = R"({"ID":1,"created":1700000000})";
const std::string kPlan2 = R"({"ID":2,"created":1700000600})";

// Returns the first header with exactly this name, or "" when there is none, so an empty header
// value reads as absent.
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
  // documents[request.url] inserts a default document (empty body, status 200) for a URL the test
  // never set.
  Result<http::Response> Get(const http::Request& request, const http::BodySink& sink) override {
    requests.push_back(request);
    const Document& d = documents[request.url];
    http::Response response;
    response.head.etag = d.etag;
    response.head.last_modified = d.last_modified;
    const std::string none_match = HeaderOf(request, "If-None-Match");
    const std::string modified_since = HeaderOf(request, "If-Modified-Since");
    // The fake answers 304 only when at least one condition was sent and every sent condition
    // equals the stored value. With If-None-Match "\"a\"" against a stored "\"b\"", the full
    // document comes back.
    const bool asked = !none_match.empty() || !modified_since.empty();
    if (asked && (none_match.empty() || none_match == d.etag) &&
        (modified_since.empty() || modified_since == d.last_modified)) {
      // The 304 head still carries the document's current validators, which the client may take in
      // place of its own.
      response.status = response.head.status = 304;
      return response;
    }
    response.status = response.head.status = d.status;
    // The whole body reaches the sink in one call.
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
    // When empty, the service keeps serving the previous document.
    std::optional<FakePlanService::Document> now_served;  // the service's document from here on
    bool conditional;            // want: the request carried the validators
    Kind kind;                   // want
    // When false, the caller keeps its current plan, so the plan ID in the validators no longer
    // matches it.
    bool adopt = true;           // the caller adopts a new plan
  };
  using Doc = FakePlanService::Document;
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  // Worked traces for some cases. With 500 and a valid body, the plan decodes as new, but no
  // validator is kept, so the next poll is unconditional. After a failed decode, the third poll
  // goes without a condition, gets plan 1 again (unchanged) and keeps "\"c\"" for the fourth. In
  // the hourly case, the clock reads 0, 59, 60, 61 and 120 minutes. The polls at 60 and 120
  // minutes reach the interval counted from the last unconditional poll, so they go without a
  // condition.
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
    // Each case starts with a fresh service, clock, validators and empty plan, so no state carries
    // between cases.
    testing::LogCapture capture;
    FakePlanService service;
    testing::ManualClock clock;
    PlanValidators validators;
    model::Mediaplan current;
    for (size_t i = 0; i < c.polls.size(); ++i) {
      const Poll& p = c.polls[i];
      SCOPED_TRACE(std::string(c.name) + ", poll " + std::to_string(i + 1));
      // The clock moves before the poll, so after is the time since the previous poll.
      clock.Advance(p.after);
      if (p.now_served) service.documents[kPlanUrl] = *p.now_served;
      MediaplanAnswer answer = MediaplanGetGET(current, kApi, service, validators, clock);
      EXPECT_EQ(service.LastWasConditional(), p.conditional);
      EXPECT_EQ(answer.kind, p.kind) << answer.error.message();
      if (answer.kind == Kind::kNew && p.adopt) current = answer.plan;
    }
  }
}

// The validators go back byte for byte, including the weak "W/" prefix. TZ is set to UTC so that
// the logged TS has a fixed form.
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
  // Drops the first poll's log lines, so only the line of the 304 is compared.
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
  // The validators' url differs from the new URL, so PlanConditionHolds fails and the request
  // carries no condition.
  MediaplanGetGET(current, "other.example", service, validators, clock);
  EXPECT_FALSE(service.LastWasConditional());
  ::unsetenv("TZ");
  ::tzset();
}

TEST(PlanConditionsTest, AnUnchangedAdvertListKeepsTheListInForce) {
  const std::string two = R"({"adverts":[{"ID":11,"hash":"ab"},{"ID":12,"hash":"cd"}]})";
  const std::string one = R"({"adverts":[{"ID":13,"hash":"ef"}]})";
  FakePlanService service;
  // The advert list has no plan-in-force check; only the stored URL and non-empty validators
  // decide whether a request is conditional.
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
  // Step 2's 304 leaves the two-advert list in force and logs its count. Step 4's failed decode
  // keeps ID 13 but clears the validators, which is why step 5 goes out without a condition.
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
    // Asserted first, so the indexing below cannot run on an empty list.
    ASSERT_FALSE(adverts.adverts.empty());
    EXPECT_EQ(adverts.adverts[0].id, s.first_id);
    EXPECT_EQ(capture.LinesWithoutTime(), std::vector<std::string>{s.line});
  }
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
  // Ends at the first poll that delivers plan 2, or after two hours.
  for (auto t = 0s; t <= 2h && !seen; t += 10s) {
    // Only the body changes; with the ETag unchanged, the conditional polls keep getting 304.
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
  // The delay from the change to its delivery is at most one unconditional interval.
  EXPECT_LE(*seen - 10min, kUnconditionalPlanInterval);
  // Most polls were answered with a 304.
  int conditional = 0;
  for (const auto& r : service.requests) conditional += HeaderOf(r, "If-None-Match").empty() ? 0 : 1;
  // Allows at most two requests without If-None-Match: the first poll and the unconditional poll
  // that delivers plan 2, after which the loop ends.
  EXPECT_GT(conditional, static_cast<int>(service.requests.size()) - 3);
}

}  // namespace
}  // namespace agent
