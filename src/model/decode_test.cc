/*
 * Checks DecodeMediaplan, DecodeAdverts and decode::MatchKey against tables of JSON bodies, each
 * paired with the record it must yield or with rejection. Expected records start from a
 * default-constructed Mediaplan or Advert and are filled in by a lambda, so a case names only the
 * members that differ from the defaults. The bound tests build bodies of up to a million elements
 * with Repeated and work out by hand the byte offset that each error must name. MatchKey is driven
 * through a real decode::Context, so it sees keys as the reader hands them out, escapes included.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/advert.h"
#include "model/decode_fields.h"
#include "model/limits.h"
#include "model/mediaplan.h"

namespace agent::model {
namespace {

// Builds expected decoded times. As CreatedAndStartAreBareIntegers shows, such a value differs
// from the default Timestamp() that a missing member leaves.
Timestamp At(std::int64_t unix) { return Timestamp::LocalFromUnix(unix); }

// Starts from a default Mediaplan, so the fill lambda sets only what the body supplies.
Mediaplan Plan(std::function<void(Mediaplan&)> fill) {
  Mediaplan p;
  fill(p);
  return p;
}

struct PlanCase {
  std::string body;
  std::optional<Mediaplan> want;  // nullopt: the document is rejected
};

// Runs the cases in order. ASSERT_EQ on acceptance returns from this helper at the first case
// whose outcome differs, so the rest of that table is not run.
void RunPlanCases(const std::vector<PlanCase>& cases) {
  for (const PlanCase& c : cases) {
    const Result<Mediaplan> got = DecodeMediaplan(c.body);
    ASSERT_EQ(got.ok(), c.want.has_value())
        << c.body << "\n" << (got.ok() ? std::string("accepted") : got.error().message());
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.body;
    } else {
      // rfind from position 0 can only find the prefix at 0, so this requires every rejection
      // message to start with "json: ", whichever rule or bound failed.
      EXPECT_EQ(got.error().message().rfind("json: ", 0), 0u) << got.error().message();
    }
  }
}

// The header times are checked but not kept, so the expected plan holds only the ID, created and
// the two entries. A negative start such as -60 is an accepted time.
TEST(DecodeMediaplanTest, WholeDocument) {
  const std::string body = R"({
    "ID": 77, "CreatedAt": "2024-05-17T09:30:15.25+02:00", "UpdatedAt": "2024-05-17T07:30:15Z",
    "DeletedAt": null, "created": 1715931015,
    "entries": [{"start": 1715932800, "entries": [12, 13]}, {"start": -60, "entries": []}]
  })";
  RunPlanCases({{body, Plan([](Mediaplan& p) {
                   p.id = 77;
                   p.created = At(1715931015);
                   p.entries = {Entry{At(1715932800), {12, 13}}, Entry{At(-60), {}}};
                 })}});
}

// The body must hold exactly one value. Empty or blank bodies, markup, a cut-off object, a second
// value or trailing bytes all fail, as does any top-level value other than an object or null.
TEST(DecodeMediaplanTest, TopLevelAndSyntax) {
  RunPlanCases({
      {"null", Mediaplan{}},
      {" \n{}\t", Mediaplan{}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"<html><body>502</body></html>", std::nullopt},
      {R"({"ID": 5, "created": 17)", std::nullopt},  // cut off
      {"{} {}", std::nullopt},
      {"{}x", std::nullopt},
      {"[]", std::nullopt},
      {"5", std::nullopt},
      {R"("plan")", std::nullopt},
      {"true", std::nullopt},
  });
}

// created and start take only a JSON integer that fits int64, and "-0" reads as 0. A quoted
// number, a fraction, an exponent, null and any container are refused. A missing start keeps the
// default Timestamp(), but an explicit null start is refused.
TEST(DecodeMediaplanTest, CreatedAndStartAreBareIntegers) {
  RunPlanCases({
      {R"({"created": 0})", Plan([](Mediaplan& p) { p.created = At(0); })},
      {R"({"created": -86400})", Plan([](Mediaplan& p) { p.created = At(-86400); })},
      {R"({"created": -0})", Plan([](Mediaplan& p) { p.created = At(0); })},
      {R"({"created": -62135596800})", Plan([](Mediaplan& p) { p.created = At(-62135596800); })},
      {R"({"created": 9223372036854775807})", Plan([](Mediaplan& p) { p.created = At(INT64_MAX); })},
      {R"({"created": 9223372036854775808})", std::nullopt},
      {R"({"created": "1715931015"})", std::nullopt},
      {R"({"created": 1715931015.0})", std::nullopt},
      {R"({"created": 1e9})", std::nullopt},
      {R"({"created": null})", std::nullopt},
      {R"({"created": true})", std::nullopt},
      {R"({"created": [1]})", std::nullopt},
      {R"({"created": {}})", std::nullopt},
      {R"({"entries": [{"start": 60}]})", Plan([](Mediaplan& p) { p.entries = {Entry{At(60), {}}}; })},
      {R"({"entries": [{"entries": [1]}]})", Plan([](Mediaplan& p) { p.entries = {Entry{Timestamp(), {1}}}; })},
      {R"({"entries": [{"start": null}]})", std::nullopt},
      {R"({"entries": [{"start": "60"}]})", std::nullopt},
  });
  // A decoded time never equals the zero Timestamp, even at the same second.
  const Result<Mediaplan> p = DecodeMediaplan(R"({"created": -62135596800})");
  ASSERT_TRUE(p.ok());
  EXPECT_NE(p->created, Timestamp());
  // With no created member the plan keeps the default, so comparing with Timestamp() tells a
  // missing created from a decoded one.
  EXPECT_EQ(DecodeMediaplan("{}")->created, Timestamp());
}

// ID is unsigned: null gives 0, but "-0" is refused. Media IDs are signed, so "-0" there is 0.
// Both need plain decimal integers in range, with no fraction or exponent. A null list or a null
// element gives the default (an empty list, ID 0).
TEST(DecodeMediaplanTest, IntegerMembers) {
  auto id = [](std::uint64_t v) { return Plan([v](Mediaplan& p) { p.id = v; }); };
  auto ids = [](std::vector<std::int64_t> v) {
    // Puts the list in a single entry whose start stays at its default.
    return Plan([v](Mediaplan& p) { p.entries = {Entry{Timestamp(), v}}; });
  };
  RunPlanCases({
      {R"({"ID": 0})", id(0)},
      {R"({"ID": null})", id(0)},
      {R"({"ID": 18446744073709551615})", id(UINT64_MAX)},
      {R"({"ID": 18446744073709551616})", std::nullopt},
      {R"({"ID": -1})", std::nullopt},
      {R"({"ID": -0})", std::nullopt},
      {R"({"ID": 7.0})", std::nullopt},
      {R"({"ID": 1e3})", std::nullopt},
      {R"({"ID": "7"})", std::nullopt},
      {R"({"ID": true})", std::nullopt},
      {R"({"ID": []})", std::nullopt},
      {R"({"entries": [{"entries": [12, null, 15]}]})", ids({12, 0, 15})},
      {R"({"entries": [{"entries": [-0, -9223372036854775808, 9223372036854775807]}]})",
       ids({0, INT64_MIN, INT64_MAX})},
      {R"({"entries": [{"entries": null}]})", ids({})},
      {R"({"entries": [{"entries": [9223372036854775808]}]})", std::nullopt},
      {R"({"entries": [{"entries": [-9223372036854775809]}]})", std::nullopt},
      {R"({"entries": [{"entries": [1.5]}]})", std::nullopt},
      {R"({"entries": [{"entries": ["12"]}]})", std::nullopt},
      {R"({"entries": [{"entries": [[12]]}]})", std::nullopt},
      {R"({"entries": [{"entries": {"a": 1}}]})", std::nullopt},
      {R"({"entries": null})", Mediaplan{}},
      {R"({"entries": [null]})", Plan([](Mediaplan& p) { p.entries = {Entry{}}; })},
      {R"({"entries": [5]})", std::nullopt},
      {R"({"entries": {}})", std::nullopt},
  });
}

// Keys are compared after their escapes are decoded, exactly first and then under simple case
// folding. Spaces, underscores or extra characters make a key unknown, and unknown keys are
// skipped. A repeated key replaces its earlier value entirely: a later null resets the ID to 0,
// and a later empty entries list drops the earlier entry.
TEST(DecodeMediaplanTest, KeysMatchExactlyThenFolded) {
  auto id = [](std::uint64_t v) { return Plan([v](Mediaplan& p) { p.id = v; }); };
  RunPlanCases({
      {R"({"id": 3})", id(3)},
      {R"({"Id": 3})", id(3)},
      {R"({"iD": 3})", id(3)},
      {R"({"\u0049\u0044": 3})", id(3)},  // keys compare after their escapes
      {R"({"CREATED": 5})", Plan([](Mediaplan& p) { p.created = At(5); })},
      {"{\"entries\": [{\"\xC5\xBFtart\": 5}]}",  // U+017F LONG S folds to s
       Plan([](Mediaplan& p) { p.entries = {Entry{At(5), {}}}; })},
      {R"({"I D": 3, "_id": 3, "id ": 3, "Created_At": 5, "created_": "x"})", Mediaplan{}},
      {"{\"\xC4\xB0" "D\": 3}", Mediaplan{}},  // U+0130 has no simple folding to I
      // The last occurrence of a repeated key wins, wholly.
      {R"({"ID": 1, "id": 2})", id(2)},
      {R"({"ID": 1, "ID": null})", id(0)},
      {R"({"entries": [{"start": 1}], "entries": []})", Mediaplan{}},
      {R"({"CreatedAt": "2024-01-01T00:00:00Z", "CreatedAt": null})", Mediaplan{}},
  });
}

// Header times take a timestamp string or null. Numbers, empty strings, booleans, objects and
// impossible dates such as February 29 of 2023 are refused. The string is checked as it stands, so
// an escaped "Z" fails.
TEST(DecodeMediaplanTest, HeaderTimes) {
  RunPlanCases({
      {R"({"CreatedAt": null, "UpdatedAt": null})", Mediaplan{}},
      {R"({"DeletedAt": null})", Mediaplan{}},
      // Checked, not kept: nothing reads the header times.
      {R"({"DeletedAt": "2024-02-29T12:00:00Z", "CreatedAt": "2024-02-29T12:00:00.5+01:00"})",
       Mediaplan{}},
      {R"({"DeletedAt": 0})", std::nullopt},
      {R"({"DeletedAt": "yesterday"})", std::nullopt},
      {R"({"CreatedAt": 1715931015})", std::nullopt},
      {R"({"CreatedAt": "2023-02-29T00:00:00Z"})", std::nullopt},
      {R"({"CreatedAt": "2024-01-01T00:00:00\u005a"})", std::nullopt},  // no escape decoding
      {R"({"UpdatedAt": ""})", std::nullopt},
      {R"({"UpdatedAt": false})", std::nullopt},
      {R"({"UpdatedAt": {}})", std::nullopt},
  });
}

// A member with an unknown key is skipped whatever its value. That includes a nested "ID" that is
// not a member of the plan itself, and a string holding a lone surrogate escape. The skipped value
// must still be valid JSON: a trailing comma, a leading zero, invalid UTF-8 or an unescaped tab
// fails the document.
TEST(DecodeMediaplanTest, UnknownKeysAreSkippedButMustBeWellFormed) {
  RunPlanCases({
      {R"({"x": {"y": [1, {"z": null}], "ID": "not ours"}, "ID": 4, "w": "\ud800"})",
       Plan([](Mediaplan& p) { p.id = 4; })},
      {R"({"x": [1, 2,], "ID": 4})", std::nullopt},
      {R"({"x": 01, "ID": 4})", std::nullopt},
      {"{\"x\": \"\xFF\", \"ID\": 4}", std::nullopt},
      {"{\"x\": \"a\tb\"}", std::nullopt},
  });
}

// In the first body the rule for "ID" fails at offset 7, on the -1, before the reader reaches the
// stray '}' at offset 16. The message still names offset 16, because Document validates the whole
// body again and reports its syntax error first.
TEST(DecodeMediaplanTest, SyntaxErrorIsReportedAheadOfMemberRules) {
  const Result<Mediaplan> got = DecodeMediaplan(R"({"ID": -1, "x": })");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "json: offset 16: unexpected '}', expected a value");
  const Result<Mediaplan> rule = DecodeMediaplan(R"({"ID": -1, "x": 1})");
  ASSERT_FALSE(rule.ok());
  EXPECT_EQ(rule.error().message(),
            "json: offset 7: \"ID\" must be an unsigned 64-bit decimal integer or null");
  // Offset 29 is the opening quote of "2". The message names only the innermost member, "entries",
  // not the path to it.
  const Result<Mediaplan> kind = DecodeMediaplan(R"({"entries": [{"entries": [1, "2"]}]})");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().message(),
            "json: offset 29: \"entries\" must be a signed 64-bit decimal integer or null");
}

// nested(n) wraps n arrays in the plan object, making the body n + 1 levels deep. So kMaxDepth - 1
// arrays reach exactly kMaxDepth and pass, and one array more fails.
TEST(DecodeMediaplanTest, NestingAndSizeBounds) {
  auto nested = [](std::size_t arrays) {
    return "{\"x\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
  };
  // The plan object itself is the first level.
  EXPECT_TRUE(DecodeMediaplan(nested(json::kMaxDepth - 1)).ok());
  EXPECT_FALSE(DecodeMediaplan(nested(json::kMaxDepth)).ok());
  EXPECT_FALSE(DecodeMediaplan(nested(1000000)).ok());
  EXPECT_FALSE(DecodeAdverts(std::string(1000000, '[')).ok());

  // kMaxDocumentBytes - 4 spaces plus "null" is exactly the size bound and is accepted. The extra
  // space puts the body one byte over, and Document refuses it by size before reading it.
  std::string body(kMaxDocumentBytes - 4, ' ');
  body += "null";
  EXPECT_TRUE(DecodeMediaplan(body).ok());
  body += ' ';
  const Result<Mediaplan> big = DecodeMediaplan(body);
  ASSERT_FALSE(big.ok());
  // This literal holds only while kMaxDocumentBytes is 67108864.
  EXPECT_EQ(big.error().message(),
            "json: document of 67108865 bytes is larger than the limit of 67108864 bytes");
  EXPECT_FALSE(DecodeAdverts(body).ok());
}

// head, then n copies of element separated by commas, then tail.
std::string Repeated(std::string_view head, std::string_view element, std::size_t n,
                     std::string_view tail) {
  // Reserves room for head, tail and n elements each with one comma, one more than the n - 1
  // commas needed. With n = 0 the result is just head followed by tail.
  std::string body(head);
  body.reserve(head.size() + n * (element.size() + 1) + tail.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) body += ',';
    body += element;
  }
  return body.append(tail);
}

// Decodes body as a plan when it starts with the plan's "entries" key, else
// as an advert list; the outcome only.
Status DecodeEither(const std::string& body) {
  // Plan bodies in these tests begin exactly with {"entries", with no whitespace, so a prefix test
  // at position 0 picks the decoder. Every other body goes to DecodeAdverts.
  if (body.rfind(R"({"entries")", 0) == 0) {
    const Result<Mediaplan> plan = DecodeMediaplan(body);
    return plan.ok() ? Ok() : Status(plan.error());
  }
  const Result<Adverts> list = DecodeAdverts(body);
  return list.ok() ? Ok() : Status(list.error());
}

// The prefix that the expected reader messages carry for byte offset `at`.
std::string Offset(std::size_t at) { return "json: offset " + std::to_string(at) + ": "; }

// Each count bound at its value and one past it. The error names the bound
// and points at the first element over it.
TEST(DecodeBoundsTest, ElementCountsAtAndPastTheirBounds) {
  // {"adverts":[ and {"entries":[ are each 12 bytes, and each "{}," adds 3. So the first element
  // over the bound, index kMaxAdverts, starts at 12 + 3 * kMaxAdverts; with 100000 that is 300012.
  const std::string adverts_over =
      Offset(12 + 3 * kMaxAdverts) + "\"adverts\" holds more than the limit of 100000 elements";
  const std::string entries_over =
      Offset(12 + 3 * kMaxPlanEntries) + "\"entries\" holds more than the limit of 100000 elements";
  // Here the head {"entries":[{"entries":[ is 24 bytes and each "7," adds 2, so the first ID over
  // the bound starts at 24 + 2 * kMaxPlanMediaIds.
  const std::string ids_over =
      Offset(24 + 2 * kMaxPlanMediaIds) + "the plan lists more than the limit of 1000000 media IDs";
  // The last case spreads the ID bound over two entries, so the bound is a running total for the
  // plan. Null elements count because they are kept as ID 0. The first entry ends at 24 + 2 * half
  // - 1 + 3, after "]},". The second head adds 12, giving 24 + 2 * half + 14, and each "null,"
  // then adds 5.
  const std::size_t half = kMaxPlanMediaIds / 2;
  const struct {
    const char* what;
    std::string at_bound;  // accepted
    std::string past;      // rejected with `error`
    std::string error;
  } cases[] = {
      {"empty adverts", Repeated(R"({"adverts":[)", "{}", kMaxAdverts, "]}"),
       Repeated(R"({"adverts":[)", "{}", kMaxAdverts + 1, "]}"), adverts_over},
      {"null adverts", Repeated(R"({"adverts":[)", "null", kMaxAdverts, "]}"),
       Repeated(R"({"adverts":[)", "{}", kMaxAdverts + 1, "]}"), adverts_over},
      {"empty entries", Repeated(R"({"entries":[)", "{}", kMaxPlanEntries, "]}"),
       Repeated(R"({"entries":[)", "{}", kMaxPlanEntries + 1, "]}"), entries_over},
      {"IDs in one entry", Repeated(R"({"entries":[{"entries":[)", "7", kMaxPlanMediaIds, "]}]}"),
       Repeated(R"({"entries":[{"entries":[)", "7", kMaxPlanMediaIds + 1, "]}]}"), ids_over},
      {"IDs over two entries",
       Repeated(R"({"entries":[{"entries":[)", "7", half, "]},") +
           Repeated(R"({"entries":[)", "null", kMaxPlanMediaIds - half, "]}]}"),
       Repeated(R"({"entries":[{"entries":[)", "7", half, "]},") +
           Repeated(R"({"entries":[)", "null", kMaxPlanMediaIds - half + 1, "]}]}"),
       Offset(24 + 2 * half + 14 + 5 * (kMaxPlanMediaIds - half)) +
           "the plan lists more than the limit of 1000000 media IDs"},
  };
  // Each body at its bound must decode, and one element more must fail with exactly the computed
  // message. This fixes both the count and the offset of the first extra element.
  for (const auto& c : cases) {
    const Status at = DecodeEither(c.at_bound);
    EXPECT_TRUE(at.ok()) << c.what << ": " << (at.ok() ? "" : at.error().message());
    const Status past = DecodeEither(c.past);
    ASSERT_FALSE(past.ok()) << c.what;
    EXPECT_EQ(past.error().message(), c.error) << c.what;
  }
}

// The bounds count what the record keeps: a repeated key replaces a list or
// a text, and its count with it.
TEST(DecodeBoundsTest, RepeatedKeysReplaceWhatTheyCount) {
  // One list of kMaxPlanMediaIds IDs, a full bound on its own.
  const std::string ids = Repeated("[", "1", kMaxPlanMediaIds, "]");
  // The two "entries" members list twice the bound together, but the second replaces the first.
  // Only one full list is kept, so the plan is accepted.
  const Result<Mediaplan> plan =
      DecodeMediaplan(R"({"entries":[{"entries":)" + ids + R"(}],"entries":[{"entries":)" + ids + "}]}");
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->entries.size(), 1u);
  // Inside the first entry, the repeated "entries" key replaces the full list with [2]. The kept
  // total is then 1 + (kMaxPlanMediaIds - 1), exactly the bound.
  const Result<Mediaplan> entry = DecodeMediaplan(R"({"entries":[{"entries":)" + ids +
                                                  R"(,"entries":[2]},{"entries":)" +
                                                  Repeated("[", "3", kMaxPlanMediaIds - 1, "]") + "}]}");
  ASSERT_TRUE(entry.ok()) << entry.error().message();
  EXPECT_EQ(entry->entries.at(0).entries, std::vector<std::int64_t>{2});

  const std::string empties = Repeated("[", "{}", kMaxAdverts, "]");
  // Two full advert lists, the second replacing the first, so kMaxAdverts adverts are kept.
  const Result<Adverts> list = DecodeAdverts(R"({"adverts":)" + empties + R"(,"adverts":)" + empties + "}");
  ASSERT_TRUE(list.ok()) << list.error().message();
  EXPECT_EQ(list->adverts.size(), kMaxAdverts);

  // Five eighths of the text bound three times: in a list that is replaced,
  // in a text that is replaced, and kept.
  const std::string big(kMaxAdvertTextBytes / 8 * 5, 'u');
  // big is 5/8 of the text bound, so any two kept copies would pass it. The first list is
  // replaced, and so is the url text, because the later "URL" matches "url" by folding. That
  // leaves only the hash and "u" kept.
  const Result<Adverts> texts = DecodeAdverts(R"({"adverts":[{"url":")" + big + R"("}],"adverts":[{"url":")" +
                                              big + R"(","URL":"u","hash":")" + big + R"("}]})");
  ASSERT_TRUE(texts.ok()) << texts.error().message();
  EXPECT_EQ(texts->adverts.at(0).url, "u");
}

// The text bound counts the kept hash and URL texts after their escapes are
// decoded; the media's own texts are not kept and do not count.
TEST(DecodeBoundsTest, AdvertTextsAtAndPastTheirBound) {
  // The hash takes half the bound, and the media name takes another half that is not counted. The
  // url opens with the escape \/, which is two bytes on the wire and one once decoded.
  const std::size_t half = kMaxAdvertTextBytes / 2;
  const std::string head = R"({"adverts":[{"hash":")" + std::string(half, 'h') + R"("},{"media":{"name":")" +
                           std::string(half, 'n') + R"("},"url":"\/)";
  // Decoded, the url is 1 + (bound - half - 1) = bound - half bytes, so hash and url meet the
  // bound exactly. The raw url is one byte longer.
  const std::string at_bound = head + std::string(kMaxAdvertTextBytes - half - 1, 'u') + R"("}]})";
  const Result<Adverts> at = DecodeAdverts(at_bound);
  ASSERT_TRUE(at.ok()) << at.error().message();
  EXPECT_EQ(at->adverts.at(1).url.size(), kMaxAdvertTextBytes - half);

  // One more 'u' puts the kept texts one byte past the bound.
  const std::string past = head + std::string(kMaxAdvertTextBytes - half, 'u') + R"("}]})";
  const Result<Adverts> over = DecodeAdverts(past);
  ASSERT_FALSE(over.ok());
  // head.size() - 3 is the opening quote of the url string, the text whose decoded length crosses
  // the bound.
  EXPECT_EQ(over.error().message(),
            Offset(head.size() - 3) +
                "the adverts' hash and url texts take more than the limit of 33554432 bytes");
}

// A document past a bound that is also not well-formed JSON reports its
// syntax error, as for any other rule.
TEST(DecodeBoundsTest, SyntaxErrorGoesFirst) {
  // This body both holds one advert over the bound and ends in a trailing comma. The count fails
  // first while reading, yet the syntax error at the closing '}' is what gets reported.
  const std::string body = Repeated(R"({"adverts":[)", "{}", kMaxAdverts + 1, "],}");
  const Result<Adverts> got = DecodeAdverts(body);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), Offset(body.size() - 1) + "unexpected '}', expected a string key");
}

// Starts from a default Advert, like Plan, so the lambda sets only what the body supplies.
Advert MakeAdvert(std::function<void(Advert&)> fill) {
  Advert a;
  fill(a);
  return a;
}

struct AdvertsCase {
  std::string body;
  std::optional<std::vector<Advert>> want;
};

// A nullopt want means rejection. Unlike RunPlanCases, this helper does not check the message.
void RunAdvertsCases(const std::vector<AdvertsCase>& cases) {
  for (const AdvertsCase& c : cases) {
    const Result<Adverts> got = DecodeAdverts(c.body);
    ASSERT_EQ(got.ok(), c.want.has_value())
        << c.body << "\n" << (got.ok() ? std::string("accepted") : got.error().message());
    if (c.want) {
      EXPECT_EQ(got->adverts, *c.want) << c.body;
    }
  }
}

// The media object is decoded and checked, but none of it is kept. So the expected adverts carry
// only ID, campaign, hash and url, with "\/" decoded to "/".
TEST(DecodeAdvertsTest, WholeDocument) {
  const std::string hash(128, 'a');
  const std::string body = R"({"adverts": [
    {"ID": 12, "campaign": 3, "hash": ")" + hash + R"(", "url": "https:\/\/cdn.example\/a.mp4",
     "media": {"ID": 9, "name": "caf\u00e9", "hash": null, "url": "u", "DeletedAt": null}},
    {"ID": 13, "campaign": -7, "media": null, "url": "x\ud800y"}
  ]})";
  RunAdvertsCases({{body, std::vector<Advert>{
                              MakeAdvert([&](Advert& a) {
                                a.id = 12;
                                a.campaign = 3;
                                a.hash = hash;
                                a.url = "https://cdn.example/a.mp4";
                              }),
                              MakeAdvert([](Advert& a) {
                                a.id = 13;
                                a.campaign = -7;
                                a.url = "x\xEF\xBF\xBDy";  // lone surrogate
                              }),
                          }}});
}

// The top-level key matches by folding ("Adverts"). A null element, an empty media object or null
// texts give a default Advert. A non-object element, non-object media, or a text or integer of the
// wrong kind fails the document.
TEST(DecodeAdvertsTest, MemberRules) {
  const std::vector<Advert> none;
  const std::vector<Advert> one_default = {Advert{}};
  RunAdvertsCases({
      {"null", none},
      {"{}", none},
      {R"({"adverts": null})", none},
      {R"({"Adverts": []})", none},
      {R"({"adverts": [null]})", one_default},
      {R"({"adverts": [{"media": {}}]})", one_default},
      {R"({"adverts": [{"media": {"hash": null}}]})", one_default},
      {R"({"adverts": {}})", std::nullopt},
      {R"({"adverts": [5]})", std::nullopt},
      {R"({"adverts": [[]]})", std::nullopt},
      {R"({"adverts": [{"media": "x"}]})", std::nullopt},
      {R"({"adverts": [{"media": []}]})", std::nullopt},
      {R"({"adverts": [{"campaign": "5"}]})", std::nullopt},
      {R"({"adverts": [{"campaign": 5.5}]})", std::nullopt},
      {R"({"adverts": [{"hash": 5}]})", std::nullopt},
      {R"({"adverts": [{"url": ["u"]}]})", std::nullopt},
      {R"({"adverts": [{"media": {"name": false}}]})", std::nullopt},
      {R"({"adverts": [{"campaign": -0, "hash": null, "url": null}]})", one_default},
      {R"({"adverts": [{"HASH": "ab", "Url": "u"}]})",
       std::vector<Advert>{MakeAdvert([](Advert& a) { a.hash = "ab", a.url = "u"; })}},
  });
}

// Any non-null value in the media's hash fails the document with a message naming "media.hash",
// even an empty container or [null].
TEST(DecodeAdvertsTest, MediaHashAcceptsOnlyNull) {
  for (const char* value : {R"("ab")", "0", "true", "false", "{}", "[]", R"({"x": 1})", "[null]"}) {
    const std::string body = std::string(R"({"adverts": [{"ID": 1}, {"media": {"hash": )") + value + "}}]}";
    const Result<Adverts> got = DecodeAdverts(body);
    ASSERT_FALSE(got.ok()) << body;
    EXPECT_NE(got.error().message().find("\"media.hash\" must be null"), std::string::npos)
        << got.error().message();
  }
  // The advert's own "hash" is ordinary text.
  const Result<Adverts> own = DecodeAdverts(R"({"adverts": [{"hash": "ab", "media": {"Hash": null}}]})");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->adverts.at(0).hash, "ab");
}

TEST(MatchKeyTest, FoldsSimpleCaseOnly) {
  constexpr std::string_view kKeys[] = {"Kind", "mass", "ID"};
  struct Case {
    std::string raw;
    int want;
  };
  const std::vector<Case> cases = {
      {"Kind", 0}, {"kind", 0}, {"KIND", 0},
      {"\xE2\x84\xAAind", 0},  // U+212A KELVIN SIGN
      {R"(\u212aind)", 0},
      {"ma\xC5\xBF\xC5\xBF", 1},  // U+017F LONG S
      {"MASS", 1}, {"id", 2}, {R"(\u0069d)", 2},
      {"\xC4\xB1" "d", -1},  // dotless i is not i under simple folding
      {"idx", -1}, {"", -1}, {"mas", -1}, {"K\xC3\xAFnd", -1},
      {std::string(40, 'k'), -1},
  };
  for (const Case& c : cases) {
    // Wraps each raw key in a one-member object, so MatchKey receives a json::Key from the reader
    // itself, with its escapes as the reader presents them.
    const std::string body = "{\"" + c.raw + "\":0}";
    decode::Context ctx(body);
    // -2 is outside MatchKey's results, so a callback that never ran fails the comparison.
    int got = -2;
    ASSERT_TRUE(ctx.reader.ForEachMember([&](const json::Key& key) {
      got = decode::MatchKey(ctx, key, kKeys);
      // Skips the member's value so ForEachMember can reach the end of the object and return
      // success.
      return ctx.reader.SkipValue();
    })) << c.raw;
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace agent::model
