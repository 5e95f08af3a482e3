// CurlClient against the scripted server's media route: ranges and their
// head, a cut body resumed, validators, and what misbehaviour looks like.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "base/clock.h"
#include "http/curl_client_test.h"

namespace agent::http {
namespace {

using namespace std::chrono_literals;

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
  CurlClient client(RealClock(), Scaled());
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
  CurlClient client(RealClock(), Scaled());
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
  CurlClient client(RealClock(), Scaled());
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
  CurlClient client(RealClock(), Scaled());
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
  CurlClient client(RealClock(), Scaled());
  const auto start = std::chrono::steady_clock::now();
  Fetched f = Get(client, "?rate=40000");
  ASSERT_TRUE(f.result.ok()) << f.result.error().message();
  EXPECT_EQ(f.body.size(), 20000u);
  // At most a twentieth of a second goes out ahead of the pace.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

}  // namespace
}  // namespace agent::http
