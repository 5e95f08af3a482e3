/*
 * Implements the strict pull reader and a decoder for its string escapes. Every read goes through
 * Peek, which skips blanks and classifies the next value by one character. A scanner for strings,
 * numbers or literals then checks the token and advances pos_, and each failure goes through Fail.
 * SkipValue walks containers with depth_ and is_object_ instead of recursion, sharing Enter and
 * Leave with the ForEachMember and ForEachElement templates.
 */
#include "json/reader.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace agent::json {
namespace {

// Bytes that end the plain run inside a string: the quote, the backslash,
// control characters and every non-ASCII byte (checked as UTF-8).
constexpr std::array<bool, 256> kStringStop = [] {
  std::array<bool, 256> t{};
  // These bytes stop ScanString's fast loop, so only printable ASCII other than the quote and the
  // backslash is stepped over in bulk; every other byte goes through the checks.
  for (int c = 0; c < 256; ++c) t[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  return t;
}();

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A character for an error text: itself when printable ASCII, else its
// byte value, so the text stays one readable line.
std::string Describe(char c) {
  const auto b = static_cast<unsigned char>(c);
  char buf[16];
  // Space, 0x20, takes the byte branch and reads 'byte 0x20'; the longest text, 'byte 0xFF', fits
  // in buf's 16 bytes.
  if (b > 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", b);
  }
  return buf;
}

}  // namespace

// Returns false in every case, so callers can write return Fail(...); a later failure leaves the
// first message and offset untouched.
bool Reader::Fail(std::size_t offset, std::string_view what) {
  if (!failed_) {
    failed_ = true;
    std::string msg = "json: offset " + std::to_string(offset) + ": ";
    msg.append(what);
    error_ = Error(std::move(msg));
  }
  return false;
}

bool Reader::FailUnexpected(std::string_view expected) {
  if (pos_ >= text_.size()) {
    return Fail(pos_, "unexpected end of input, expected " + std::string(expected));
  }
  return Fail(pos_, "unexpected " + Describe(text_[pos_]) + ", expected " + std::string(expected));
}

void Reader::SkipBlanks() {
  while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
}

// Skips blanks as a side effect, so pos_ moves; the result is where the next token starts.
std::size_t Reader::offset() {
  SkipBlanks();
  return pos_;
}

bool Reader::Expect(char c, std::string_view what) {
  if (failed_) return false;
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return FailUnexpected(what);
}

bool Reader::Enter(bool object) {
  if (depth_ >= kMaxDepth) {
    // Callers have already stepped past the opening bracket, so pos_ - 1 points at it. With
    // kMaxDepth 10000, entering at depth 9999 succeeds, and the next Enter finds depth_ 10000 and
    // fails.
    return Fail(pos_ - 1, "arrays and objects nested deeper than " + std::to_string(kMaxDepth));
  }
  ++depth_;
  is_object_[depth_] = object;
  return true;
}

Kind Reader::Peek() {
  if (failed_) return Kind::kInvalid;
  SkipBlanks();
  if (pos_ >= text_.size()) {
    FailUnexpected("a value");
    return Kind::kInvalid;
  }
  switch (text_[pos_]) {
    case '{': return Kind::kObject;
    case '[': return Kind::kArray;
    case '"': return Kind::kString;
    case 't': return Kind::kTrue;
    case 'f': return Kind::kFalse;
    case 'n': return Kind::kNull;
    case '-': return Kind::kNumber;
    default:
      if (IsDigit(text_[pos_])) return Kind::kNumber;
      FailUnexpected("a value");
      return Kind::kInvalid;
  }
}

// Scans a string whose opening quote is at pos_, leaving pos_ after the
// closing quote.
bool Reader::ScanString(bool* escaped) {
  // start keeps the opening quote's offset, so the not-closed errors point back at the string
  // rather than at the end of input.
  const std::size_t start = pos_++;
  *escaped = false;
  const std::size_t n = text_.size();
  for (;;) {
    while (pos_ < n && !kStringStop[static_cast<unsigned char>(text_[pos_])]) ++pos_;
    if (pos_ >= n) return Fail(start, "string not closed before the end of input");
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return true;
    }
    if (c == '\\') {
      *escaped = true;
      if (pos_ + 1 >= n) return Fail(start, "string not closed before the end of input");
      const char e = text_[pos_ + 1];
      if (e == 'u') {
        for (std::size_t i = 2; i < 6; ++i) {
          if (pos_ + i >= n || HexValue(text_[pos_ + i]) < 0) {
            return Fail(pos_, "\\u escape needs four hexadecimal digits");
          }
        }
        pos_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                 e == 'r' || e == 't') {
        pos_ += 2;
      } else {
        return Fail(pos_, "invalid escape \\" + Describe(e) + " in string");
      }
      continue;
    }
    if (c < 0x20) return Fail(pos_, "control character " + Describe(text_[pos_]) + " in string must be escaped");
    std::size_t len = 0;
    const char32_t r = utf8::Decode(text_, pos_, &len);
    // Only the replacement rune with length 1 is treated as bad input; a U+FFFD written out in its
    // three bytes comes back with length 3 and passes.
    if (r == utf8::kRuneError && len == 1) return Fail(pos_, "invalid UTF-8 in string");
    pos_ += len;
  }
}

// number = [ "-" ] int [ frac ] [ exp ]; int = "0" / digit1-9 *DIGIT
bool Reader::ScanNumber() {
  const std::size_t n = text_.size();
  // Peek has already put pos_ on a '-' or a digit. For example, '-0.5e+3' takes the sign, the
  // single zero, '.5', then 'e', '+' and '3'.
  if (text_[pos_] == '-') ++pos_;
  if (pos_ >= n || !IsDigit(text_[pos_])) return FailUnexpected("a digit");
  if (text_[pos_] == '0') {
    // A leading zero ends the integer part. For '01' the scan stops before '1', which then fails
    // in whatever expects a separator or the end.
    ++pos_;
  } else {
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) return FailUnexpected("a digit after '.'");
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(text_[pos_])) return FailUnexpected("a digit in the exponent");
    while (pos_ < n && IsDigit(text_[pos_])) ++pos_;
  }
  return true;
}

bool Reader::ScanLiteral(std::string_view word) {
  // substr clamps at the end of text, so a cut literal such as 'tru' compares unequal instead of
  // reading past the end.
  if (text_.substr(pos_, word.size()) != word) {
    return Fail(pos_, "invalid literal, expected " + std::string(word));
  }
  pos_ += word.size();
  return true;
}

// Scans the non-container value at pos_ (blanks already skipped).
bool Reader::ScanScalar() {
  bool escaped = false;
  switch (Peek()) {
    case Kind::kString: return ScanString(&escaped);
    case Kind::kNumber: return ScanNumber();
    case Kind::kTrue: return ScanLiteral("true");
    case Kind::kFalse: return ScanLiteral("false");
    case Kind::kNull: return ScanLiteral("null");
    default: return false;
  }
}

bool Reader::ReadKey(Key* key) {
  SkipBlanks();
  if (pos_ >= text_.size() || text_[pos_] != '"') return FailUnexpected("a string key");
  key->offset = pos_;
  if (!ScanString(&key->escaped)) return false;
  // The view drops both quotes. For '"ab"' at offset 0, pos_ ends at 4 and raw is substr(1, 2),
  // which is 'ab'.
  key->raw = text_.substr(key->offset + 1, pos_ - key->offset - 2);
  return Expect(':', "':' after an object key");
}

bool Reader::ReadString(std::string_view* raw, bool* escaped) {
  // A failed Peek has already recorded its error; otherwise the value is of another kind and is
  // reported as such.
  if (Peek() != Kind::kString) return failed_ ? false : FailUnexpected("a string");
  const std::size_t start = pos_;
  if (!ScanString(escaped)) return false;
  *raw = text_.substr(start + 1, pos_ - start - 2);
  return true;
}

bool Reader::ReadNumber(std::string_view* raw) {
  if (Peek() != Kind::kNumber) return failed_ ? false : FailUnexpected("a number");
  const std::size_t start = pos_;
  if (!ScanNumber()) return false;
  *raw = text_.substr(start, pos_ - start);
  return true;
}

bool Reader::ReadNull() {
  if (Peek() != Kind::kNull) return failed_ ? false : FailUnexpected("null");
  return ScanLiteral("null");
}

// Walks nested containers with the depth counter and the is_object_ bits
// as its stack, so hostile nesting costs no machine stack.
bool Reader::SkipValue(std::string_view* raw) {
  if (Peek() == Kind::kInvalid) return false;
  const std::size_t start = pos_;
  // Depths are compared with base rather than zero, so a value can be skipped from inside
  // ForEachMember or ForEachElement while those hold open levels.
  const std::size_t base = depth_;
  for (;;) {
    // Here a value is due.
    const Kind kind = Peek();
    if (kind == Kind::kObject || kind == Kind::kArray) {
      ++pos_;
      if (!Enter(kind == Kind::kObject)) return false;
      SkipBlanks();
      const char close = kind == Kind::kObject ? '}' : ']';
      if (pos_ < text_.size() && text_[pos_] == close) {
        ++pos_;
        Leave();
      } else {
        if (kind == Kind::kObject) {
          Key key;
          // A non-empty object's first key and its colon are consumed here, so the next turn of
          // the loop reads a value.
          if (!ReadKey(&key)) return false;
        }
        continue;
      }
    } else if (!ScanScalar()) {
      return false;
    }
    // A value is complete: close finished containers, or find the next
    // value of the innermost open one.
    for (;;) {
      // Reaching base means the starting value, with everything nested in it, is complete.
      if (depth_ == base) {
        if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
        return true;
      }
      SkipBlanks();
      const bool object = is_object_[depth_];
      // At the end of text c is '\0', which matches neither closer nor comma, so FailUnexpected
      // reports the end of input.
      const char c = pos_ < text_.size() ? text_[pos_] : '\0';
      if (c == (object ? '}' : ']')) {
        ++pos_;
        Leave();
        continue;
      }
      if (c != ',') {
        return FailUnexpected(object ? "',' or '}' after an object member"
                                     : "',' or ']' after an array element");
      }
      ++pos_;
      if (object) {
        Key key;
        if (!ReadKey(&key)) return false;
      }
      break;
    }
  }
}

bool Reader::Finish() {
  if (failed_) return false;
  SkipBlanks();
  if (pos_ < text_.size()) return Fail(pos_, "unexpected " + Describe(text_[pos_]) + " after the top-level value");
  return true;
}

Status Validate(std::string_view text) {
  Reader reader(text);
  if (!reader.SkipValue() || !reader.Finish()) return reader.error();
  return Ok();
}

namespace {

unsigned ReadHex4(std::string_view s, std::size_t pos) {
  unsigned v = 0;
  // ScanString has checked these four digits, so each HexValue is 0 to 15; '00e9' gives 0xE9.
  for (std::size_t i = 0; i < 4; ++i) v = v << 4 | static_cast<unsigned>(HexValue(s[pos + i]));
  return v;
}

char SimpleEscape(char e) {
  switch (e) {
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return e;  // '"', '\\', '/'
  }
}

}  // namespace

void Unescape(std::string_view raw, std::string* out) {
  out->clear();
  out->reserve(raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t bs = raw.find('\\', i);
    if (bs == std::string_view::npos) {
      out->append(raw.substr(i));
      return;
    }
    out->append(raw.substr(i, bs - i));
    // raw has passed the reader, so a backslash is never its last byte and raw[bs + 1] exists.
    const char e = raw[bs + 1];
    if (e != 'u') {
      out->push_back(SimpleEscape(e));
      i = bs + 2;
      continue;
    }
    char32_t r = ReadHex4(raw, bs + 2);
    i = bs + 6;
    if (r >= 0xD800 && r <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
      const char32_t low = ReadHex4(raw, i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        r = 0x10000 + ((r - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
    }
    if (r >= 0xD800 && r <= 0xDFFF) r = utf8::kRuneError;
    utf8::Append(*out, r);
  }
}

}  // namespace agent::json
