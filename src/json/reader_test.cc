/*
 * Tests the JSON layer through its public entry points. Validate accepts or rejects whole texts
 * and reports a byte offset with the cause. Reader pulls members and elements one at a time
 * through typed reads, and Unescape decodes string bodies. The grammar table covers literals,
 * numbers, strings with their UTF-8 byte checks, and containers. A depth test shows that kMaxDepth
 * bounds nesting even for a million open brackets. The Reader tests show that after a failed read,
 * the later calls tried here return false and the first error is kept.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::json {
namespace {

// One input text and whether Validate must accept it.
struct Case {
  std::string text;
  bool valid;
};

// Acceptance of whole texts under the RFC 8259 grammar.
TEST(ValidateTest, FollowsTheGrammar) {
  // Each case is checked on its own. Texts built as std::string(pointer, length) keep an embedded
  // NUL byte that a plain literal would cut short.
  const std::vector<Case> cases = {
      // Literals and blanks.
      {"null", true}, {"true", true}, {"false", true}, {" \t\r\nnull \t\r\n", true},
      {"", false}, {"   ", false}, {"nul", false}, {"nulll", false}, {"True", false},
      {"NULL", false}, {"\fnull", false}, {"\vnull", false}, {"\xC2\xA0null", false},
      {"\xEF\xBB\xBFnull", false},  // a byte order mark is not a blank
      {"null null", false}, {"{}{}", false}, {std::string("null\0", 5), false},
      // Numbers.
      {"0", true}, {"-0", true}, {"7", true}, {"-12", true}, {"1.5", true}, {"0.0", true},
      {"1e3", true}, {"1E+3", true}, {"1e-03", true}, {"-0.5e10", true},
      {"18446744073709551616123", true},
      {"+1", false}, {"01", false}, {"-01", false}, {"00", false}, {".5", false},
      {"1.", false}, {"1.e3", false}, {"1e", false}, {"1e+", false}, {"-", false},
      {"--1", false}, {"0x10", false}, {"NaN", false}, {"Infinity", false}, {"-Infinity", false},
      {"1 2", false},
      // Strings.
      {R"("")", true}, {R"("abc")", true}, {R"("\"\\\/\b\f\n\r\t")", true},
      {R"("\u00e9\u00C9")", true}, {R"("\ud83d\ude00")", true},
      {R"("\ud800")", true},  // lone surrogates fit the grammar
      {R"("\udc00\ud800")", true},
      {"\"caf\xC3\xA9\"", true}, {"\"\xF0\x9F\x98\x80\"", true}, {"\"\x7F\"", true},
      {R"("abc)", false}, {R"(")", false}, {R"("\")", false}, {R"("\x")", false},
      {R"("\')", false}, {R"("\u12")", false}, {R"("\u12g4")", false}, {R"("\U0041")", false},
      {"\"a\tb\"", false}, {"\"a\nb\"", false}, {std::string("\"a\0b\"", 5), false},
      {"\"\x1F\"", false}, {"'a'", false},
      {"\"\xC3\"", false},              // truncated sequence
      {"\"\xC0\xAF\"", false},          // overlong
      {"\"\xED\xA0\x80\"", false},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\xFF\"", false}, {"\"\x80\"", false},
      // Arrays and objects.
      {"[]", true}, {"[ ]", true}, {"[1,2]", true}, {"[[],[[]]]", true}, {"{}", true},
      {R"({"a":1})", true}, {R"({"a":{"b":[null,{"c":"d"}]},"e":[]})", true},
      {R"({"a":1,"a":2})", true}, {R"({"":0})", true},
      {"[", false}, {"]", false}, {"[1,]", false}, {"[,1]", false}, {"[1 2]", false},
      {"[1,,2]", false}, {"[}", false}, {"{]", false}, {"{", false}, {"{,}", false},
      {R"({"a"})", false}, {R"({"a":})", false}, {R"({"a" 1})", false}, {R"({a:1})", false},
      {R"({1:1})", false}, {R"({"a":1,})", false}, {R"({"a":1 "b":2})", false},
      {R"({"a":1]})", false}, {R"([{"a":1]])", false}, {R"({"a":[1})", false},
      {R"({"a":1}})", false},
  };
  for (const Case& c : cases) {
    // Printing the text on failure tells which case broke, since every case shares this one
    // assertion.
    EXPECT_EQ(Validate(c.text).ok(), c.valid) << "text: " << c.text;
  }
}

// Builds an array nest depth levels deep: depth opening brackets followed by as many closing ones,
// so Nested(2) is "[[]]".
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ValidateTest, NestingIsBoundedWithoutDeepRecursion) {
  EXPECT_TRUE(Validate(Nested(kMaxDepth)).ok());
  // One level too many fails at offset 10000. That is the index of the first bracket past the
  // limit, which shows that kMaxDepth is 10000 here.
  const Status over = Validate(Nested(kMaxDepth + 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "json: offset 10000: arrays and objects nested deeper than 10000");
  // Objects count as levels too, mixed with arrays.
  std::string open;
  std::string close;
  // Each pass adds two levels, an object and an array, so kMaxDepth / 2 passes reach exactly
  // kMaxDepth. A null fits in the innermost array, but an empty object there is one level too
  // many.
  for (std::size_t i = 0; i < kMaxDepth / 2; ++i) {
    open += "{\"k\":[";
    close += "]}";
  }
  EXPECT_TRUE(Validate(open + "null" + close).ok());
  const Status mixed = Validate(open + "{}" + close);
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().message().find("nested deeper than 10000"), std::string::npos);
  // A million open brackets must fail cleanly, not exhaust the stack.
  EXPECT_FALSE(Validate(std::string(1000000, '[')).ok());
  // Nested(1000000) is well formed apart from its depth, so it has to fail on the limit rather
  // than on a missing bracket.
  EXPECT_FALSE(Validate(Nested(1000000)).ok());
}

TEST(ValidateTest, ErrorsNameWhatAndWhere) {
  // Each pair is an input and its exact message. Offsets count bytes from the start and point at
  // the offending byte: in "[1 2]" the '2' is at index 3. "01" fails as trailing text at offset 1,
  // because the number 0 is complete by itself.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "json: offset 0: unexpected end of input, expected a value"},
      {"  x", "json: offset 2: unexpected 'x', expected a value"},
      {"[1,]", "json: offset 3: unexpected ']', expected a value"},
      {"[1 2]", "json: offset 3: unexpected '2', expected ',' or ']' after an array element"},
      {R"({"a":1)", "json: offset 6: unexpected end of input, expected ',' or '}' after an object member"},
      {"null x", "json: offset 5: unexpected 'x' after the top-level value"},
      {R"(  "abc)", "json: offset 2: string not closed before the end of input"},
      {"\"a\x01\"", "json: offset 2: control character byte 0x01 in string must be escaped"},
      {"\"a\xFF\"", "json: offset 2: invalid UTF-8 in string"},
      {R"(["\q"])", "json: offset 2: invalid escape \\'q' in string"},
      {"01", "json: offset 1: unexpected '1' after the top-level value"},
      {"tru", "json: offset 0: invalid literal, expected true"},
  };
  for (const auto& [text, message] : cases) {
    const Status s = Validate(text);
    // ASSERT ends the whole test at the first accepted text, so error() is never read from a
    // successful status.
    ASSERT_FALSE(s.ok()) << text;
    EXPECT_EQ(s.error().message(), message) << text;
  }
}

TEST(ReaderTest, PullsMembersElementsAndRawText) {
  // Keys come back raw, with escapes left as written and Key::escaped set. So "a\"b" keeps its
  // backslash and gets the (esc) tag.
  Reader r(R"( {"a\"b": [1, -2.5e3, "x\ny"], "c": {"d": null}, "e": true} )");
  std::vector<std::string> seen;
  // The lambda runs once per key, with the reader at that member's value. Each branch consumes the
  // value before returning, and returning false stops the walk.
  const bool ok = r.ForEachMember([&](const Key& key) {
    seen.push_back(std::string(key.raw) + (key.escaped ? "(esc)" : ""));
    if (key.raw == "c") {
      std::string_view raw;
      // Given an output view, SkipValue also yields the value's source text, here the nested
      // object with its original spacing.
      if (!r.SkipValue(&raw)) return false;
      seen.push_back(std::string(raw));
      return true;
    }
    if (key.raw == "e") return r.SkipValue();
    // The lambda runs once per element. Peek picks the typed read, since ReadString rejects
    // anything but a string.
    return r.ForEachElement([&] {
      std::string_view raw;
      bool escaped = false;
      if (r.Peek() == Kind::kString) {
        if (!r.ReadString(&raw, &escaped)) return false;
      } else if (!r.ReadNumber(&raw)) {
        return false;
      }
      seen.push_back(std::string(raw));
      return true;
    });
  });
  // On failure the reader's error explains why. Finish succeeds because only a blank follows the
  // top-level object.
  ASSERT_TRUE(ok) << r.error().message();
  EXPECT_TRUE(r.Finish());
  // Values are raw source text too: "x\ny" keeps its two-character escape, and -2.5e3 is kept as
  // written.
  EXPECT_EQ(seen, (std::vector<std::string>{"a\\\"b(esc)", "1", "-2.5e3", "x\\ny", "c", "{\"d\": null}", "e"}));
}

TEST(ReaderTest, TypedReadsRejectOtherKindsAndFailureSticks) {
  // The first element is true, so ReadString fails at offset 1 and the reader stays in its failed
  // state.
  Reader r("[true, 5]");
  std::string_view raw;
  bool escaped = false;
  EXPECT_FALSE(r.ForEachElement([&] { return r.ReadString(&raw, &escaped); }));
  ASSERT_TRUE(r.failed());
  EXPECT_EQ(r.error().message(), "json: offset 1: unexpected 't', expected a string");
  // After the failure, ReadNumber and Finish also return false, and the first message is
  // unchanged.
  EXPECT_FALSE(r.ReadNumber(&raw));
  EXPECT_FALSE(r.Finish());
  EXPECT_EQ(r.error().message(), "json: offset 1: unexpected 't', expected a string");
}

TEST(UnescapeTest, DecodesEscapesAndPairs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(a\u0041\u00e9\u20AC)", "aA\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\ud83d\ude00!)", "\xF0\x9F\x98\x80!"},
      {R"(\ud800x)", "\xEF\xBF\xBDx"},                   // lone high surrogate
      {R"(\udc00)", "\xEF\xBF\xBD"},                     // lone low surrogate
      {R"(\ud800\ud800)", "\xEF\xBF\xBD\xEF\xBF\xBD"},   // high then high
      {R"(\ud800\n)", "\xEF\xBF\xBD\n"},
      {R"(\\u0041)", "\\u0041"},  // an escaped backslash, then plain text
      {"\xE2\x84\xAA", "\xE2\x84\xAA"},
  };
  // out starts non-empty, so each case also checks that Unescape replaces the output rather than
  // appending to it.
  std::string out = "stale";
  for (const auto& [raw, want] : cases) {
    std::string text = "\"" + raw + "\"";
    // Each raw body is first checked as a JSON string, so Unescape only sees input the grammar
    // accepts, lone surrogates included.
    ASSERT_TRUE(Validate(text).ok()) << raw;
    Unescape(raw, &out);
    EXPECT_EQ(out, want) << raw;
  }
}

}  // namespace
}  // namespace agent::json
