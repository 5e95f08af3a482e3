#pragma once

#include <bitset>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace agent::json {

// Arrays and objects may nest this deep, the outermost counted; one level
// more fails the document. The bound keeps memory and work per document
// fixed whatever the input.
inline constexpr std::size_t kMaxDepth = 10000;

// What the next value is, judged by its first character.
enum class Kind { kInvalid, kObject, kArray, kString, kNumber, kTrue, kFalse, kNull };

// An object key as it stands between its quotes, escapes not decoded.
struct Key {
  std::string_view raw;
  bool escaped = false;  // raw holds at least one backslash escape
  std::size_t offset = 0;  // of the opening quote
};

// A strict pull reader over one JSON text (RFC 8259). It checks every
// token it passes, so what a caller reads, and what it skips, is
// well-formed. Acceptance follows the RFC's grammar exactly:
// - whitespace is only space, tab, line feed and carriage return; a byte
//   order mark is not whitespace and fails;
// - strings must be valid UTF-8 (the RFC requires UTF-8 text between
//   systems), with no unescaped character below U+0020; \u escapes may
//   name lone surrogates, which the grammar allows;
// - numbers follow the grammar: no "+", no leading zeros, no ".5" or "1.";
// - literals are true, false and null only.
//
// Failures are sticky: the first one is kept in error() and every later
// call returns false. Views handed out point into the text, which must
// outlive them. Not thread-safe; one reader per document.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool failed() const { return failed_; }
  const Error& error() const { return error_; }

  // Offset of the next non-blank character.
  std::size_t offset();

  // Skips blanks and names the next value's kind without consuming it.
  // kInvalid (and a failure) when no value can start there.
  Kind Peek();

  // Consumes one value of any kind, containers included, without
  // recursion. *raw (when given) receives its exact text.
  bool SkipValue(std::string_view* raw = nullptr);

  // Consume a string / number / null, failing on any other kind. A
  // string's view is its text between the quotes with escapes as written;
  // *escaped tells whether it holds any.
  bool ReadString(std::string_view* raw, bool* escaped);
  bool ReadNumber(std::string_view* raw);
  bool ReadNull();

  // Consumes one object, calling on_member(const Key&) once per member with
  // the reader placed at the member's value; on_member must consume that
  // value (or fail) and return false to stop. Returns true once the closing
  // brace is consumed.
  template <typename F>
  bool ForEachMember(F&& on_member);

  // Consumes one array, calling on_element() with the reader placed at each
  // element, which it must consume; as for ForEachMember.
  template <typename F>
  bool ForEachElement(F&& on_element);

  // After the top-level value: only blanks may follow.
  bool Finish();

  // Records a failure at offset with what went wrong (the first one
  // sticks) and returns false.
  bool Fail(std::size_t offset, std::string_view what);

 private:
  void SkipBlanks();
  bool Expect(char c, std::string_view what);
  bool Enter(bool object);
  void Leave() { --depth_; }
  bool ReadKey(Key* key);
  bool ScanString(bool* escaped);
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  bool ScanScalar();
  bool FailUnexpected(std::string_view expected);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Whether each open level (by depth) is an object; used when skipping.
  std::bitset<kMaxDepth + 1> is_object_;
  bool failed_ = false;
  Error error_{std::string()};
};

// Checks that text is exactly one well-formed JSON value, optionally
// surrounded by blanks.
Status Validate(std::string_view text);

// Decodes the escapes of a string's raw text, as ReadString gives it, into
// UTF-8. A \u escape naming a lone surrogate becomes U+FFFD, since UTF-8
// cannot carry it. raw must have passed the reader.
void Unescape(std::string_view raw, std::string* out);

template <typename F>
bool Reader::ForEachMember(F&& on_member) {
  if (!Expect('{', "expected an object")) return false;
  if (!Enter(true)) return false;
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    Leave();
    return true;
  }
  for (;;) {
    Key key;
    if (!ReadKey(&key) || !on_member(key)) return false;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      Leave();
      return true;
    }
    return FailUnexpected("',' or '}' after an object member");
  }
}

template <typename F>
bool Reader::ForEachElement(F&& on_element) {
  if (!Expect('[', "expected an array")) return false;
  if (!Enter(false)) return false;
  SkipBlanks();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    Leave();
    return true;
  }
  for (;;) {
    if (!on_element()) return false;
    SkipBlanks();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      Leave();
      return true;
    }
    return FailUnexpected("',' or ']' after an array element");
  }
}

}  // namespace agent::json
