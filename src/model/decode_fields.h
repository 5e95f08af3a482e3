#pragma once

#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/reader.h"
#include "model/limits.h"
#include "model/record_header.h"
#include "model/timestamp.h"

// Member decoders shared by the plan and advert list decoders. Each one
// consumes the value at the reader's position under its member kind's
// rules, or fails the reader with a text that names the member and the
// offset. Used on the decoding thread only.
namespace agent::model::decode {

// The reader, scratch space reused for keys that hold escapes, and running
// totals of what the document's record keeps, for the bounds of
// model/limits.h.
struct Context {
  explicit Context(std::string_view body) : reader(body) {}
  json::Reader reader;
  std::string key_scratch;
  std::size_t kept_text = 0;  // bytes of kept texts (advert list)
  std::size_t kept_ids = 0;   // media IDs kept (plan)
};

// The wire keys of the record header, in this order, lead every record's
// key table.
inline constexpr std::string_view kHeaderKeys[] = {"ID", "CreatedAt", "UpdatedAt", "DeletedAt"};
inline constexpr int kHeaderKeyCount = 4;

// Index of the wire key that `key` names: an exact match first, then one
// under simple Unicode case folding (where U+212A KELVIN SIGN is "k" and
// U+017F LONG S is "s"); -1 when none.
int MatchKey(Context& ctx, const json::Key& key, std::span<const std::string_view> wire_keys);

// Decodes the header member with index `which` (< kHeaderKeyCount): the ID
// is kept, the three times are checked only.
bool HeaderMember(Context& ctx, int which, RecordHeader* header);

bool Uint(Context& ctx, std::string_view name, std::uint64_t* out);
bool Int(Context& ctx, std::string_view name, std::int64_t* out);
bool Text(Context& ctx, std::string_view name, std::string* out);
bool Time(Context& ctx, std::string_view name, Timestamp* out);

// Checks a text member that nothing reads: a string or null, not kept.
bool CheckedText(Context& ctx, std::string_view name);

// Fails the reader at the current value: member `name` needs `needs`.
bool Mismatch(Context& ctx, std::string_view name, std::string_view needs);

// Fails the reader at offset `at` with "<what> more than the limit of
// <limit> <unit>", for a bound of model/limits.h; `what` names the thing
// and a verb ("the plan lists").
bool OverLimit(Context& ctx, std::size_t at, std::string_view what, std::size_t limit,
               std::string_view unit);

// Consumes a null; any other value fails as a mismatch.
bool NullOnly(Context& ctx, std::string_view name);

// Decodes a list of records: null or an array of at most max_count
// elements, each null (a record with defaults) or an object handed to
// decode_object(ctx, element). One element more fails the document.
template <typename T, typename F>
bool RecordList(Context& ctx, std::string_view name, std::size_t max_count, std::vector<T>* out,
                F&& decode_object);

// Decodes the whole body as one document of record T: null or an object
// handed to decode_object. A body that is not well-formed JSON reports
// its syntax error even when a member's rule or a bound failed earlier in
// it. Running out of memory is reported as an error, never thrown.
template <typename T, typename F>
Result<T> Document(std::string_view body, F&& decode_object);

Error TooLarge(std::size_t size);
Error OutOfMemory();

template <typename T, typename F>
bool RecordList(Context& ctx, std::string_view name, std::size_t max_count, std::vector<T>* out,
                F&& decode_object) {
  json::Reader& r = ctx.reader;
  out->clear();
  switch (r.Peek()) {
    case json::Kind::kNull: return r.ReadNull();
    case json::Kind::kArray: break;
    case json::Kind::kInvalid: return false;
    default: return Mismatch(ctx, name, "an array or null");
  }
  return r.ForEachElement([&] {
    if (out->size() == max_count) {
      return OverLimit(ctx, r.offset(), std::string("\"").append(name).append("\" holds"), max_count,
                       "elements");
    }
    T& element = out->emplace_back();
    if (r.Peek() == json::Kind::kNull) return r.ReadNull();
    if (r.Peek() != json::Kind::kObject) return Mismatch(ctx, name, "objects or null as elements");
    return decode_object(ctx, &element);
  });
}

template <typename T, typename F>
Result<T> Document(std::string_view body, F&& decode_object) {
  if (body.size() > kMaxDocumentBytes) return TooLarge(body.size());
  try {
    Context ctx(body);
    json::Reader& r = ctx.reader;
    T record;
    bool ok = false;
    switch (r.Peek()) {
      case json::Kind::kNull: ok = r.ReadNull(); break;
      case json::Kind::kObject: ok = decode_object(ctx, &record); break;
      case json::Kind::kInvalid: break;
      default: ok = r.Fail(r.offset(), "the document must be an object or null"); break;
    }
    if (ok && r.Finish()) return record;
    // What was decoded so far goes before the whole body is checked again.
    record = T{};
    if (Status syntax = json::Validate(body); !syntax.ok()) return syntax.error();
    return r.error();
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  }
}

}  // namespace agent::model::decode
