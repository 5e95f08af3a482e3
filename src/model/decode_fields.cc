/*
 * Decodes single JSON members for the document models, each reading one value from the context's
 * reader. On a wrong kind or a malformed value, a decoder records a message through Reader::Fail
 * and returns false. On a kInvalid peek it returns false without adding a message. MatchKey maps
 * an object key to its index among the wire keys, trying an exact match first and then ASCII case
 * folding. Header times are validated and dropped. Uint, Int and Text store their results, turning
 * null into zero or an empty string.
 */
#include "model/decode_fields.h"

#include "base/decimal.h"
#include "base/utf8.h"

namespace agent::model::decode {
namespace {

// "\"<name>\"<rest>", the start of an error text about a member. Built by
// appending: g++ 12 at -O3 warns falsely on a literal + std::string chain.
std::string Named(std::string_view name, std::string_view rest) {
  std::string msg;
  msg.reserve(name.size() + rest.size() + 2);
  msg.push_back('"');
  msg.append(name);
  msg.push_back('"');
  msg.append(rest);
  return msg;
}

// Longest wire key is 9 characters; a folded key longer than this matches
// nothing.
constexpr std::size_t kMaxFoldedKey = 16;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds text to lower-case ASCII under simple case folding. Only ASCII
// letters and two non-ASCII characters fold into ASCII; any other
// non-ASCII character can never match an ASCII wire key.
bool FoldToAscii(std::string_view text, char* out, std::size_t* len) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    // This is checked before each character is stored, so a key longer than 16 folded characters
    // is refused without writing past out.
    if (n == kMaxFoldedKey) return false;
    std::size_t width = 1;
    const char32_t r = utf8::Decode(text, i, &width);
    i += width;
    if (r < 0x80) {
      out[n++] = AsciiLower(static_cast<char>(r));
    } else if (r == 0x212A) {
      out[n++] = 'k';
    } else if (r == 0x017F) {
      out[n++] = 's';
    } else {
      return false;
    }
  }
  *len = n;
  return true;
}

bool EqualFolded(std::string_view folded, std::string_view wire) {
  if (folded.size() != wire.size()) return false;
  for (std::size_t i = 0; i < wire.size(); ++i) {
    // Only the wire key needs lowering, since folded is already lower-case.
    if (folded[i] != AsciiLower(wire[i])) return false;
  }
  return true;
}

// A header time: null, or a string holding an RFC 3339 date-time. Checked
// only; the value is not kept.
bool CheckTime(Context& ctx, std::string_view name) {
  json::Reader& r = ctx.reader;
  switch (r.Peek()) {
    case json::Kind::kNull: return r.ReadNull();
    case json::Kind::kString: break;
    case json::Kind::kInvalid: return false;
    default: return Mismatch(ctx, name, "an RFC 3339 date-time string or null");
  }
  const std::size_t at = r.offset();
  std::string_view raw;
  bool escaped = false;
  if (!r.ReadString(&raw, &escaped)) return false;
  // The text counts as written: an escape is no part of a date-time.
  HeaderTime parsed;
  // The raw text, escapes included, is parsed here, so a date-time written with any escape is
  // refused.
  if (!ParseHeaderTime(raw, &parsed)) {
    return r.Fail(at, Named(name, " is not an RFC 3339 date-time"));
  }
  return true;
}

}  // namespace

Error TooLarge(std::size_t size) {
  return Error("json: document of " + std::to_string(size) + " bytes is larger than the limit of " +
               std::to_string(kMaxDocumentBytes) + " bytes");
}

Error OutOfMemory() { return Error("json: out of memory while decoding the document"); }

bool OverLimit(Context& ctx, std::size_t at, std::string_view what, std::size_t limit,
               std::string_view unit) {
  std::string msg(what);
  // For example, with what "the adverts' hash and url texts take", limit 100 and unit "bytes", the
  // message reads "the adverts' hash and url texts take more than the limit of 100 bytes".
  msg.append(" more than the limit of ").append(std::to_string(limit)).append(" ");
  msg.append(unit);
  return ctx.reader.Fail(at, msg);
}

bool Mismatch(Context& ctx, std::string_view name, std::string_view needs) {
  json::Reader& r = ctx.reader;
  return r.Fail(r.offset(), Named(name, " must be ").append(needs));
}

bool NullOnly(Context& ctx, std::string_view name) {
  if (ctx.reader.Peek() == json::Kind::kNull) return ctx.reader.ReadNull();
  return Mismatch(ctx, name, "null");
}

int MatchKey(Context& ctx, const json::Key& key, std::span<const std::string_view> wire_keys) {
  std::string_view text = key.raw;
  if (key.escaped) {
    // Escaped keys are decoded into the context's shared scratch string, so text stays valid only
    // until the next key is matched.
    json::Unescape(key.raw, &ctx.key_scratch);
    text = ctx.key_scratch;
  }
  for (std::size_t i = 0; i < wire_keys.size(); ++i) {
    if (text == wire_keys[i]) return static_cast<int>(i);
  }
  char folded[kMaxFoldedKey];
  std::size_t len = 0;
  // A key with any other non-ASCII character, or longer than 16 folded characters, matches nothing
  // and gets -1, which callers treat as an unknown member.
  if (!FoldToAscii(text, folded, &len)) return -1;
  for (std::size_t i = 0; i < wire_keys.size(); ++i) {
    if (EqualFolded(std::string_view(folded, len), wire_keys[i])) return static_cast<int>(i);
  }
  return -1;
}

bool HeaderMember(Context& ctx, int which, RecordHeader* header) {
  // which is taken to be below kHeaderKeyCount. Index 0 is the ID, and every other header index is
  // a time that is checked and not kept.
  if (which == 0) return Uint(ctx, kHeaderKeys[0], &header->id);
  return CheckTime(ctx, kHeaderKeys[which]);
}

bool Uint(Context& ctx, std::string_view name, std::uint64_t* out) {
  json::Reader& r = ctx.reader;
  const json::Kind kind = r.Peek();
  // Null stores 0, the same as a missing member.
  if (kind == json::Kind::kNull) {
    *out = 0;
    return r.ReadNull();
  }
  if (kind == json::Kind::kInvalid) return false;
  constexpr std::string_view kNeeds = "an unsigned 64-bit decimal integer or null";
  if (kind != json::Kind::kNumber) return Mismatch(ctx, name, kNeeds);
  const std::size_t at = r.offset();
  std::string_view raw;
  if (!r.ReadNumber(&raw)) return false;
  // A number the reader accepts but ParseDecimalUint refuses fails at the number's first byte,
  // with the same wording as a wrong kind.
  if (!ParseDecimalUint(raw, out)) return r.Fail(at, Named(name, " must be ").append(kNeeds));
  return true;
}

bool Int(Context& ctx, std::string_view name, std::int64_t* out) {
  json::Reader& r = ctx.reader;
  const json::Kind kind = r.Peek();
  if (kind == json::Kind::kNull) {
    *out = 0;
    return r.ReadNull();
  }
  if (kind == json::Kind::kInvalid) return false;
  const std::size_t at = r.offset();
  std::string_view raw;
  // Nothing has been read yet, so Mismatch reports at the same offset as at.
  if (kind != json::Kind::kNumber) return Mismatch(ctx, name, "a signed 64-bit decimal integer or null");
  if (!r.ReadNumber(&raw)) return false;
  if (!ParseDecimalInt(raw, out)) {
    return r.Fail(at, Named(name, " must be a signed 64-bit decimal integer or null"));
  }
  return true;
}

bool Text(Context& ctx, std::string_view name, std::string* out) {
  json::Reader& r = ctx.reader;
  switch (r.Peek()) {
    // Null clears out, so an earlier value from a repeated key does not survive.
    case json::Kind::kNull: out->clear(); return r.ReadNull();
    case json::Kind::kString: break;
    case json::Kind::kInvalid: return false;
    default: return Mismatch(ctx, name, "a string or null");
  }
  std::string_view raw;
  bool escaped = false;
  if (!r.ReadString(&raw, &escaped)) return false;
  if (escaped) {
    json::Unescape(raw, out);
  } else {
    // An unescaped string is copied straight from the body, and only escaped text goes through
    // Unescape.
    out->assign(raw);
  }
  return true;
}

bool CheckedText(Context& ctx, std::string_view name) {
  json::Reader& r = ctx.reader;
  switch (r.Peek()) {
    case json::Kind::kNull: return r.ReadNull();
    case json::Kind::kString: break;
    case json::Kind::kInvalid: return false;
    default: return Mismatch(ctx, name, "a string or null");
  }
  std::string_view raw;
  bool escaped = false;
  // The string's content is read for syntax only and then discarded.
  return r.ReadString(&raw, &escaped);
}

bool Time(Context& ctx, std::string_view name, Timestamp* out) {
  json::Reader& r = ctx.reader;
  const std::size_t at = r.offset();
  std::string_view raw;
  // Whatever its kind, the whole value is read and its raw text handed to
  // Timestamp::UnmarshalJSON. That function's message is then appended after the member name.
  if (!r.SkipValue(&raw)) return false;
  if (Status s = out->UnmarshalJSON(raw); !s.ok()) {
    return r.Fail(at, Named(name, ": ").append(s.error().message()));
  }
  return true;
}

}  // namespace agent::model::decode
